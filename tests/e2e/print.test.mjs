// Printed forms as the printer gets them: three forms of real sales printed
// to PDF by Debian's Chromium (a receipt, an A4 invoice of 30 lines, a till
// roll), read back with poppler-utils: the page size each form's @page rule
// sets, whole rows on every page, and the amount in words in the text.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser } from './lib/harness.mjs';
import { signIn, startProgram } from './lib/program.mjs';

let program;
let b;
let notReady = '';
let outDir;

before(async () => {
  try {
    program = await startProgram();
  } catch (e) {
    notReady = String(e.message || e);
    return;
  }
  b = await openBrowser();
  await signIn(b.page, program.base);
  outDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zz-e2e-print-'));
});

after(async () => {
  await b?.close();
  await program?.close();
  if (outDir) fs.rmSync(outDir, { recursive: true, force: true });
});

const MM = 72 / 25.4;  // points per millimetre

// A form post with the page's session; the redirects are followed.
async function post(page, url, fields) {
  const res = await page.request.post(program.base + url, { form: fields });
  assert.ok(res.ok(), `${url}: ${res.status()}`);
  return new URL(res.url());
}

// A new sale draft with these goods, one piece each at its price; its id.
async function saleOf(page, goods) {
  const res = await page.request.get(`${program.base}/newdoc/sale`);
  assert.ok(res.ok(), `new sale: ${res.status()}`);
  const draft = new URL(res.url()).pathname;
  assert.match(draft, /^\/docs\/\d+$/);
  for (const [name, price] of goods) {
    const url = await post(page, '/goods/save', {
      id: '0', name, price, purchase: '1', condition: 'new', category_id: '0', ret: draft,
    });
    assert.equal(url.pathname, draft, `${name} saved and added`);
  }
  return draft.slice('/docs/'.length);
}

// The form printed to PDF the way the browser's print dialog lays it out.
async function printed(page, doc, form) {
  await page.goto(`${program.base}/docs/${doc}/print?form=${form}&preview=1`);
  await page.emulateMedia({ media: 'print' });
  const file = path.join(outDir, `${form}-${doc}.pdf`);
  await page.pdf({ path: file, preferCSSPageSize: true });
  await page.emulateMedia({ media: 'screen' });
  const info = execFileSync('pdfinfo', ['-f', '1', '-l', '999', file], { encoding: 'utf8' });
  const pages = Number(/^Pages:\s+(\d+)/m.exec(info)[1]);
  const sizes = [...info.matchAll(/^Page\s+\d+ size:\s+([\d.]+) x ([\d.]+) pts/gm)].map((m) => [Number(m[1]), Number(m[2])]);
  const text = (first, last) => execFileSync('pdftotext', ['-f', String(first), '-l', String(last), file, '-'], { encoding: 'utf8' });
  return { pages, sizes, text, all: () => text(1, pages) };
}

// Blanks of any kind (line ends included) as one space.
const flat = (s) => s.replace(/\s+/g, ' ');

function assertSize(sizes, widthMM, heightMM, what) {
  assert.ok(sizes.length > 0, `${what}: no pages`);
  for (const [w, h] of sizes) {
    assert.ok(Math.abs(w - widthMM * MM) < 1 && Math.abs(h - heightMM * MM) < 1,
      `${what}: a page of ${w} × ${h} pt, not ${widthMM} × ${heightMM} mm`);
  }
}

test('a sale receipt prints on one A4 portrait page with its total in words', async (t) => {
  if (notReady) return t.skip(notReady);
  const { page } = b;
  const doc = await saleOf(page, [['Чехол книжка', '1 000'], ['Защитное стекло', '234,99']]);
  const pdf = await printed(page, doc, 'receipt');
  assert.equal(pdf.pages, 1);
  assertSize(pdf.sizes, 210, 297, 'receipt');
  const text = flat(pdf.all());
  assert.match(text, /Товарный чек № \d+ от \d\d\.\d\d\.\d{4}/);
  assert.match(text, /Чехол книжка/);
  assert.match(text, /1 234,99/);
  assert.match(text, /Одна тысяча двести тридцать четыре рубля 99 копеек/);
  assert.doesNotMatch(text, /Предпросмотр/, 'the preview bar is not printed');
});

test('an A4 invoice of 30 lines runs over pages without cutting a row', async (t) => {
  if (notReady) return t.skip(notReady);
  const { page } = b;
  // Long names wrap, so every row is two or more lines high and a page
  // break has to fall between rows.
  const goods = [];
  for (let i = 1; i <= 30; i += 1) {
    const n = String(i).padStart(2, '0');
    goods.push([`Позиция${n} смартфон с чехлом, защитным стеклом, зарядным устройством и кабелем конец${n}`, `${1000 + i}`]);
  }
  const doc = await saleOf(page, goods);
  // The sale's general invoice prints as the outgoing invoice.
  const pdf = await printed(page, doc, 'invoice');
  assert.ok(pdf.pages >= 2, `30 tall rows need more than one page, got ${pdf.pages}`);
  assertSize(pdf.sizes, 210, 297, 'invoice');
  const pageTexts = [];
  for (let p = 1; p <= pdf.pages; p += 1) pageTexts.push(flat(pdf.text(p, p)));
  for (let i = 1; i <= 30; i += 1) {
    const n = String(i).padStart(2, '0');
    const on = pageTexts.map((tx, p) => (tx.includes(`Позиция${n}`) ? p + 1 : 0)).filter(Boolean);
    assert.equal(on.length, 1, `row ${n} starts on one page: ${on}`);
    const tx = pageTexts[on[0] - 1];
    assert.ok(tx.includes(`конец${n}`), `row ${n} ends on page ${on[0]}, where it starts`);
    assert.ok(tx.includes(`1 0${n},00`), `row ${n} has its amount on page ${on[0]}`);
  }
  const all = pageTexts.join(' ');
  assert.match(all, /Расходная накладная № \d+/);
  assert.match(all, /Всего наименований 30, на сумму: 30 465,00 руб\./);
  assert.match(all, /Тридцать тысяч четыреста шестьдесят пять рублей 00 копеек/);
});

test('a till roll prints on 58 mm paper with its discount', async (t) => {
  if (notReady) return t.skip(notReady);
  const { page } = b;
  const doc = await saleOf(page, [['Кабель USB Type-C', '1 000']]);
  await post(page, `/docs/${doc}/discount`, { pct: '10' });
  const pdf = await printed(page, doc, 'tape58');
  assertSize(pdf.sizes, 58, 200, 'tape58');
  const text = flat(pdf.all());
  assert.match(text, /ЧЕК НА ПРОДАЖУ № \d+/);
  assert.match(text, /Скидка ≡100,00/);
  assert.match(text, /Без скидки: 1 000,00/);
  assert.match(text, /СКИДКА: 100,00/);
  assert.match(text, /ИТОГО: ≡900,00/);
  assert.match(text, /СПАСИБО ЗА ПОКУПКУ!/);
});

// A4 portrait with its 12 mm margins leaves 186 mm for the page, 703 CSS
// pixels: printed, the shift report's operations fit it whole, each time on
// one line, the comment column not cut.
test('a shift report prints its operations within the width of A4', async (t) => {
  if (notReady) return t.skip(notReady);
  const { page } = b;
  await post(page, '/cash/open', { cash_start: '1 000' });
  const comments = [
    'Размен от старшего кассира на утро понедельника перед открытием',
    'Инкассация_по_акту_№1234567890123456789',
  ];
  await post(page, '/cash/op', { kind: 'in', sum: '123 456,78', comment: comments[0] });
  await post(page, '/cash/op', { kind: 'out', sum: '1 234 567,89', comment: comments[1] });
  // A supply paid in cash from the till: an operation with its document
  // and supplier.
  const supply = new URL((await page.request.get(`${program.base}/newdoc/supply`)).url()).pathname;
  await post(page, '/goods/save', {
    id: '0', name: 'Смартфон Samsung Galaxy A54 8/256 ГБ графитовый', price: '34 900', purchase: '27 500', condition: 'new', category_id: '0', ret: supply,
  });
  await post(page, '/persons/save', {
    id: '0', kind: 'org', ptype: 'supplier', short_name: 'ООО «Торговый дом Электроника-Сервис»', full_name: 'ООО «Торговый дом Электроника-Сервис»', ret: supply,
  });
  await page.goto(program.base + supply);
  b.dialogs.reset(true);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.click('button[name="then"][value="post"]')]);
  assert.equal(await page.$('button[name="then"][value="post"]'), null, 'the supply is posted');
  await page.goto(`${program.base}/cash/shifts`);
  const shift = await page.getAttribute('table tbody tr[data-href^="/cash/shifts/"]', 'data-href');

  const printable = Math.floor((210 - 2 * 12) / 25.4 * 96);
  await page.setViewportSize({ width: printable, height: 1000 });
  await page.goto(`${program.base}${shift}?print=1`);
  await page.emulateMedia({ media: 'print' });
  const m = await page.evaluate(() => {
    const ops = document.querySelectorAll('table')[1];
    const lines = (cell) => {
      const r = document.createRange();
      r.selectNodeContents(cell);
      return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size;
    };
    return {
      page: document.documentElement.scrollWidth,
      right: Math.max(...[...ops.querySelectorAll('th, td')].map((c) => c.getBoundingClientRect().right)),
      rows: [...ops.tBodies[0].rows].map((tr) => ({ at: tr.cells[0].textContent, lines: lines(tr.cells[0]), comment: tr.cells[7].textContent })),
    };
  });
  await page.emulateMedia({ media: 'screen' });
  await page.setViewportSize({ width: 1200, height: 800 });
  assert.ok(m.page <= printable, `the page is ${m.page} px wide`);
  assert.ok(m.right <= printable, `the operations end at ${m.right} px`);
  assert.equal(m.rows.length, 3);
  for (const r of m.rows) assert.equal(r.lines, 1, `the time ${r.at} on one line`);
  assert.deepEqual(m.rows.map((r) => r.comment).filter(Boolean), comments);
});
