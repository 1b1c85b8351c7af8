// The inventory page on the real program: codes typed into the page and
// codes pushed through the barcode reader's POST /scanner/push are counted,
// an unknown code is bound to a goods item in its dialog, and the counters
// follow every scan.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { scaled } from './lib/harness.mjs';
import { useProgram } from './lib/program.mjs';

const ctx = useProgram({ login: 'admin' });

const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: scaled(10000) });

async function post(page, path, fields) {
  const res = await page.request.post(ctx.program.base + path, { form: fields });
  assert.ok(res.ok(), `${path}: ${res.status()}`);
  return res;
}

// The data folder the program logged at start.
function dataDir() {
  const m = /\(данные: ([^)\n]+)\)/.exec(ctx.program.output());
  assert.ok(m, `no data folder in the log:\n${ctx.program.output()}`);
  return m[1];
}

// The signed-in admin's switch of the COM-port reader, written into the
// program's database beside it (no page sets it yet).
function readerOn() {
  execFileSync('sqlite3', [
    path.join(dataDir(), 'point.db'),
    `.timeout ${scaled(5000)}`,
    "INSERT OR REPLACE INTO settings(tenant_id, key, value) " +
      "SELECT tenant_id, 'u' || id || '.scanner_com', '1' FROM users WHERE login = 'admin'",
  ]);
}

const statusText = (page) => page.locator('#scanStatus').textContent();

async function newInventory(page) {
  const res = await page.request.get(`${ctx.program.base}/newdoc/inventory?fresh=1`);
  const draft = new URL(res.url()).pathname;
  assert.match(draft, /^\/docs\/\d+$/);
  return draft;
}

test('counting by scanning, an unknown code bound in its dialog', async () => {
  const { page, dialogs } = ctx;
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));

  await post(page, '/goods/save', {
    id: '0', name: 'Чехол кожаный', price: '500', purchase: '200', condition: 'new', category_id: '0',
    barcode: '4600000000017',
  });
  await post(page, '/goods/save', {
    id: '0', name: 'Кабель зарядный', price: '300', purchase: '100', condition: 'new', category_id: '0',
  });

  const draft = await newInventory(page);
  await page.goto(ctx.program.base + draft);
  await until(page, () => document.activeElement && document.activeElement.id === 'scanCode');
  assert.match(await statusText(page), /Сканер готов/);

  // A typed code, twice, the second with "2*".
  await page.keyboard.type('4600000000017');
  await page.keyboard.press('Enter');
  await until(page, () => /\+1 {2}Чехол кожаный {2}— факт 1 из 0 по учёту/.test(document.getElementById('scanStatus').textContent));
  await page.keyboard.type('2*4600000000017');
  await page.keyboard.press('Enter');
  await until(page, () => /факт 3 из 0/.test(document.getElementById('scanStatus').textContent));
  assert.match(await page.locator('#invCounters').textContent(), /Отсканировано: 1 поз\., 3 шт\./);
  assert.match(await page.locator('#invCounters').textContent(), /Излишки: 1 поз\. на 1 500,00 ₽/);

  // A code as the page frame feeds the reader's codes: the value put into the
  // field and a synthetic Enter.
  await page.evaluate(() => {
    const field = document.getElementById('scanCode');
    field.value = '4600000000017';
    field.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', code: 'Enter', keyCode: 13, which: 13, bubbles: true }));
  });
  await until(page, () => /факт 4 из 0/.test(document.getElementById('scanStatus').textContent));

  // An unknown code: listed, then bound to the cable through the dialog.
  await page.locator('#scanCode').fill('NO-SUCH-7');
  await page.locator('#scanCode').press('Enter');
  await until(page, () => /Штрихкод NO-SUCH-7 не найден/.test(document.getElementById('scanStatus').textContent));
  assert.ok(await page.locator('#invUnknown').isVisible());
  assert.match(await page.locator('#invCounters').textContent(), /Не найдено кодов: 1/);
  await page.locator('#invUnknown button[data-act="bind"]').click();
  await until(page, () => !document.getElementById('bindDlg').hidden);
  await page.locator('#bindQ').fill('Кабель');
  await until(page, () => document.querySelectorAll('#bindHits tbody tr.sel').length === 1);
  await page.locator('#bindQ').press('Enter');
  await until(page, () => /Код NO-SUCH-7 привязан к «Кабель зарядный», \+1/.test(document.getElementById('scanStatus').textContent));
  assert.ok(await page.locator('#bindDlg').isHidden());
  assert.ok(await page.locator('#invUnknown').isHidden());
  assert.match(await page.locator('#invCounters').textContent(), /Отсканировано: 2 поз\., 5 шт\./);
  assert.doesNotMatch(await page.locator('#invCounters').textContent(), /Не найдено кодов/);

  // The bound code is the cable's barcode now: a scan finds it.
  await page.locator('#scanCode').fill('NO-SUCH-7');
  await page.locator('#scanCode').press('Enter');
  await until(page, () => /\+1 {2}Кабель зарядный {2}— факт 2 из 0/.test(document.getElementById('scanStatus').textContent));

  // The grid lists the last scan on top under "Отсканировано".
  const names = await page.locator('#invGrid tbody tr td:nth-child(4)').allTextContents();
  assert.deepEqual(names, ['Кабель зарядный', 'Чехол кожаный']);

  // Posting asks first, then makes the supply of the surplus.
  dialogs.reset(true);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), page.locator('#invPost').click()]);
  assert.match(dialogs.messages()[0], /Провести инвентаризацию\?/);
  assert.match(decodeURIComponent(new URL(page.url()).search.replace(/\+/g, ' ')), /Инвентаризация проведена: поступление №\d+/);
  assert.deepEqual(errors, []);
});

// The page frame's reader client hands each code of the long poll to the
// page; it feeds the whole {seq, code, port} record instead of its code for
// now, so this waits for the frame to pass the code.
test('codes pushed through the barcode reader are counted', async () => {
  const { page } = ctx;
  await post(page, '/goods/save', {
    id: '0', name: 'Стекло защитное', price: '200', purchase: '50', condition: 'new', category_id: '0',
    barcode: '4600000000024',
  });
  readerOn();
  const draft = await newInventory(page);
  // The reader's long poll: its first answer only tells where the buffer stands.
  const firstPoll = page.waitForResponse((r) => r.url().includes('/scanner/next'));
  await page.goto(ctx.program.base + draft);
  await firstPoll;
  await post(page, '/scanner/push', { code: '4600000000024' });
  await until(page, () => /\+1 {2}Стекло защитное {2}— факт 1 из 0/.test(document.getElementById('scanStatus').textContent));
  await post(page, '/scanner/push', { code: '4600000000024' });
  await until(page, () => /факт 2 из 0/.test(document.getElementById('scanStatus').textContent));
  assert.match(await page.locator('#invCounters').textContent(), /Отсканировано: 1 поз\., 2 шт\./);
});
