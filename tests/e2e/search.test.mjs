// Type-to-search in the name column of a list.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openBrowser, startFixtureServer, selectedIds, typeKeys } from './lib/harness.mjs';

let b;
let server;
let page;

before(async () => {
  server = await startFixtureServer();
  b = await openBrowser();
  page = b.page;
  await page.clock.install();
});

// Loads a fixture with the page's clock stopped, so only runFor moves it.
async function open(path) {
  await page.goto(server.url(path));
  const now = await page.evaluate(() => Date.now());
  await page.clock.pauseAt(now + 1000);
}
after(async () => {
  await b?.close();
  await server?.close();
});

describe('type-to-search', () => {
  // Rows of scroll.html: 0 Кабель, 1 Шнур, 2 Laptop stand, 3 Apple charger,
  // 4 Adapter, 5 Батарейка, … 9 Ёлка. Numbers are pauses in milliseconds.
  const cases = [
    { typed: ['a', 'p'], row: '3', why: 'a name beginning with the text wins over an earlier one containing it' },
    { typed: ['t', 'a', 'n', 'd'], row: '2', why: 'else the first name containing it' },
    { typed: ['a', 1100, 'd'], row: '4', why: 'a pause within 1200 ms extends the text' },
    { typed: ['a', 1200, 'd'], row: '4', why: 'exactly 1200 ms still extends it' },
    { typed: ['a', 1300, 'd'], row: '2', why: 'a longer pause starts again: "d" alone' },
    { typed: ['a', 'p', 1300, 'ш'], row: '1', why: 'a new word after a pause' },
    { typed: ['Ш'], row: '1', why: 'capitals are taken in lower case' },
    { typed: ['ё'], row: '9', why: 'ё is its own letter' },
    { typed: ['Ш', 'z', 'z'], row: '1', why: 'no match keeps the selection' },
  ];
  for (const { typed, row, why } of cases) {
    test(`${JSON.stringify(typed)} selects row ${row}: ${why}`, async () => {
      await open('/fixtures/scroll.html');
      for (const step of typed) {
        if (typeof step === 'number') await page.clock.runFor(step);
        else await typeKeys(page, step);
      }
      assert.deepEqual(await selectedIds(page, '#big'), [row]);
    });
  }

  test('a selection found far down is scrolled into view', async () => {
    await open('/fixtures/scroll.html');
    await typeKeys(page, 'товар 39');
    assert.deepEqual(await selectedIds(page, '#big'), ['39']);
    assert.ok(await page.evaluate(() => document.getElementById('box').scrollTop > 0));
  });

  test('the box shows the text at the lower left of the list and hides 1500 ms after the last key', async () => {
    await open('/fixtures/scroll.html');
    await typeKeys(page, 'ap');
    const box = page.locator('.typed');
    assert.equal(await box.textContent(), 'Поиск: ap');
    assert.equal(await box.isVisible(), true);
    const where = await page.evaluate(() => {
      const list = document.getElementById('box').getBoundingClientRect();
      const r = document.querySelector('.typed').getBoundingClientRect();
      return [Math.round(r.left - list.left), Math.round(list.bottom - r.top)];
    });
    assert.deepEqual(where, [8, 26]);
    await page.clock.runFor(1400);
    assert.equal(await box.isVisible(), true);
    await page.clock.runFor(200);
    assert.equal(await box.isVisible(), false);
  });

  test('a list without a name column ignores typing and leaves the key alone', async () => {
    await open('/fixtures/clicks.html');
    await page.click('#codes tbody tr:nth-child(1) td.c');
    await page.evaluate(() => document.addEventListener('keydown', (e) => { window.__prevented = e.defaultPrevented; }));
    await typeKeys(page, 'ш');
    assert.deepEqual(await selectedIds(page, '#codes'), ['a']);
    assert.equal(await page.evaluate(() => window.__prevented), false);
    assert.equal(await page.locator('.typed:visible').count(), 0);
  });
});

