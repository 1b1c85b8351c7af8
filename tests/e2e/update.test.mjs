// The update prompt of the framed pages: the offer asked from the server,
// the dialog with its texts, "Позже" remembered per version for an hour, and
// the apply with its failure and its success.
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import { openBrowser, startFixtureServer, pause, scaled } from './lib/harness.mjs';

let b;
let server;
let page;

const PAGE = '/fixtures/update.html';
const HOUR = 60 * 60 * 1000;

// What the routes below answer, and what they were asked.
const peer = {
  status: null, // the JSON of GET /update/status, or a number for a bare status code
  asks: 0,
  apply: { status: 200, body: 'ok' },
  applied: [],
  hold: null, // a promise the apply answer waits for
};

before(async () => {
  server = await startFixtureServer();
  b = await openBrowser();
  page = b.page;
  await page.route('**/update/status', async (route) => {
    peer.asks += 1;
    if (typeof peer.status === 'number') return route.fulfill({ status: peer.status, body: 'no' });
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(peer.status) + '\n' });
  });
  await page.route('**/update/apply', async (route) => {
    const r = route.request();
    peer.applied.push({ method: r.method(), origin: r.headers().origin || '' });
    if (peer.hold) await peer.hold;
    return route.fulfill({ status: peer.apply.status, contentType: 'text/plain; charset=utf-8', body: peer.apply.body });
  });
});
after(async () => {
  await b?.close();
  await server?.close();
});

beforeEach(() => {
  peer.status = { busy: false, current: '0.8.22', notes: 'Быстрее <b>чеки</b>\nи отчёты', version: '0.9.0' };
  peer.asks = 0;
  peer.apply = { status: 200, body: 'ok' };
  peer.applied = [];
  peer.hold = null;
  b.dialogs.reset();
});

// Opens the page with the given "updLater" (null: none) and waits for its
// first question to the server. The storage is set on a page without the
// frame, which asks nothing.
async function open(later, path = PAGE) {
  await page.goto(server.url('/fixtures/forms.html'));
  await page.evaluate((v) => {
    localStorage.clear();
    if (v != null) localStorage.setItem('updLater', v);
  }, later);
  peer.asks = 0;
  await page.goto(server.url(path));
  if (path !== PAGE) return;
  const deadline = Date.now() + scaled(10000);
  while (peer.asks === 0 && Date.now() < deadline) await pause(20);
}

const dialog = () => page.evaluate(() => {
  const d = document.querySelector('.dlg-back .upd');
  if (!d) return null;
  const notes = d.querySelector('.upd-notes');
  return {
    title: d.querySelector('.dlg-h .dlg-t').textContent,
    cross: d.querySelector('.dlg-h .x').textContent,
    offer: d.querySelector('.upd-offer').textContent,
    notes: notes.textContent,
    notesHTML: notes.children.length,
    scrolls: getComputedStyle(notes).overflowY,
    status: d.querySelector('.upd-status').textContent,
    buttons: Array.from(d.querySelectorAll('.dlg-f button')).map((x) => [x.textContent, x.disabled]),
  };
});

// A check that shows nothing gives no element to wait for: the answer is
// served, then the page gets a moment to draw.
async function expectNoDialog() {
  await pause(scaled(200));
  assert.equal(await dialog(), null);
}

describe('update prompt', () => {
  test('an offer opens the dialog with the versions and the notes as plain text', async () => {
    await open(null);
    await page.waitForSelector('.upd');
    assert.deepEqual(await dialog(), {
      title: 'Selvantteam Магазин — обновление',
      cross: '✕',
      offer: 'Доступна версия 0.9.0 (у вас 0.8.22)',
      notes: 'Что нового:\nБыстрее <b>чеки</b>\nи отчёты',
      notesHTML: 0,
      scrolls: 'auto',
      status: 'База и настройки сохранятся, перед обновлением делается копия базы. Программа перезапустится сама.',
      buttons: [['Обновить', false], ['Позже', false]],
    });
  });

  test('without notes a dash stands in for them', async () => {
    peer.status = { busy: false, current: '0.8.22', notes: '', version: '0.9.0' };
    await open(null);
    await page.waitForSelector('.upd');
    assert.equal((await dialog()).notes, 'Что нового:\n—');
  });

  for (const [what, answer] of [
    ['no version', { busy: false, current: '0.8.22' }],
    ['a failed answer', 500],
  ]) {
    test(`${what} shows nothing`, async () => {
      peer.status = answer;
      await open(null);
      assert.ok(peer.asks >= 1);
      await expectNoDialog();
    });
  }

  test('pages without the frame never ask', async () => {
    await open(null, '/fixtures/forms.html');
    await pause(scaled(200));
    assert.equal(peer.asks, 0);
  });

  for (const [what, close] of [['"Позже"', '.upd-later'], ['the cross', '.dlg-h .x']]) {
    test(`${what} closes the dialog and keeps it away for an hour for that version`, async () => {
      await open(null);
      await page.waitForSelector('.upd');
      const before = Date.now();
      await page.click(close);
      assert.equal(await dialog(), null);
      const stored = await page.evaluate(() => localStorage.getItem('updLater'));
      const [version, when] = stored.split('|');
      assert.equal(version, '0.9.0');
      assert.ok(Number(when) >= before && Number(when) <= Date.now(), stored);
    });
  }

  const cases = [
    { what: 'the same version, just now', later: () => `0.9.0|${Date.now()}`, shown: false },
    { what: 'the same version, over an hour ago', later: () => `0.9.0|${Date.now() - HOUR - 1000}`, shown: true },
    { what: 'another version, just now', later: () => `0.8.99|${Date.now()}`, shown: true },
    { what: 'something unreadable', later: () => 'junk', shown: true },
  ];
  for (const c of cases) {
    test(`a stored "later" for ${c.what} ${c.shown ? 'lets the dialog open' : 'keeps it closed'}`, async () => {
      await open(c.later());
      if (c.shown) await page.waitForSelector('.upd');
      else await expectNoDialog();
    });
  }

  test('a failed apply shows its text and gives the buttons back', async () => {
    peer.apply = { status: 500, body: 'Обновление не удалось: скачивание: код 404' };
    let release;
    peer.hold = new Promise((resolve) => { release = resolve; });
    await open(null);
    await page.waitForSelector('.upd');
    await page.click('.upd-apply');
    await page.waitForFunction(() => document.querySelector('.upd-apply').textContent === 'Скачиваю…');
    assert.deepEqual((await dialog()).buttons, [['Скачиваю…', true], ['Позже', true]]);
    release();
    await page.waitForFunction(() => !document.querySelector('.upd-apply').disabled);
    assert.deepEqual(b.dialogs.messages(), ['Обновление не удалось: скачивание: код 404']);
    assert.deepEqual((await dialog()).buttons, [['Обновить', false], ['Позже', false]]);
    assert.equal(peer.applied.length, 1);
    assert.equal(peer.applied[0].method, 'POST');
  });

  test('a started update says so and leaves the dialog open', async () => {
    await open(null);
    await page.waitForSelector('.upd');
    await page.click('.upd-apply');
    await page.waitForFunction(() => document.querySelector('.upd-status').textContent.startsWith('Устанавливаю'));
    const d = await dialog();
    assert.equal(d.status, 'Устанавливаю, программа перезапустится…');
    assert.deepEqual(d.buttons.map(([, disabled]) => disabled), [true, true]);
    assert.deepEqual(b.dialogs.messages(), []);
  });
});
