// Price tags and stickers as the shop prints them: goods picked on the
// labels page, a sheet of price tags and a roll of stickers rendered by
// Debian's Chromium, and every barcode in the screenshots read back by
// zbarimg (zbar-tools): each decodes to its goods item's code.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { useProgram } from './lib/program.mjs';

const ctx = useProgram({ login: 'admin' });
let program;
let outDir;
// name → { id, code }
const goods = new Map();

// EAN-13, EAN-8, Code 128, and the in-store EAN-13 a goods item without a
// code gets when it is saved.
const ITEMS = [
  ['Ценник кабель', '4006381333931'],
  ['Ценник чехол', '96385074'],
  ['Ценник стекло', 'SKU-42/7'],
  ['Ценник зарядка', ''],
];

let setUp = null;

// Once, before the first test: the program's hooks have run by then.
function ready() {
  setUp ??= saveGoods();
  return setUp;
}

async function saveGoods() {
  // The reader comes with zbar-tools (scripts/install-deps.sh).
  execFileSync('zbarimg', ['--version'], { stdio: 'ignore' });
  program = ctx.program;
  outDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zz-e2e-labels-'));
  for (const [name, code] of ITEMS) {
    const res = await ctx.page.request.post(`${program.base}/goods/save`, {
      form: { id: '0', name, price: '1 234,50', purchase: '1', condition: 'new', category_id: '0', barcode: code, print_label: '1' },
    });
    assert.ok(res.ok(), `${name}: ${res.status()}`);
  }
}

after(() => {
  if (outDir) fs.rmSync(outDir, { recursive: true, force: true });
});

// The picker lists the goods found; their ids and codes as the page shows them.
async function pick(page) {
  await page.goto(`${program.base}/labels?q=${encodeURIComponent('Ценник')}`);
  const rows = await page.$$eval('table[data-menu="labels"] tbody tr[data-id]', (trs) =>
    trs.map((tr) => ({ id: tr.dataset.id, name: tr.dataset.name })));
  assert.equal(rows.length, ITEMS.length, 'every goods item is found');
  for (const r of rows) {
    const res = await page.request.get(`${program.base}/goods/${r.id}`);
    const html = await res.text();
    const code = /name="barcode"[^>]*value="([^"]*)"/.exec(html) || /value="([^"]*)"[^>]*name="barcode"/.exec(html);
    assert.ok(code, `the card of ${r.name} shows its barcode`);
    goods.set(r.name, { id: r.id, code: code[1].replaceAll('&#34;', '"').replaceAll('&amp;', '&') });
  }
}

// The print page's address as the picker's form would send it, with counts.
async function printAddress(page, size, counts) {
  return page.evaluate(({ size, counts }) => {
    const form = document.querySelector('form[action="/labels/print"]');
    form.querySelector('select[name="size"]').value = size;
    for (const box of form.querySelectorAll('input[name="id"]')) box.checked = true;
    for (const [id, n] of Object.entries(counts)) form.querySelector(`input[name="n_${id}"]`).value = String(n);
    return '/labels/print?' + new URLSearchParams(new FormData(form)).toString();
  }, { size, counts });
}

// The codes zbarimg reads in a picture (each distinct code once).
function zbar(file) {
  let out = '';
  try {
    out = execFileSync('zbarimg', ['--raw', '-q', file], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch (e) {
    out = String(e.stdout || '');
  }
  return out.split('\n').map((s) => s.trim()).filter(Boolean).sort();
}

// The page enlarged as a scanner would see a print: the whole sheet gives
// every code; each tag alone gives the code of the goods item it names.
async function checkCodes(page, what) {
  await page.evaluate(() => { document.body.style.zoom = '2'; });
  const sheet = path.join(outDir, `${what}.png`);
  await page.screenshot({ path: sheet, fullPage: true });
  assert.deepEqual(zbar(sheet), [...goods.values()].map((g) => g.code).sort(), `${what}: the codes of the sheet`);
  const tags = page.locator('.tag');
  const n = await tags.count();
  for (let i = 0; i < n; i += 1) {
    const name = (await tags.nth(i).locator('.name').textContent()).trim();
    const file = path.join(outDir, `${what}-${i}.png`);
    await tags.nth(i).screenshot({ path: file });
    assert.deepEqual(zbar(file), [goods.get(name).code], `${what}: tag ${i + 1} (${name})`);
  }
  await page.evaluate(() => { document.body.style.zoom = ''; });
  return n;
}

test('a sheet of price tags: every barcode reads as its goods item', async () => {
  await ready();
  const { page } = ctx;
  await page.setViewportSize({ width: 1700, height: 1200 });
  await pick(page);
  const ids = [...goods.values()].map((g) => g.id);
  const counts = { [ids[0]]: 2, [ids[2]]: 3 };
  const url = await printAddress(page, 'label_small', counts);
  assert.match(url, /preview=1/);
  await page.goto(program.base + url);
  const bar = await page.textContent('.preview-bar');
  assert.match(bar, /Предпросмотр: Ценники: ценник малый · 7 шт\./);
  assert.equal(await page.locator('.tag').count(), 7);
  assert.equal(await page.locator('.tag svg.bcsvg').count(), 7);
  assert.equal(await checkCodes(page, 'tags'), 7);
});

test('stickers: every barcode reads as its goods item', async () => {
  await ready();
  const { page } = ctx;
  await page.setViewportSize({ width: 1000, height: 1200 });
  if (!goods.size) await pick(page);
  await page.goto(`${program.base}/labels?q=${encodeURIComponent('Ценник')}`);
  const url = await printAddress(page, 'stk43', {});
  await page.goto(program.base + url);
  assert.equal(await page.locator('.tag.stk').count(), ITEMS.length);
  assert.equal(await checkCodes(page, 'stickers'), ITEMS.length);
  // Printed, each sticker is a page of its own size.
  await page.emulateMedia({ media: 'print' });
  const file = path.join(outDir, 'stickers.pdf');
  await page.pdf({ path: file, preferCSSPageSize: true });
  await page.emulateMedia({ media: 'screen' });
  const info = execFileSync('pdfinfo', ['-f', '1', '-l', '99', file], { encoding: 'utf8' });
  assert.equal(Number(/^Pages:\s+(\d+)/m.exec(info)[1]), ITEMS.length);
  for (const m of info.matchAll(/^Page\s+\d+ size:\s+([\d.]+) x ([\d.]+) pts/gm)) {
    assert.ok(Math.abs(Number(m[1]) - 43 * 72 / 25.4) < 1 && Math.abs(Number(m[2]) - 25 * 72 / 25.4) < 1, `a page of ${m[1]} × ${m[2]} pt`);
  }
});

// The long vertical lines of the first printed page: the x (pixels at `dpi`)
// of each run of columns whose dark pixels stand unbroken for `minRun`
// pixels or more. Text never makes such a run; the tags' borders do.
function verticalLines(pdf, dpi, minRun) {
  const prefix = path.join(outDir, `${path.basename(pdf, '.pdf')}-gray`);
  execFileSync('pdftoppm', ['-r', String(dpi), '-gray', '-f', '1', '-l', '1', '-singlefile', pdf, prefix]);
  const pgm = fs.readFileSync(`${prefix}.pgm`);
  const head = /^P5\s+(\d+)\s+(\d+)\s+255\s/.exec(pgm.subarray(0, 64).toString('latin1'));
  assert.ok(head, 'a grey picture');
  const [width, height, start] = [Number(head[1]), Number(head[2]), head[0].length];
  const lines = [];
  for (let x = 0; x < width; x += 1) {
    let run = 0;
    let longest = 0;
    for (let y = 0; y < height; y += 1) {
      run = pgm[start + y * width + x] < 160 ? run + 1 : 0;
      longest = Math.max(longest, run);
    }
    if (longest < minRun) continue;
    if (lines.length && x - lines[lines.length - 1].to <= 2) lines[lines.length - 1].to = x;
    else lines.push({ from: x, to: x });
  }
  return { lines, width };
}

// Showcase tags fill the width of A4 in two, three or four columns: each
// tag's border, the cutting line, comes out on paper, the last column's
// right edge too, within the printable width.
test('showcase tags print every border inside the printable width of A4', async () => {
  await ready();
  const { page } = ctx;
  await page.setViewportSize({ width: 1000, height: 1200 });
  if (!goods.size) await pick(page);
  const DPI = 96;
  const px = (mm) => (mm / 25.4) * DPI;
  const layouts = [
    { size: 'big', columns: 2, heightMM: 128 },
    { size: 'mid', columns: 3, heightMM: 84 },
    { size: 'shelf', columns: 4, heightMM: 62 },
  ];
  for (const { size, columns, heightMM } of layouts) {
    await page.goto(`${program.base}/labels?q=${encodeURIComponent('Ценник')}`);
    const url = await printAddress(page, size, {});
    await page.goto(program.base + url);
    assert.ok(await page.locator('.tag.show').count() >= columns, `${size}: a full first row`);
    await page.emulateMedia({ media: 'print' });
    const file = path.join(outDir, `show-${size}.pdf`);
    await page.pdf({ path: file, preferCSSPageSize: true });
    await page.emulateMedia({ media: 'screen' });
    const info = execFileSync('pdfinfo', ['-f', '1', '-l', '1', file], { encoding: 'utf8' });
    assert.match(info, /^Page\s+1 size:\s+594\.\d+ x 841\.\d+ pts/m, `${size}: A4 portrait`);
    const { lines, width } = verticalLines(file, DPI, px(heightMM) * 0.8);
    assert.equal(lines.length, 2 * columns, `${size}: the left and right border of each column, at ${JSON.stringify(lines)}`);
    // The page's margins are 12 mm on either side.
    assert.ok(lines[0].from >= px(12) - 2, `${size}: the first border at ${lines[0].from}`);
    assert.ok(lines[lines.length - 1].to <= width - px(12) + 2, `${size}: the last border at ${lines[lines.length - 1].to} of ${width}`);
  }
});
