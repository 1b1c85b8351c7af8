// The import page on the real program: a new shop's administrator signs in
// for the first time, lands on the import page, loads a workbook, sees the
// result with its counters and finds the goods in the catalogue; the file
// button and the legacy form's busy state are the page script's.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import zlib from 'node:zlib';
import { landing, signIn, useProgram } from './lib/program.mjs';

// The program looks for legacy databases under its home folder: one is put
// there before it starts.
const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zz-e2e-home-'));
const legacyFile = path.join(home, 'klavor', 'Data', 'KLAVOR.FDB');
fs.mkdirSync(path.dirname(legacyFile), { recursive: true });
fs.writeFileSync(legacyFile, Buffer.alloc(4096, 1));
const realHome = process.env.HOME;
process.env.HOME = home;

const ctx = useProgram();
// After the program and the browser have closed.
after(() => {
  process.env.HOME = realHome;
  fs.rmSync(home, { recursive: true, force: true });
});

// A zip of stored (uncompressed) entries: enough for a small workbook.
function zip(files) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of files) {
    const nameBytes = Buffer.from(name, 'utf8');
    const data = Buffer.from(text, 'utf8');
    const crc = zlib.crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6); // names in UTF-8
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, nameBytes, data);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + data.length;
  }
  const dir = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(files.length, 8);
  end.writeUInt16LE(files.length, 10);
  end.writeUInt32LE(dir.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, dir, end]);
}

const esc = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;');

// A one-sheet workbook with inline strings and numbers.
function workbook(sheet, rows) {
  const cells = rows.map((row, r) => `<row r="${r + 1}">${row.map((v) => (typeof v === 'number'
    ? `<c><v>${v}</v></c>`
    : `<c t="inlineStr"><is><t>${esc(v)}</t></is></c>`)).join('')}</row>`).join('');
  const ns = 'http://schemas.openxmlformats.org';
  return zip([
    ['[Content_Types].xml', `<?xml version="1.0"?><Types xmlns="${ns}/package/2006/content-types"/>`],
    ['_rels/.rels', `<?xml version="1.0"?><Relationships xmlns="${ns}/package/2006/relationships"><Relationship Id="rId1" Type="${ns}/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>`],
    ['xl/workbook.xml', `<?xml version="1.0"?><workbook xmlns="${ns}/spreadsheetml/2006/main" xmlns:r="${ns}/officeDocument/2006/relationships"><sheets><sheet name="${esc(sheet)}" sheetId="1" r:id="rId1"/></sheets></workbook>`],
    ['xl/_rels/workbook.xml.rels', `<?xml version="1.0"?><Relationships xmlns="${ns}/package/2006/relationships"><Relationship Id="rId1" Type="${ns}/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>`],
    ['xl/worksheets/sheet1.xml', `<?xml version="1.0"?><worksheet xmlns="${ns}/spreadsheetml/2006/main"><sheetData>${cells}</sheetData></worksheet>`],
  ]);
}

test('a new shop signs in, loads its workbook and finds the goods in the catalogue', async () => {
  const { page } = ctx;
  const base = ctx.program.base;
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));

  await signIn(page, base);
  const url = new URL(page.url());
  assert.equal(url.pathname + url.search, '/import?first=1');
  assert.equal(await page.locator('h1').textContent(), 'Загрузить базу КЛАВОР');
  assert.equal(await page.locator('#impFirst h2').textContent(), 'База пока пустая');
  assert.ok(await page.locator('input[name="history"]').isChecked());

  await page.setInputFiles('#impFile', {
    name: 'Прайс.xlsx',
    mimeType: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
    buffer: workbook('Товары', [
      ['Наименование', 'Штрихкод', 'Категория', 'Цена', 'Количество'],
      ['Чехол силиконовый синий', '4601234567890', 'Аксессуары/Чехлы', 350, 4],
      ['Кабель USB-C 1 м', '', 'Аксессуары', '250,50', 2],
      [],
      ['Зарядка 20 Вт', '', '', 990, 1],
    ]),
  });
  const result = await landing(page, () => page.click('button:text-is("Импортировать из Excel")'));
  assert.equal(result.pathname, '/import/excel');
  assert.equal((await page.locator('h1').textContent()).trim(), 'Импорт из Excel: готово');
  const counters = await page.locator('#impCount tr').evaluateAll((rows) =>
    rows.map((r) => [...r.cells].map((c) => c.textContent.trim())));
  // One row per counter, sorted by name.
  assert.deepEqual(counters, [['остатки (позиций)', '3'], ['товары', '3']]);
  const log = await page.locator('#impLog li').allTextContents();
  assert.ok(log.includes('Товары из Excel: новых 3, обновлено 0, пустых строк 1.'), log.join('\n'));
  assert.match(await page.locator('#impTook').textContent(), /^Заняло \d+(\.\d+)?(ms|s)\.$/);

  const goods = await landing(page, () => page.click('a.btn:text-is("Товары")'));
  assert.equal(goods.pathname, '/goods');
  const body = await page.locator('body').textContent();
  for (const name of ['Чехол силиконовый синий', 'Кабель USB-C 1 м', 'Зарядка 20 Вт']) {
    assert.ok(body.includes(name), `${name} is not in the catalogue`);
  }

  // Back on the import page the shop is no longer empty, and the import is
  // named as the last one.
  await page.goto(`${base}/import`);
  assert.equal(await page.locator('h1').textContent(), 'Импорт данных');
  assert.match(await page.locator('#impLast').textContent(), /^Последний импорт: .* import_excel Товары$/);
  assert.deepEqual(errors, []);
});

test('the file button waits for the dialog and the legacy button for the import', async () => {
  const { page } = ctx;
  const base = ctx.program.base;
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${base}/import`);

  // A database found on this computer is put into the path field by a click.
  await page.fill('#impPath', '');
  await page.click(`#impFound a[data-fdb="${legacyFile}"]`);
  assert.equal(await page.inputValue('#impPath'), legacyFile);

  // The dialog's answer is held until the button has been seen busy.
  let answerPick;
  const picked = new Promise((resolve) => { answerPick = resolve; });
  await page.route('**/import/pick', async (route) => {
    await picked;
    await route.fulfill({ contentType: 'application/json', body: JSON.stringify({ path: '/home/shop/Загрузки/База.FDB' }) });
  });
  const pick = page.locator('#impPick');
  await pick.click();
  await page.waitForFunction(() => document.getElementById('impPick').disabled);
  assert.equal(await pick.textContent(), 'Окно открыто…');
  answerPick();
  await page.waitForFunction(() => !document.getElementById('impPick').disabled);
  assert.equal(await pick.textContent(), 'Выбрать файл…');
  assert.equal(await page.inputValue('#impPath'), '/home/shop/Загрузки/База.FDB');

  // A cancelled dialog leaves the path as it was.
  await page.unroute('**/import/pick');
  await page.route('**/import/pick', (route) => route.fulfill({ contentType: 'application/json', body: '{"path":""}' }));
  await pick.click();
  await page.waitForFunction(() => !document.getElementById('impPick').disabled);
  assert.equal(await page.inputValue('#impPath'), '/home/shop/Загрузки/База.FDB');

  // The legacy import: its button stays disabled with the note until the
  // result page arrives. The answer is held meanwhile; the page cannot be
  // asked while its navigation waits, so it reports its state on the console.
  let answerRun;
  const ran = new Promise((resolve) => { answerRun = resolve; });
  await page.route('**/import/klavor', async (route) => {
    await ran;
    await route.continue();
  });
  const seen = new Promise((resolve) => {
    page.on('console', (m) => { if (m.text().startsWith('busy:')) resolve(JSON.parse(m.text().slice(5))); });
  });
  await page.fill('#impHost', '127.0.0.1:1');
  await page.fill('#impPath', '/nowhere/base.fdb');
  await page.evaluate(() => {
    const go = document.getElementById('klavorGo');
    const busy = document.getElementById('klavorBusy');
    document.getElementById('klavorForm').addEventListener('submit', () => setTimeout(() => {
      console.log('busy:' + JSON.stringify({ disabled: go.disabled, shown: !busy.hidden, note: busy.textContent }));
    }, 0));
    go.click();
  });
  assert.deepEqual(await seen, { disabled: true, shown: true, note: 'Загружаю, подождите…' });
  const arrived = page.waitForNavigation({ waitUntil: 'load' });
  answerRun();
  await arrived;
  assert.equal((await page.locator('h1').textContent()).trim(), 'Импорт из КЛАВОР: ошибка');
  assert.match(await page.locator('#impLog li').last().textContent(), /^Импорт остановлен, ничего не записано: /);
  assert.deepEqual(errors, []);
});
