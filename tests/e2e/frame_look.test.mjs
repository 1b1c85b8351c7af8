// What the frame and the goods pages look like in the browser: the tab's
// colour, the goods card's wide name fields and the goods list's message
// line, which reports successes as well as refusals.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { useProgram } from './lib/program.mjs';

const ctx = useProgram({ login: 'admin' });

const colourOf = (page, selector, property) =>
  page.$eval(selector, (el, p) => getComputedStyle(el)[p], property);

test('the tab is #dadada', async (t) => {
  await ctx.page.goto(`${ctx.program.base}/goods`);
  assert.equal(await colourOf(ctx.page, '.tabs .tab.on', 'backgroundColor'), 'rgb(218, 218, 218)');
});

test('the goods card\'s name and label fields take the card\'s width', async (t) => {
  const { page } = ctx;
  await page.goto(`${ctx.program.base}/goods/new`);
  const widths = await page.evaluate(() => {
    const grid = document.querySelector('.goods-card .dlg-grid').getBoundingClientRect();
    const w = (sel) => document.querySelector(sel).getBoundingClientRect();
    return { grid: grid.width, name: w('#g-name'), label: w('#g-label'), price: w('#g-price') };
  });
  for (const f of ['name', 'label']) {
    // As wide as the other fields of the card, far wider than an input's default.
    assert.ok(widths[f].width > widths.grid * 0.6, `${f}: ${widths[f].width} of ${widths.grid}`);
    assert.ok(Math.abs(widths[f].right - widths.price.right) < 2, `${f} ends where the price field ends`);
  }
});

test('a message on the goods list is not shown in the error colour', async (t) => {
  const { page } = ctx;
  await page.goto(`${ctx.program.base}/goods?msg=${encodeURIComponent('Удалено позиций: 2')}`);
  const msg = page.locator('.goodsgrid p', { hasText: 'Удалено позиций: 2' });
  assert.equal(await msg.count(), 1);
  const colour = await msg.evaluate((el) => getComputedStyle(el).color);
  assert.notEqual(colour, 'rgb(201, 70, 61)');
});
