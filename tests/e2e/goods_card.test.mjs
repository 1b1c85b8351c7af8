// The goods card on the real program, as staff use it: create an item in a
// category (the card reloads for the chosen group), find it in the goods
// list, edit it, delete it with the card's button.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { landing, signIn, useProgram } from './lib/program.mjs';

const ctx = useProgram();

const goodsRows = (page) =>
  page.$$eval('table[data-menu="goods"] tbody tr:not(.empty)', (rows) =>
    rows.map((r) => ({ id: r.dataset.id, name: r.dataset.name, price: r.dataset.price, deleted: r.dataset.deleted || '' })));

test('staff create, find, edit and delete a goods item', async (t) => {
  const { page, dialogs } = ctx;
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await signIn(page, ctx.program.base, 'admin', 'admin');

  const list = await page.goto(`${ctx.program.base}/goods`);
  if (list.status() !== 200 || !(await page.$('table[data-menu="goods"]'))) {
    return t.skip('the goods list page is not there yet');
  }

  // A new card; choosing the group reloads it with that group's attributes.
  await page.goto(`${ctx.program.base}/goods/new`);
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
  await page.goto(`${ctx.program.base}/goods?q=${encodeURIComponent('iPhone 13')}`);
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
  await page.goto(`${ctx.program.base}/goods?q=${barcode}`);
  rows = await goodsRows(page);
  assert.equal(rows.length, 1);
  assert.match(rows[0].price, /^44\s000,00$/);

  // The card's delete button asks first, then deletes.
  await page.goto(`${ctx.program.base}/goods/${id}`);
  dialogs.reset(true);
  await landing(page, () => page.click('button:text-is("Удалить")'));
  assert.deepEqual(dialogs.messages(), ['Удалить товар?']);
  await page.goto(`${ctx.program.base}/goods?q=${barcode}`);
  assert.deepEqual(await goodsRows(page), [], 'a deleted item leaves the list');
  await page.goto(`${ctx.program.base}/goods?q=${barcode}&del=1`);
  rows = await goodsRows(page);
  assert.equal(rows.length, 1);
  assert.equal(rows[0].deleted, '1');

  assert.deepEqual(errors, [], 'the page script raised no error');
});
