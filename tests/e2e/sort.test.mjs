// Sorting a list by a click on a column header.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openBrowser, startFixtureServer, selectedIds, rowIds } from './lib/harness.mjs';

let b;
let server;
let page;

before(async () => {
  server = await startFixtureServer();
  b = await openBrowser();
  page = b.page;
});
after(async () => {
  await b?.close();
  await server?.close();
});

describe('sorting by a header click', () => {
  // Columns of sorting.html by their header text, the order after one click
  // (ascending) and after two (descending).
  const cases = [
    { column: 'Номер', asc: ['d', 'e', 'b', 'a', 'c'], desc: ['c', 'a', 'b', 'e', 'd'], why: 'numbers; empty as 0' },
    { column: 'Партнёр', asc: ['b', 'e', 'd', 'c', 'a'], desc: ['a', 'c', 'd', 'e', 'b'], why: 'Russian collation, case ignored, digit runs by value' },
    { column: 'Дата', asc: ['d', 'b', 'e', 'c', 'a'], desc: ['a', 'c', 'e', 'b', 'd'], why: 'day.month.year by date, not as the number 5.03' },
    { column: 'Время', asc: ['d', 'b', 'a', 'c', 'e'], desc: ['e', 'c', 'a', 'b', 'd'], why: 'times by time: 9:05 before 9:30' },
    { column: 'Сумма', asc: ['c', 'd', 'e', 'b', 'a'], desc: ['a', 'b', 'e', 'd', 'c'], why: 'money "1 234,56" as 1234.56' },
    { column: 'Смешанная', asc: ['e', 'c', 'a', 'd', 'b'], desc: ['b', 'd', 'a', 'c', 'e'], why: 'one text cell makes it text: "1 234,56" before "99,00"' },
    { column: 'Когда', asc: ['c', 'e', 'd', 'b', 'a'], desc: ['a', 'b', 'd', 'e', 'c'], why: 'dates with and without a time' },
    { column: 'Ед.', asc: ['a', 'b', 'c', 'd', 'e'], desc: ['a', 'b', 'c', 'd', 'e'], why: 'equal rows keep their order' },
  ];
  const header = (column) => page.locator('#list thead th', { hasText: new RegExp(`^${column.replace('.', '\\.')}`) });

  for (const { column, asc, desc, why } of cases) {
    test(`${column}: ${why}`, async () => {
      await page.goto(server.url('/fixtures/sorting.html'));
      await header(column).click();
      assert.deepEqual(await rowIds(page, '#list'), asc, 'ascending');
      await header(column).click();
      assert.deepEqual(await rowIds(page, '#list'), desc, 'descending');
    });
  }

  test('the sorted column carries its direction, the others lose theirs', async () => {
    await page.goto(server.url('/fixtures/sorting.html'));
    const marks = () => page.$$eval('#list thead th', (ths) => ths.map((th) => th.className).filter((c) => /asc|desc/.test(c)));
    await header('Номер').click();
    assert.deepEqual(await marks(), ['asc']);
    assert.equal(await header('Номер').getAttribute('class'), 'asc');
    await header('Номер').click();
    assert.equal(await header('Номер').getAttribute('class'), 'desc');
    await header('Дата').click();
    assert.deepEqual(await marks(), ['asc']);
    assert.equal(await header('Дата').getAttribute('class'), 'asc');
  });

  test('row numbers that are not empty are renumbered from 1', async () => {
    await page.goto(server.url('/fixtures/sorting.html'));
    await header('Номер').click();
    assert.deepEqual(await page.$$eval('#list tbody td.n', (cells) => cells.map((c) => c.textContent)), ['', '1', '2', '3', '4']);
  });

  test('number, icon and star columns do not sort', async () => {
    await page.goto(server.url('/fixtures/sorting.html'));
    for (const selector of ['#list th.n', '#list th.ico', '#list th.star']) {
      await page.click(selector);
      assert.deepEqual(await rowIds(page, '#list'), ['a', 'b', 'c', 'd', 'e'], selector);
    }
  });

  test('the selected row stays selected and in view', async () => {
    await page.goto(server.url('/fixtures/scroll.html'));
    await page.keyboard.press('End');
    await page.click('#big thead th:nth-child(4)');
    const sel = await selectedIds(page, '#big');
    assert.deepEqual(sel, ['39']);
    const seen = await page.evaluate(() => {
      const box = document.getElementById('box').getBoundingClientRect();
      const row = document.querySelector('#big tr.sel').getBoundingClientRect();
      return row.top >= box.top - 1 && row.bottom <= box.bottom + 1;
    });
    assert.ok(seen);
  });
});
