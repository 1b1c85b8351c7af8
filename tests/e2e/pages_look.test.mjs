// What the inventory, cash, shift list, journal and till-roll pages look like
// on a 1366 × 768 screen: lists with long comments fit the page, the
// inventory keeps its distance from the side panel and shows its success in
// the success colour, the previous-shift arrow can be seen, the inventory's
// links use glyphs the installed fonts have, and a till roll never breaks a
// figure at its thousands space.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { useProgram } from './lib/program.mjs';

const ctx = useProgram({ login: 'admin' });

const LONG = 'Очень длинный комментарий о том, что случилось за день и почему касса не сошлась с учётом на конец смены';

async function post(url, form) {
  const res = await ctx.page.request.post(ctx.program.base + url, { form });
  assert.ok(res.ok(), `${url}: ${res.status()}`);
  return new URL(res.url());
}

let sale;  // a sale draft of one goods item at 3 141,00
let made;

// The data every test looks at, made once by the first test that runs.
const ready = () => (made ||= makeData());

async function makeData() {
  await ctx.page.setViewportSize({ width: 1366, height: 768 });
  // Two shifts, both with long comments; the second stays open.
  await post('/cash/open', { cash_start: '1000' });
  await post('/cash/op', { kind: 'in', sum: '3141', comment: LONG });
  await post('/cash/close', { cash_fact: '4141', comment: LONG });
  await post('/cash/open', { cash_start: '4141' });
  await post('/cash/op', { kind: 'in', sum: '12345,67', comment: LONG });
  // A sale with a long comment, a long buyer's name and a price with a thousands space.
  const res = await ctx.page.request.get(`${ctx.program.base}/newdoc/sale`);
  sale = new URL(res.url()).pathname;
  assert.match(sale, /^\/docs\/\d+$/);
  await post('/goods/save', {
    id: '0', name: 'Смартфон Samsung Galaxy A55 8/256 ГБ', price: '3141', purchase: '1',
    condition: 'new', category_id: '0', ret: sale,
  });
  await post(`${sale}/head`, { comment: LONG });
  // A buyer whose name fills the partner column.
  const buyer = await post('/persons/save', {
    id: '0', kind: 'individual', ptype: 'client', ret: sale,
    short_name: 'Константинопольский-Рождественский Александр Вениаминович, постоянный покупатель',
  });
  assert.equal(buyer.pathname, sale);
}

// How far a page's content reaches: the page area must not scroll sideways
// and the list's last column must end inside the window.
async function reach(page, table) {
  return page.evaluate((sel) => {
    const area = document.querySelector('.page');
    const grid = document.querySelector(sel);
    const last = grid.querySelector('thead th:last-child').getBoundingClientRect();
    return {
      tableRight: grid.getBoundingClientRect().right,
      boxRight: grid.parentElement.getBoundingClientRect().right,
      scrollWidth: area.scrollWidth,
      clientWidth: area.clientWidth,
      lastRight: last.right,
      lastWidth: last.width,
      window: window.innerWidth,
    };
  }, table);
}

for (const [what, url, table] of [
  ['the shift list', '/cash/shifts', 'table.grid'],
  ['the journal', '/journal', '#journal'],
  ['the cash page', '/cash', '.cash-main table.grid'],
]) {
  test(`${what} fits a 1366 px window with its comment column in view`, async () => {
    await ready();
  const { page } = ctx;
    await page.goto(ctx.program.base + url);
    const r = await reach(page, table);
    assert.ok(r.scrollWidth <= r.clientWidth, `the page scrolls sideways: ${r.scrollWidth} > ${r.clientWidth}`);
    assert.ok(r.lastRight <= r.window, `the comment column ends at ${r.lastRight} of ${r.window}`);
    assert.ok(r.tableRight <= r.boxRight + 1, `the list ends at ${r.tableRight}, its box at ${r.boxRight}`);
    assert.ok(r.lastWidth >= 120, `the comment column is ${r.lastWidth} px wide`);
    // The cut comment is still there to read in full.
    assert.ok(await page.locator(`${table} td[title="${LONG}"]`).count() > 0);
  });
}

// WCAG's contrast ratio of two "rgb(r, g, b)" colours.
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/\d+/g).slice(0, 3).map(Number).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

test('the previous-shift arrow is a button-sized mark with readable contrast', async () => {
  await ready();
  const { page } = ctx;
  await page.goto(ctx.program.base + '/cash');
  const arrow = page.locator('.cash-side .arrows a[title="Предыдущая смена"]');
  assert.equal(await arrow.count(), 1);
  const look = await arrow.evaluate((el) => {
    const s = getComputedStyle(el);
    let bg = 'rgba(0, 0, 0, 0)';
    for (let e = el; e && /rgba\(.*, 0\)$/.test(bg); e = e.parentElement) bg = getComputedStyle(e).backgroundColor;
    const box = el.getBoundingClientRect();
    return { colour: s.color, bg, width: box.width, height: box.height, size: parseFloat(s.fontSize), border: s.borderTopWidth };
  });
  assert.ok(contrast(look.colour, look.bg) >= 4.5, `${look.colour} on ${look.bg}`);
  assert.ok(look.width >= 20 && look.height >= 20, `${look.width} × ${look.height}`);
  assert.ok(look.size >= 16, `font ${look.size} px`);
  assert.notEqual(look.border, '0px');
});

test('a posted inventory shows its success in the success colour, clear of the side panel', async () => {
  await ready();
  const { page } = ctx;
  await post('/goods/save', {
    id: '0', name: 'Чехол силиконовый', price: '500', purchase: '200', condition: 'new', category_id: '0',
    barcode: '4600000000031',
  });
  const res = await page.request.get(`${ctx.program.base}/newdoc/inventory?fresh=1`);
  const inv = new URL(res.url()).pathname;
  const scanned = await page.request.post(`${ctx.program.base}${inv}/invscan`, { form: { code: '4600000000031', qty: '1' } });
  assert.equal((await scanned.json()).status, 'found');
  const done = await post(`${inv}/post`, { zero: '1', then: 'post', force: '' });
  assert.match(decodeURIComponent(done.search.replace(/\+/g, ' ')), /Инвентаризация проведена/);
  await page.goto(done.href);
  const look = await page.evaluate(() => {
    const msg = document.getElementById('invMsg');
    const probe = document.createElement('span');
    probe.className = 'err';
    document.body.append(probe);
    const err = getComputedStyle(probe).color;
    probe.className = 'ok';
    const ok = getComputedStyle(probe).color;
    probe.remove();
    return {
      colour: getComputedStyle(msg).color,
      err,
      ok,
      gap: document.getElementById('inv').querySelector('.doctitle').getBoundingClientRect().left -
        document.querySelector('.side').getBoundingClientRect().right,
    };
  });
  assert.notEqual(look.colour, look.err);
  assert.equal(look.colour, look.ok);
  assert.ok(look.gap >= 6, `the title starts ${look.gap} px from the side panel`);
});

// The characters of an element that no installed font has: each drawn in
// the element's font is compared with an unassigned code point, which every
// font draws as its missing-glyph box.
function missingGlyphs(page, selector) {
  return page.$eval(selector, (el) => {
    const s = getComputedStyle(el);
    const font = `${s.fontSize} ${s.fontFamily}`;
    const pixels = (ch) => {
      const c = document.createElement('canvas');
      c.width = 48;
      c.height = 48;
      const g = c.getContext('2d');
      g.font = font;
      g.textBaseline = 'top';
      g.fillText(ch, 4, 4);
      return g.getImageData(0, 0, 48, 48).data.join(',');
    };
    const box = pixels('\u0378');
    return [...el.textContent].filter((ch) => ch.trim() && pixels(ch) === box);
  });
}

test('the inventory\'s sheet and Excel links are drawn with installed fonts', async () => {
  await ready();
  const { page } = ctx;
  const res = await page.request.get(`${ctx.program.base}/newdoc/inventory?fresh=1`);
  await page.goto(res.url());
  for (const sel of ['#invSheetLink', '#invCsvLink']) {
    assert.deepEqual(await missingGlyphs(page, sel), [], sel);
  }
});

test('the 58 mm till roll never breaks a figure at its thousands space', async () => {
  await ready();
  const { page } = ctx;
  await page.goto(`${ctx.program.base}${sale}/print?form=tape58&preview=1`);
  const broken = await page.evaluate(() => {
    const out = [];
    let seen = 0;
    const walk = document.createTreeWalker(document.querySelector('.sheet'), NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      for (const m of n.data.matchAll(/\d{1,3}(?: \d{3})+,\d{2}/g)) {
        seen += 1;
        const r = document.createRange();
        r.setStart(n, m.index);
        r.setEnd(n, m.index + m[0].length);
        const tops = new Set([...r.getClientRects()].map((x) => Math.round(x.top)));
        if (tops.size > 1) out.push(m[0]);
      }
    }
    return { seen, out };
  });
  assert.ok(broken.seen >= 2, `figures with a thousands space on the roll: ${broken.seen}`);
  assert.deepEqual(broken.out, []);
  // The preview's lines are as wide as the printed ones: 52 mm of text.
  const text = await page.$eval('.sheet', (el) => {
    const s = getComputedStyle(el);
    return el.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
  });
  assert.ok(Math.abs(text - 52 * 96 / 25.4) < 1, `the preview's text is ${text} px wide`);
});
