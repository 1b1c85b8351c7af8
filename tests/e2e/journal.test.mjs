// The journal page on the real program with the page script: its filter
// row submits as the shop uses it, the all-users switch, opening a row, and
// the list of sales opened for printing.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { landing, useProgram } from './lib/program.mjs';

const ctx = useProgram({ login: 'admin' });
let draft = '';
let setUp = null;

// Once, before the first test: the program's hooks have run by then.
function ready() {
  setUp ??= makeDraft();
  return setUp;
}

async function makeDraft() {
  const { page, program } = ctx;
  // A sale draft with one line: drafts with lines are always listed.
  const res = await page.request.get(`${program.base}/newdoc/sale`);
  assert.ok(res.ok(), `new sale: ${res.status()}`);
  draft = new URL(res.url()).pathname;
  const saved = await page.request.post(`${program.base}/goods/save`, {
    form: { id: '0', name: 'Чехол для журнала', price: '150', purchase: '1', condition: 'new', category_id: '0', ret: draft },
  });
  assert.equal(new URL(saved.url()).pathname, draft);
}

const rows = (page) => page.$$eval('table[data-menu="journal"] tbody tr[data-id]', (trs) => trs.map((tr) => tr.dataset.name));

test('the filter row narrows the list and the reset link clears it', async () => {
  await ready();
  const { page, program } = ctx;
  await page.goto(`${program.base}/journal`);
  const listed = await rows(page);
  assert.equal(listed.length, 1, 'today: the open draft');
  const number = listed[0].slice(1);
  assert.match(await page.textContent('tbody tr[data-id]'), /черновик/);

  let url = await landing(page, () => page.selectOption('#jftype', 'dtype'));
  assert.equal(url.searchParams.get('ftype'), 'dtype');
  assert.equal(url.searchParams.get('fval'), 'sale');
  assert.equal(url.searchParams.get('all'), '1');
  assert.equal((await rows(page)).length, 1);

  url = await landing(page, () => page.selectOption('.jfv[data-f="dtype"]', 'supply'));
  assert.equal(url.searchParams.get('fval'), 'supply');
  assert.deepEqual(await rows(page), []);
  assert.match(await page.textContent('table[data-menu="journal"] tbody'), /Документов нет\./);

  // The number filter waits for the number; Enter sends it.
  await page.selectOption('#jftype', 'number');
  await page.keyboard.type(number);
  url = await landing(page, () => page.keyboard.press('Enter'));
  assert.equal(url.searchParams.get('fval'), number);
  assert.deepEqual(await rows(page), [`№${number}`]);

  url = await landing(page, () => page.click('a[title="Сбросить фильтр"]'));
  assert.equal(url.search, '');
});

test('the all-users switch keeps only one\'s own documents, and back', async () => {
  await ready();
  const { page, program } = ctx;
  await page.goto(`${program.base}/journal?all=1`);
  let url = await landing(page, () => page.click('#jallusers'));
  assert.equal(url.searchParams.get('mine'), '1');
  assert.equal(await page.getAttribute('#jallusers', 'title'), 'Показать документы всех пользователей');
  assert.equal((await rows(page)).length, 1, 'the draft is the admin\'s own');
  url = await landing(page, () => page.click('#jallusers'));
  assert.equal(url.searchParams.get('mine'), null);
  assert.equal(await page.getAttribute('#jallusers', 'title'), 'Только мои документы');
});

test('Enter opens the selected document', async () => {
  await ready();
  const { page, program } = ctx;
  await page.goto(`${program.base}/journal?all=1`);
  const url = await landing(page, () => page.keyboard.press('Enter'));
  assert.equal(url.pathname, draft);
});

test('the list of sales opens with the form\'s fields; a draft is no sale yet', async () => {
  await ready();
  const { page, program } = ctx;
  await page.goto(`${program.base}/journal?all=1&from=2024-01-01`);
  await page.selectOption('#jprint', 'sales');
  await page.click('#jprintbtn');
  const opened = await page.evaluate(() => window.__opened);
  assert.equal(opened.length, 1);
  const url = new URL(opened[0], program.base);
  assert.equal(url.pathname, '/journal');
  assert.equal(url.searchParams.get('print'), 'sales');
  assert.equal(url.searchParams.get('from'), '2024-01-01');
  await page.goto(url.href);
  assert.match(await page.textContent('h1'), /^Список продаж с 01\.01\.2024/);
  assert.match(await page.textContent('body'), /Продаж за период нет\./);
  assert.match(await page.textContent('body'), /Документов: 0\. Итого 0,00/);
  assert.ok(await page.evaluate(() => window.__printed) >= 1, 'printed on load');
});

test('a buyer is chosen by typing a name and picking a suggestion; the page keeps it by name', async () => {
  await ready();
  const { page, program } = ctx;
  const saved = await page.request.post(`${program.base}/persons/save`, {
    form: { id: '0', kind: 'individual', ptype: 'client', short_name: 'Журавлёв Пётр', ret: '/journal' },
  });
  const id = new URL(saved.url()).searchParams.get('person');
  assert.ok(id, `saved: ${saved.url()}`);
  await page.goto(`${program.base}/journal?all=1`);
  await page.selectOption('#jftype', 'buyer');
  const field = '.jfv[data-f="buyer"] input[type="text"]';
  assert.equal(await page.evaluate((f) => document.activeElement === document.querySelector(f), field), true);
  // Typed on the Latin layout, as the search forgives.
  await page.keyboard.type(';ehfd');
  await page.waitForSelector('.jfv[data-f="buyer"] .suggest-list .item.hot');
  assert.deepEqual(await page.$$eval('.suggest-list .item', (els) => els.map((e) => e.textContent)), ['Журавлёв Пётр']);
  const url = await landing(page, () => page.keyboard.press('Enter'));
  assert.equal(url.searchParams.get('ftype'), 'buyer');
  assert.equal(url.searchParams.get('fval'), id);
  assert.equal(await page.inputValue(field), 'Журавлёв Пётр');
  assert.deepEqual(await rows(page), [], 'no documents of that buyer');

  // A text that is no longer the chosen name chooses nobody.
  await page.fill(field, 'Журав');
  await page.waitForSelector('.suggest-list .item.hot');
  await page.keyboard.press('Escape');
  assert.equal(await page.$('.suggest-list'), null);
  const cleared = await landing(page, () => page.keyboard.press('Enter'));
  assert.equal(cleared.searchParams.get('fval'), '');
  assert.equal((await rows(page)).length, 1, 'no filter: the draft again');
});
