// Every list a user may print, as the printer gets it: on A4 (landscape
// where the page asks for it), within the printable width with long names
// and large sums in it, without the program's menus, side panel and tabs;
// and every table's rows span its columns, cells with a hand-written
// colspan included, for a user who sees purchase prices and one who does
// not, empty and full. With ZZ_PRINT_DIR set, the printed PDFs are kept
// there to be looked at (pdftoppm -png).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser } from './lib/harness.mjs';
import { signIn, startProgram } from './lib/program.mjs';

let program;
let admin;
let seller;
let outDir;

before(async () => {
  program = await startProgram();
  admin = await openBrowser();
  await signIn(admin.page, program.base);
  outDir = process.env.ZZ_PRINT_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'zz-e2e-width-'));
  fs.mkdirSync(outDir, { recursive: true });
});

after(async () => {
  await seller?.close();
  await admin?.close();
  await program?.close();
  if (outDir && !process.env.ZZ_PRINT_DIR) fs.rmSync(outDir, { recursive: true, force: true });
});

// A4 less the margins of the style sheets, in CSS pixels (96 per inch).
const PX_PER_MM = 96 / 25.4;
const A4 = {
  portrait: { paper: [210, 297], width: Math.floor((210 - 2 * 12) * PX_PER_MM) },
  landscape: { paper: [297, 210], width: Math.floor((297 - 2 * 10) * PX_PER_MM) },
};

const ORG = 'Общество с ограниченной ответственностью «Торговый дом Электроника-Сервис Северо-Запад»';
const BUYER = 'Константинопольский-Великорецкий Максимилиан Александрович';
const GOODS = 'Смартфон Samsung Galaxy A54 8/256 ГБ графитовый с чехлом-книжкой, защитным стеклом и зарядным устройством';
const STALE = 'Планшет Lenovo Tab P11 Pro второго поколения 8/256 ГБ серый с клавиатурой и стилусом';
const DEPOSIT = 'Размен от старшего кассира на утро понедельника перед открытием магазина';
const WITHDRAWAL = 'Инкассация_по_акту_№1234567890123456789';
const CLOSING = 'Смену закрыл старший кассир, расхождений по наличным и по картам не обнаружено';

const today = new Date().toISOString().slice(0, 10);
const longAgo = new Date(Date.now() - 60 * 86400000).toISOString().slice(0, 10);
const PERIOD = `period=range&from=${longAgo}&to=${today}`;
const DATES = `from=${longAgo}&to=${today}`;

async function post(page, url, form) {
  const res = await page.request.post(program.base + url, { form });
  assert.ok(res.ok(), `${url}: ${res.status()}`);
  const msg = new URL(res.url()).searchParams.get('msg');
  return { url: new URL(res.url()), msg };
}

async function draft(page, type) {
  const res = await page.request.get(`${program.base}/newdoc/${type}`);
  return new URL(res.url()).pathname;
}

async function head(page, doc, fields) {
  await post(page, `${doc}/head`, { settlement: 'cash', comment: '', deal_kind: '', pledge_sum: '0', ...fields });
}

async function posted(page, doc) {
  const { msg } = await post(page, `${doc}/post`, {});
  assert.equal(msg, null, `${doc} posted`);
}

async function goodsID(page, name) {
  await page.goto(`${program.base}/goods?q=${encodeURIComponent(name.slice(0, 30))}`);
  return page.$eval(`table[data-menu="goods"] tbody tr[data-name="${name}"]`, (tr) => tr.dataset.id);
}

// The shop of the printouts: a supplier and a buyer with long names, goods
// with long names and large prices supplied today and two months ago, a
// sale in cash and one by card, a return of each, a deposit and a
// withdrawal with long comments, and the shift closed.
async function makeShop(page) {
  await post(page, '/cash/open', { cash_start: '1 000' });
  let { url } = await post(page, '/persons/save', { id: '0', kind: 'org', ptype: 'supplier', short_name: ORG, full_name: ORG, ret: '/journal' });
  const supplier = url.searchParams.get('person');
  ({ url } = await post(page, '/persons/save', { id: '0', kind: 'individual', ptype: 'client', short_name: BUYER, full_name: BUYER, ret: '/journal' }));
  const buyer = url.searchParams.get('person');

  const old = await draft(page, 'supply');
  await post(page, '/goods/save', { id: '0', name: STALE, price: '987 654,32', purchase: '876 543,21', condition: 'new', category_id: '0', ret: old });
  await head(page, old, { ddate: longAgo, person_id: supplier, comment: `Поставка по договору №12345/67-89 от ${longAgo}` });
  await posted(page, old);

  const supply = await draft(page, 'supply');
  await post(page, '/goods/save', { id: '0', name: GOODS, price: '1 234 567,89', purchase: '1 000 000', min_stock: '100', condition: 'new', category_id: '0', ret: supply });
  const goods = await goodsID(page, GOODS);
  await post(page, `${supply}/line`, { goods_id: goods, qty: '9', purchase: '1 000 000', retail: '1 234 567,89' });
  await head(page, supply, { person_id: supplier, comment: 'Поставка по договору №12345/67-89 от начала года' });
  await posted(page, supply);

  const sales = [];
  for (const settlement of ['cash', 'card']) {
    const sale = await draft(page, 'sale');
    await post(page, `${sale}/line`, { goods_id: goods, qty: '2', retail: '1 234 567,89' });
    await head(page, sale, { settlement, person_id: buyer, comment: 'Покупатель просил упаковать в подарочную упаковку' });
    await posted(page, sale);
    sales.push(sale);
  }
  await page.goto(`${program.base}/journal?all=1`);
  for (const sale of sales) {
    const number = (await page.getAttribute(`tr[data-href="${sale}"]`, 'data-name')).slice(1);
    const ret = new URL((await page.request.get(`${program.base}/newdoc/return?sale=${number}`)).url()).pathname;
    await posted(page, ret);
  }
  await post(page, '/cash/op', { kind: 'in', sum: '123 456,78', comment: DEPOSIT });
  await post(page, '/cash/op', { kind: 'out', sum: '1 234,89', comment: WITHDRAWAL });
  await page.goto(`${program.base}/cash/shifts`);
  const shift = (await page.getAttribute('tbody tr[data-href^="/cash/shifts/"]', 'data-href')).split('/').pop();
  await post(page, '/cash/close', { cash_fact: '', comment: CLOSING });
  return { goods, shift };
}

// A seller of the shop: reports, the journal and the cash desk, without
// purchase prices and without editing goods.
async function makeSeller(page) {
  const perms = ['journal', 'reports', 'cash', 'others_docs', 'sale'];
  const body = new URLSearchParams([['id', '0'], ['name', 'Продавцы'], ['max_discount', '0'], ...perms.map((p) => ['perm', p])]);
  await page.request.post(`${program.base}/roles/save`, { data: body.toString(), headers: { 'content-type': 'application/x-www-form-urlencoded' } });
  await page.goto(`${program.base}/users/new`);
  const role = await page.$eval('select[name="role_id"]', (s) => [...s.options].find((o) => o.text === 'Продавцы').value);
  await post(page, '/users/save', { id: '0', login: 'prodavec', name: 'Продавец', password: 'prodavec-1', role_id: role, active: '1' });
  const b = await openBrowser();
  await signIn(b.page, program.base, 'prodavec', 'prodavec-1');
  return b;
}

// Every page a user may print; `land` the ones printed on A4 landscape,
// `shows` what the shop above puts on it (so a page cut short, or listing
// nothing, is seen).
function printedPages(ids = {}) {
  return [
    { name: 'journal', path: '/journal?all=1', land: true, shows: [ORG, BUYER] },
    { name: 'list of sales', path: '/journal?all=1&print=sales', shows: [BUYER, GOODS] },
    { name: 'stock', path: '/stock', shows: [GOODS] },
    { name: 'movement', path: `/reports/movement?${DATES}`, shows: [GOODS, STALE] },
    { name: 'movement of one', path: `/reports/movement?goods=${ids.goods}&${DATES}`, shows: [GOODS, ORG, BUYER] },
    { name: 'need', path: `/reports/need?${DATES}`, shows: [GOODS] },
    { name: 'stale goods', path: '/reports/stale?days=30', shows: [STALE] },
    { name: 'price list', path: '/reports/pricelist', shows: [GOODS] },
    { name: 'price list printed', path: '/reports/pricelist?print=1', shows: [GOODS] },
    { name: 'inventory list', path: '/reports/invlist', shows: [GOODS] },
    { name: 'inventory list printed', path: '/reports/invlist?print=1', shows: [GOODS] },
    { name: 'sales: profit', path: `/reports?run=1&${PERIOD}`, land: true, shows: [GOODS] },
    { name: 'sales: documents', path: `/reports?run=1&type=docs&${PERIOD}`, land: true, shows: [BUYER] },
    { name: 'rating', path: `/reports/rating?run=1&${PERIOD}`, shows: [GOODS] },
    { name: 'minimum stock', path: `/reports/minost?run=1&min=1000&${PERIOD}`, land: true, shows: [GOODS, STALE] },
    { name: 'cash: shifts', path: `/reports/cash?run=1&${PERIOD}`, shows: [CLOSING] },
    { name: 'cash: in and out', path: `/reports/cash?run=1&type=io&${PERIOD}`, shows: [DEPOSIT, WITHDRAWAL] },
    { name: 'cash: in', path: `/reports/cash?run=1&type=in&${PERIOD}`, shows: [DEPOSIT] },
    { name: 'cash: out', path: `/reports/cash?run=1&type=out&${PERIOD}`, shows: [WITHDRAWAL] },
    { name: 'shifts', path: '/cash/shifts', land: true, shows: [CLOSING] },
    { name: 'shift', path: `/cash/shifts/${ids.shift}`, shows: [ORG, BUYER, WITHDRAWAL] },
    { name: 'shift printed', path: `/cash/shifts/${ids.shift}?print=1`, shows: [ORG, BUYER, WITHDRAWAL] },
    { name: 'cash desk', path: `/cash?shift=${ids.shift}`, shows: [BUYER, DEPOSIT] },
    { name: 'goods', path: '/goods', shows: [GOODS] },
  ];
}

// The rows of every table whose cells, by their colspan and rowspan, do not
// fill the table's columns.
const unevenRows = (page) => page.evaluate(() => {
  const out = [];
  document.querySelectorAll('table').forEach((table, t) => {
    const taken = [];
    const widths = [...table.rows].map((row, r) => {
      taken[r] ??= [];
      let col = 0;
      for (const cell of row.cells) {
        while (taken[r][col]) col += 1;
        for (let dr = 0; dr < Math.max(1, cell.rowSpan); dr += 1) {
          taken[r + dr] ??= [];
          for (let dc = 0; dc < cell.colSpan; dc += 1) taken[r + dr][col + dc] = true;
        }
        col += cell.colSpan;
      }
      return taken[r].filter(Boolean).length;
    });
    const columns = Math.max(...widths);
    widths.forEach((w, r) => {
      if (w !== columns) out.push(`table ${t + 1}, row ${r + 1} «${table.rows[r].textContent.trim().slice(0, 40)}»: ${w} of ${columns} columns`);
    });
  });
  return out;
});

// Once each, in the order the tests need them: the seller before the
// shop is filled, the shop after the empty lists are seen.
let sellerMade = null;
let shopMade = null;
const sellerReady = () => (sellerMade ??= makeSeller(admin.page).then((b) => { seller = b; return b; }));
const shopReady = () => (shopMade ??= makeShop(admin.page));

async function checkRows(who, page, ids) {
  const uneven = [];
  for (const c of printedPages(ids)) {
    // Before the shop is filled there is no shift or goods item to show.
    if ((who === 'seller' && c.path.startsWith('/goods')) || c.path.includes('undefined')) continue;
    const res = await page.goto(program.base + c.path);
    assert.equal(res.status(), 200, `${who}: ${c.name}`);
    for (const row of await unevenRows(page)) uneven.push(`${who}: ${c.name} (${c.path}): ${row}`);
  }
  return uneven;
}

test('every table\'s rows fill its columns in the empty lists, with and without purchase prices', async () => {
  await sellerReady();
  assert.deepEqual([...await checkRows('admin', admin.page, {}), ...await checkRows('seller', seller.page, {})], []);
});

test('every table\'s rows fill its columns in the full lists, with and without purchase prices', async () => {
  await sellerReady();
  const ids = await shopReady();
  assert.deepEqual([...await checkRows('admin', admin.page, ids), ...await checkRows('seller', seller.page, ids)], []);
});

test('every printed list fits the width of A4 without the program\'s frame', async () => {
  const { page } = admin;
  const ids = await shopReady();
  const faults = [];
  for (const c of printedPages(ids)) {
    const a4 = c.land ? A4.landscape : A4.portrait;
    await page.setViewportSize({ width: a4.width, height: 1000 });
    await page.goto(program.base + c.path);
    await page.emulateMedia({ media: 'print' });
    const m = await page.evaluate(() => {
      const shown = (el) => el.getClientRects().length > 0;
      const cells = [...document.querySelectorAll('th, td')].filter(shown);
      return {
        frame: ['.menubar', '.side', '.tabs'].filter((s) => [...document.querySelectorAll(s)].some(shown)),
        page: document.documentElement.scrollWidth,
        past: cells.map((c) => ({ right: Math.round(c.getBoundingClientRect().right), text: c.textContent.trim().slice(0, 30) })),
        cut: cells.filter((c) => c.scrollWidth > c.clientWidth + 1).map((c) => c.textContent.trim().slice(0, 30)),
        // A table wider than the box it stands in runs under what stands
        // beside it.
        spilt: [...document.querySelectorAll('table')].filter(shown).filter((t) => {
          const box = t.parentElement.getBoundingClientRect();
          return t.getBoundingClientRect().right > box.right + 1;
        }).map((t) => (t.rows[0]?.textContent || '').trim().slice(0, 30)),
        text: document.body.innerText.replace(/\s+/g, ' '),
      };
    });
    const what = `${c.name} (${c.path})`;
    if (m.frame.length) faults.push(`${what}: the frame is printed: ${m.frame.join(', ')}`);
    for (const s of c.shows) if (!m.text.includes(s)) faults.push(`${what}: «${s}» is not shown`);
    if (m.page > a4.width) faults.push(`${what}: the page is ${m.page} px wide, the paper ${a4.width}`);
    for (const x of m.past) if (x.right > a4.width) faults.push(`${what}: «${x.text}» ends at ${x.right} px, past ${a4.width}`);
    for (const x of m.cut) faults.push(`${what}: «${x}» is cut in its cell`);
    for (const x of m.spilt) faults.push(`${what}: the table «${x}» is wider than its box`);

    // Printed the way the browser's print dialog lays it out.
    const file = path.join(outDir, `${c.name.replace(/\W+/g, '-')}.pdf`);
    await page.pdf({ path: file, preferCSSPageSize: true });
    await page.emulateMedia({ media: 'screen' });
    const info = execFileSync('pdfinfo', [file], { encoding: 'utf8' });
    const [w, h] = /^Page size:\s+([\d.]+) x ([\d.]+) pts/m.exec(info).slice(1).map(Number);
    const [pw, ph] = a4.paper.map((mm) => (mm * 72) / 25.4);
    if (Math.abs(w - pw) >= 1 || Math.abs(h - ph) >= 1) {
      faults.push(`${what}: printed on ${w} × ${h} pt, not A4 ${c.land ? 'landscape' : 'portrait'}`);
    }
  }
  assert.deepEqual(faults, []);
  await page.setViewportSize({ width: 1200, height: 800 });
});
