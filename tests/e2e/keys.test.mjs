// The keys of every list kind, the movement keys and Tab between lists.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openBrowser, startFixtureServer, pause, pressChar, scaled, selectedIds } from './lib/harness.mjs';
import { EFFECTS, LISTS_PAGE, expectEffect, nextLoad, openFixture } from './lib/effects.mjs';

// The key table of each kind: Playwright's key name → action.
const KEYS = {
  journal: { Enter: 'open', Delete: 'docdel', F5: 'reload', 'Control+p': 'print', 'Control+n': 'newsale', F3: 'search' },
  docgoods: {
    Enter: 'open', Insert: 'gnew', F2: 'gedit', F6: 'gdup', F9: 'ghist', Delete: 'gdel', F5: 'reload',
    'Control+Enter': 'docpost', 'Control+p': 'print', F3: 'search',
  },
  goods: { Enter: 'open', Insert: 'gnew', F2: 'gedit', F6: 'gdup', F9: 'ghist', Delete: 'gdel', F5: 'reload', 'Control+p': 'print', F3: 'search' },
  lines: {
    Enter: 'linefix', Delete: 'linedel', Insert: 'gnew', F2: 'gedit', F6: 'gdup', F9: 'ghist', F5: 'reload',
    'Control+Enter': 'docpost', 'Control+p': 'print', F3: 'search',
  },
  simple: { Enter: 'sedit', 'Control+Insert': 'snew', Insert: 'snew', Delete: 'sdel', F2: 'sedit', F5: 'reload' },
  persons: { Enter: 'open', Insert: 'pnew', Delete: 'pdel', F5: 'reload', F3: 'search' },
  labels: { Enter: 'lcheck', Delete: 'lremove', F5: 'reload', F3: 'search' },
  cats: { Enter: 'open', Insert: 'cnew', F2: 'open', Delete: 'cdel', F5: 'reload' },
  invlines: { Enter: 'invfix', F2: 'invfix', Delete: 'invdel', F5: 'reload', 'Control+Enter': 'docpost' },
  none: { F5: 'reload' },
};

// Keys outside a kind's table do nothing there.
const IDLE = [
  ['journal', 'F2'], ['journal', 'Insert'], ['cats', 'F9'], ['none', 'Enter'], ['none', 'Delete'],
  ['simple', 'F3'], ['invlines', 'Insert'], ['labels', 'F2'],
];

let b;
let server;
const t = {};

before(async () => {
  server = await startFixtureServer();
  b = await openBrowser();
  Object.assign(t, { page: b.page, server, dialogs: b.dialogs });
});
after(async () => {
  await b?.close();
  await server?.close();
});

async function onFirstRow(kind) {
  await openFixture(t, LISTS_PAGE);
  await t.page.click(`#${kind} tbody tr:nth-child(1) td.c`);
  server.clear();
}

describe('keys of each list kind act on the selected row', () => {
  for (const [kind, keys] of Object.entries(KEYS)) {
    for (const [key, act] of Object.entries(keys)) {
      test(`${kind}: ${key} → ${act}`, async () => {
        const effect = EFFECTS[kind][act];
        assert.ok(effect, `no effect written down for ${kind}/${act}`);
        await onFirstRow(kind);
        t.dialogs.reset(...(effect.answers || [true]));
        const loaded = nextLoad(t.page);
        await t.page.keyboard.press(key);
        await expectEffect(t, effect, loaded);
      });
    }
  }
  for (const [kind, key] of IDLE) {
    test(`${kind}: ${key} does nothing`, async () => {
      await onFirstRow(kind);
      t.dialogs.reset(true);
      await t.page.keyboard.press(key);
      await expectEffect(t, { none: true });
    });
  }
});

describe('a Russian keyboard layout', () => {
  // Ctrl+З is the physical key of Ctrl+P, Ctrl+Т that of Ctrl+N.
  const cases = [
    { ch: 'з', code: 'KeyP', effect: { printed: 1 } },
    { ch: 'т', code: 'KeyN', effect: { nav: '/newdoc/sale' } },
  ];
  for (const { ch, code, effect } of cases) {
    test(`journal: Ctrl+${ch.toUpperCase()} acts as Ctrl+${code.slice(3)}`, async () => {
      await onFirstRow('journal');
      t.dialogs.reset();
      await pressChar(t.page, ch, { code, modifiers: 2 });
      await expectEffect(t, effect);
    });
  }
});

describe('movement', () => {
  // 40 rows of 26 px in a box 260 px high: a page is 260 / 26 - 1 = 9 rows.
  const moves = [
    { keys: ['ArrowDown'], row: '1' },
    { keys: ['ArrowDown', 'ArrowDown', 'ArrowUp'], row: '1' },
    { keys: ['ArrowUp'], row: '0' },
    { keys: ['End'], row: '39' },
    { keys: ['End', 'Home'], row: '0' },
    { keys: ['PageDown'], row: '9' },
    { keys: ['PageDown', 'PageDown', 'PageUp'], row: '9' },
    { keys: ['End', 'PageDown'], row: '39' },
    { keys: ['ArrowDown', 'PageUp'], row: '0' },
    { keys: ['Control+End'], row: '0' },
  ];
  for (const { keys, row } of moves) {
    test(`${keys.join(', ')} selects row ${row}`, async () => {
      await t.page.goto(server.url('/fixtures/scroll.html'));
      for (const key of keys) await t.page.keyboard.press(key);
      assert.deepEqual(await selectedIds(t.page, '#big'), [row]);
    });
  }

  test('moving scrolls the selected row into view, as far as needed', async () => {
    await t.page.goto(server.url('/fixtures/scroll.html'));
    await t.page.keyboard.press('End');
    const seen = await t.page.evaluate(() => {
      const box = document.getElementById('box').getBoundingClientRect();
      const row = document.querySelector('#big tr.sel').getBoundingClientRect();
      return row.top >= box.top && row.bottom <= box.bottom + 1;
    });
    assert.ok(seen);
  });

  test('a mouse press selects without moving the focus or scrolling', async () => {
    await t.page.goto(server.url('/fixtures/scroll.html'));
    await t.page.focus('#filter');
    await t.page.click('#big tbody tr:nth-child(4) td.c');
    assert.deepEqual(await selectedIds(t.page, '#big'), ['3']);
    assert.equal(await t.page.evaluate(() => document.activeElement === document.body), true);
    assert.equal(await t.page.evaluate(() => document.getElementById('box').scrollTop), 0);
    // The field gave up the focus, so the list's keys reach the list.
    await t.page.keyboard.press('ArrowDown');
    assert.deepEqual(await selectedIds(t.page, '#big'), ['4']);
  });

  test('keys typed into a field stay in the field', async () => {
    await t.page.goto(server.url('/fixtures/scroll.html'));
    await t.page.focus('#filter');
    await t.page.keyboard.press('ArrowDown');
    await t.page.keyboard.type('Ка');
    assert.deepEqual(await selectedIds(t.page, '#big'), ['0']);
    assert.equal(await t.page.inputValue('#filter'), 'Ка');
  });

  test('Escape takes the focus out of a field', async () => {
    await t.page.goto(server.url('/fixtures/scroll.html'));
    await t.page.focus('#filter');
    await t.page.keyboard.press('Escape');
    await t.page.keyboard.press('ArrowDown');
    assert.deepEqual(await selectedIds(t.page, '#big'), ['1']);
  });
});

describe('Tab between lists', () => {
  test('Tab makes the next list active, Shift+Tab the previous, cyclically', async () => {
    await t.page.goto(server.url(LISTS_PAGE));
    await t.page.evaluate(() => localStorage.clear());
    await t.page.reload();
    // The first list (journal) is active at load: Tab goes to docgoods.
    await t.page.keyboard.press('Tab');
    await t.page.keyboard.press('ArrowDown');
    assert.deepEqual(await selectedIds(t.page, '#docgoods'), ['8']);
    assert.deepEqual(await selectedIds(t.page, '#journal'), ['11']);
    await t.page.keyboard.press('Shift+Tab');
    await t.page.keyboard.press('Shift+Tab');
    // From journal backwards: the last list, "none"; F5 there reloads.
    server.clear();
    const loaded = nextLoad(t.page);
    await t.page.keyboard.press('F5');
    await expectEffect(t, { reload: true }, loaded);
  });

  test('with one list Tab keeps its ordinary meaning', async () => {
    await t.page.goto(server.url('/fixtures/scroll.html'));
    await t.page.keyboard.press('Tab');
    assert.equal(await t.page.evaluate(() => document.activeElement.id), 'filter');
  });
});

describe('menu key', () => {
  test('Shift+F10 and the context-menu key open the menu at the selected row', async () => {
    for (const key of ['Shift+F10', 'ContextMenu']) {
      await t.page.goto(server.url(LISTS_PAGE));
      await t.page.click('#journal tbody tr:nth-child(2) td.c');
      await t.page.keyboard.press(key);
      const where = await t.page.evaluate(() => {
        const row = document.querySelector('#journal tr.sel').getBoundingClientRect();
        const menu = document.querySelector('body > .ctxmenu').getBoundingClientRect();
        return [Math.round(menu.left - row.left), Math.round(menu.top - row.bottom)];
      });
      assert.deepEqual(where, [60, 0], key);
      await pause(scaled(50));
      assert.equal(await t.page.locator('body > .ctxmenu').count(), 1, key);
    }
  });
});
