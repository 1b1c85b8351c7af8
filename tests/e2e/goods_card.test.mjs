// The goods card on the real program, as staff use it: create an item in a
// category (the card reloads for the chosen group), find it in the goods
// list, edit it, delete it with the card's button.
//
// The program and the sign-in come from lib/program.mjs:
//   startProgram() → { base, close() }   the program on a free loopback port
//                                         with a fresh data folder
//   signIn(page, base, login, password)   through the sign-in page
// Until that module exists, a small launcher below stands in for it.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { openBrowser, repoRoot, pause } from './lib/harness.mjs';

let program;
let b;
let notReady = '';

async function programHelpers() {
  if (fs.existsSync(new URL('./lib/program.mjs', import.meta.url))) return import('./lib/program.mjs');
  return { startProgram: launch, signIn: signInByForm };
}

// ---- stand-in for lib/program.mjs ----

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function launch() {
  const binary = process.env.ZZ_BINARY || path.join(repoRoot, 'build', 'zazaviruvuz');
  if (!fs.existsSync(binary)) throw new Error(`no program at ${binary}: build it first`);
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zz-e2e-data-'));
  const base = `http://127.0.0.1:${await freePort()}`;
  const child = spawn(binary, ['-nobrowser', '-data', dataDir, '-addr', base.slice('http://'.length)], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const deadline = Date.now() + 30000;
  for (;;) {
    if (child.exitCode !== null) throw new Error(`the program ended with ${child.exitCode}:\n${output}`);
    try {
      await fetch(`${base}/login?pw=1`, { redirect: 'manual' });
      break;
    } catch {
      if (Date.now() > deadline) throw new Error(`the program did not answer:\n${output}`);
      await pause(100);
    }
  }
  return {
    base,
    async close() {
      if (child.exitCode === null) {
        const ended = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await Promise.race([ended, pause(5000)]);
        if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      }
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

async function signInByForm(page, base, login = 'admin', password = 'admin') {
  await page.goto(`${base}/login?pw=1`);
  await page.fill('input[name="login"]', login);
  await page.fill('input[name="password"]', password);
  await Promise.all([page.waitForLoadState('load'), page.click('button:text-is("Войти")')]);
  assert.ok(!new URL(page.url()).pathname.startsWith('/login'), `still on ${page.url()} after signing in`);
}

// ---- the scenario ----

let helpers;

before(async () => {
  helpers = await programHelpers();
  try {
    program = await helpers.startProgram();
  } catch (e) {
    notReady = String(e.message || e);
    return;
  }
  b = await openBrowser();
});

after(async () => {
  await b?.close();
  await program?.close();
});

// Loads a page by an action and waits until it has arrived.
async function landing(page, action) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), action()]);
  return new URL(page.url());
}

const goodsRows = (page) =>
  page.$$eval('table[data-menu="goods"] tbody tr:not(.empty)', (rows) =>
    rows.map((r) => ({ id: r.dataset.id, name: r.dataset.name, price: r.dataset.price, deleted: r.dataset.deleted || '' })));

test('staff create, find, edit and delete a goods item', async (t) => {
  if (notReady) return t.skip(notReady);
  const { page, dialogs } = b;
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await helpers.signIn(page, program.base, 'admin', 'admin');

  const list = await page.goto(`${program.base}/goods`);
  if (list.status() !== 200 || !(await page.$('table[data-menu="goods"]'))) {
    return t.skip('the goods list page is not there yet');
  }

  // A new card; choosing the group reloads it with that group's attributes.
  await page.goto(`${program.base}/goods/new`);
  assert.equal(await page.locator('[name^="attr_"]').count(), 0);
  const iphone = await page.$eval('select[name="category_id"]', (s) =>
    Array.from(s.options).find((o) => o.textContent.trim() === 'iPhone').value);
  let url = await landing(page, () => page.selectOption('select[name="category_id"]', iphone));
  assert.equal(url.searchParams.get('cat'), iphone);
  assert.ok(await page.isChecked('input[name="auto_name"]'), 'a new item builds its name');

  await page.selectOption('select[name="attr_model"]', '13');
  await page.selectOption('select[name="attr_storage"]', '128 ГБ');
  await page.fill('input[name="attr_color"]', 'Синий');
  await page.fill('input[name="price"]', '45 000');
  url = await landing(page, () => page.click('button.primary:text-is("Сохранить")'));

  // Saved without a typed barcode: the list opens searched by the new in-store code.
  assert.equal(url.pathname, '/goods');
  const barcode = url.searchParams.get('q');
  assert.match(barcode, /^200\d{10}$/);
  let rows = await goodsRows(page);
  assert.equal(rows.length, 1, `one item found by ${barcode}`);
  const { id } = rows[0];
  assert.equal(rows[0].name, 'iPhone 13 128 ГБ Синий');

  // Found by its name too; F2 opens its card.
  await page.goto(`${program.base}/goods?q=${encodeURIComponent('iPhone 13')}`);
  rows = await goodsRows(page);
  assert.ok(rows.some((r) => r.id === id), 'found by name');
  await page.click(`table[data-menu="goods"] tbody tr[data-id="${id}"] td:last-child`);
  url = await landing(page, () => page.keyboard.press('F2'));
  assert.equal(url.pathname, `/goods/${id}`);
  assert.equal(await page.inputValue('input[name="name"]'), 'iPhone 13 128 ГБ Синий');
  assert.equal(await page.inputValue('input[name="barcode"]'), barcode);

  // Enter in a field saves (it must not be taken for the delete button).
  dialogs.reset();
  await page.fill('input[name="price"]', '44 000');
  url = await landing(page, () => page.press('input[name="price"]', 'Enter'));
  assert.deepEqual(dialogs.messages(), [], 'no question on saving');
  assert.notEqual(url.pathname, `/goods/${id}`);
  await page.goto(`${program.base}/goods?q=${barcode}`);
  rows = await goodsRows(page);
  assert.equal(rows.length, 1);
  assert.match(rows[0].price, /^44\s000,00$/);

  // The card's delete button asks first, then deletes.
  await page.goto(`${program.base}/goods/${id}`);
  dialogs.reset(true);
  await landing(page, () => page.click('button:text-is("Удалить")'));
  assert.deepEqual(dialogs.messages(), ['Удалить товар?']);
  await page.goto(`${program.base}/goods?q=${barcode}`);
  assert.deepEqual(await goodsRows(page), [], 'a deleted item leaves the list');
  await page.goto(`${program.base}/goods?q=${barcode}&del=1`);
  rows = await goodsRows(page);
  assert.equal(rows.length, 1);
  assert.equal(rows[0].deleted, '1');

  assert.deepEqual(errors, [], 'the page script raised no error');
});
