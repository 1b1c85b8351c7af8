// The selected row: what a page starts with, the remembered row, the mouse,
// double and single clicks.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openBrowser, startFixtureServer, selectedIds } from './lib/harness.mjs';
import { LISTS_PAGE, expectEffect, nextLoad } from './lib/effects.mjs';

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

// Loads lists.html with the given local storage.
async function withMemory(memory) {
  await t.page.goto(server.url(LISTS_PAGE));
  await t.page.evaluate((m) => {
    localStorage.clear();
    for (const [k, v] of Object.entries(m)) localStorage.setItem(k, v);
  }, memory);
  await t.page.reload();
}

describe('selection at page load', () => {
  const key = (kind, path = LISTS_PAGE) => `zazaviruvuz.row.${kind}:${path}`;
  const cases = [
    { name: 'without memory: the first row, or the row the page marked', memory: {}, want: { journal: '11', goods: '7', cats: '3' } },
    { name: 'the remembered row of the kind and path wins', memory: { [key('goods')]: '6', [key('journal')]: '12' }, want: { journal: '12', goods: '6', cats: '3' } },
    { name: 'a remembered row that no longer exists falls back to the marked row', memory: { [key('goods')]: '999' }, want: { journal: '11', goods: '7', cats: '3' } },
    { name: 'a row remembered on another page is not used', memory: { [key('goods', '/goods')]: '6', [key('cats', '/categories')]: '4' }, want: { journal: '11', goods: '7', cats: '3' } },
    { name: 'the row is remembered per kind', memory: { [key('docgoods')]: '6' }, want: { journal: '11', goods: '7', cats: '3' } },
  ];
  for (const { name, memory, want } of cases) {
    test(name, async () => {
      await withMemory(memory);
      for (const [kind, id] of Object.entries(want)) assert.deepEqual(await selectedIds(t.page, `#${kind}`), [id], kind);
    });
  }

  test('every list has exactly one selected row, and the first list is active', async () => {
    await withMemory({});
    const counts = await t.page.$$eval('table[data-menu]', (lists) => lists.map((l) => l.querySelectorAll('tbody tr.sel').length));
    assert.deepEqual(counts, counts.map(() => 1));
    await t.page.keyboard.press('ArrowDown');
    assert.deepEqual(await selectedIds(t.page, '#journal'), ['12']);
  });

  test('"Запомнить" keeps the row for the next visit', async () => {
    await withMemory({});
    await t.page.click('#goods tbody tr:nth-child(2) td.c', { button: 'right' });
    await t.page.click('body > .ctxmenu > .item:has(> .lbl:text-is("Запомнить"))');
    await t.page.reload();
    assert.deepEqual(await selectedIds(t.page, '#goods'), ['6']);
    assert.equal(await t.page.evaluate(() => localStorage.getItem('zazaviruvuz.row.goods:/fixtures/lists.html')), '6');
  });

  test('restoring does not scroll', async () => {
    await t.page.goto(server.url('/fixtures/scroll.html'));
    await t.page.evaluate(() => localStorage.setItem('zazaviruvuz.row.goods:/fixtures/scroll.html', '35'));
    await t.page.reload();
    assert.deepEqual(await selectedIds(t.page, '#big'), ['35']);
    assert.equal(await t.page.evaluate(() => document.getElementById('box').scrollTop), 0);
    await t.page.evaluate(() => localStorage.clear());
  });
});

describe('mouse', () => {
  test('a press on a placeholder row only activates its list', async () => {
    await t.page.goto(server.url('/fixtures/clicks.html'));
    await t.page.click('#goods tr.empty td');
    assert.deepEqual(await selectedIds(t.page, '#goods'), ['5']);
    await t.page.keyboard.press('ArrowDown');
    assert.deepEqual(await selectedIds(t.page, '#goods'), ['6']);
    assert.deepEqual(await selectedIds(t.page, '#persons'), ['1']);
  });

  test('dragging inside a list selects no text; outside it does', async () => {
    await t.page.goto(server.url('/fixtures/clicks.html'));
    const drag = async (selector) => {
      const box = await t.page.locator(selector).boundingBox();
      await t.page.mouse.move(box.x + 2, box.y + box.height / 2);
      await t.page.mouse.down();
      await t.page.mouse.move(box.x + box.width - 2, box.y + box.height / 2, { steps: 5 });
      await t.page.mouse.up();
      return t.page.evaluate(() => String(window.getSelection()));
    };
    assert.equal(await drag('#goods tbody tr:nth-child(1) td:nth-child(2)'), '');
    assert.notEqual(await drag('#text'), '');
  });

  // Double click: the kind's default entry, else the row's link.
  const doubles = [
    { kind: 'journal', row: 2, effect: { nav: '/docs/12' } },
    { kind: 'goods', row: 2, effect: { nav: '/goods/6' } },
    { kind: 'persons', row: 2, effect: { nav: '/persons?kind=org&sel=22' } },
    { kind: 'cats', row: 1, effect: { nav: '/categories/3' } },
    { kind: 'none', row: 1, effect: { nav: '/goods/31' } },
    { kind: 'lines', row: 2, effect: { focus: '#lines tbody tr:nth-child(2) [name="line_qty"]' } },
    { kind: 'simple', row: 2, effect: { focus: '#simple tbody tr:nth-child(2) [name="name"]' } },
    { kind: 'labels', row: 1, effect: { picked: ['5', '6'] } },
    { kind: 'invlines', row: 1, effect: { inv: 'fix:5' } },
    { kind: 'docgoods', row: 1, effect: { addDialog: 'Кабель USB' } },
  ];
  for (const { kind, row, effect } of doubles) {
    test(`double click in ${kind}`, async () => {
      await t.page.goto(server.url(LISTS_PAGE));
      server.clear();
      t.dialogs.reset();
      const loaded = nextLoad(t.page);
      await t.page.dblclick(`#${kind} tbody tr:nth-child(${row}) td.c`);
      await expectEffect(t, effect, loaded);
    });
  }

  const singles = [
    { where: 'a row of a list that opens on click', selector: '#persons tbody tr:nth-child(2) td.c', effect: { nav: '/persons?kind=individual&sel=2' } },
    { where: 'a row of a list that does not', selector: '#goods tbody tr:nth-child(2) td.c', effect: { none: true } },
    { where: 'a row of a table without a menu', selector: '#report td.c', effect: { nav: '/goods/9' } },
    { where: 'a button in a row of a table without a menu', selector: '#inRow', effect: { none: true } },
  ];
  for (const { where, selector, effect } of singles) {
    test(`single click on ${where}`, async () => {
      await t.page.goto(server.url('/fixtures/clicks.html'));
      server.clear();
      t.dialogs.reset();
      const loaded = nextLoad(t.page);
      await t.page.click(selector);
      await expectEffect(t, { ...effect, reloadPath: undefined }, loaded);
    });
  }

  test('a press in a list that opens on click still moves the focus out of a field', async () => {
    await t.page.goto(server.url('/fixtures/clicks.html'));
    await t.page.focus('#find');
    server.clear();
    await t.page.click('#persons tbody tr:nth-child(1) td.c');
    assert.notEqual(await t.page.evaluate(() => document.activeElement.id), 'find');
    await expectEffect(t, { nav: '/persons?kind=individual&sel=1' });
  });
});
