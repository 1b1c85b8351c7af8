// The document page on the real program, as staff use it: a sale made with
// the keyboard alone (search with a typo, pick with the arrows, the add
// dialog, the line's quantity, the whole-sale discount), a supply whose new
// supplier is made from the page and found again by phone, and a buy-in
// whose seller is found by the phone typed into the document's head.
import assert from 'node:assert/strict';
import http from 'node:http';
import { test } from 'node:test';
import { landing, useProgram } from './lib/program.mjs';

const ctx = useProgram({ login: 'admin' });

// A form post with the page's session; the redirects are followed.
async function post(page, path, fields) {
  const res = await page.request.post(ctx.program.base + path, { form: fields });
  assert.ok(res.ok(), `${path}: ${res.status()}`);
  return new URL(res.url());
}

// A new draft of the type, its page path.
async function newDraft(page, type) {
  const res = await page.request.get(`${ctx.program.base}/newdoc/${type}`);
  assert.ok(res.ok(), `new ${type}: ${res.status()}`);
  const path = new URL(res.url()).pathname;
  assert.match(path, /^\/docs\/\d+$/);
  return path;
}

// A goods item made through its card, added at once to the draft the card
// returns to.
async function goodsOnto(page, draft, name, price, purchase) {
  const url = await post(page, '/goods/save', {
    id: '0', name, price, purchase, condition: 'new', category_id: '0', ret: draft,
  });
  assert.equal(url.pathname, draft, `${name} saved and added`);
}

const pressUntil = async (page, key, done, limit = 40) => {
  for (let i = 0; i < limit; i += 1) {
    if (await page.evaluate(done)) return;
    await page.keyboard.press(key);
  }
  assert.fail(`${key} ${limit} times did not get there`);
};

test('a sale made with the keyboard alone', async (t) => {
  const { page, dialogs } = ctx;
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));

  // Stock to sell: a supply of two cables, posted.
  const supply = await newDraft(page, 'supply');
  await goodsOnto(page, supply, 'Кабель Lightning', '500', '200');
  await goodsOnto(page, supply, 'Кабель USB Type-C', '1 999', '900');
  await post(page, '/persons/save', {
    id: '0', kind: 'org', ptype: 'supplier', short_name: 'ООО Склад', full_name: 'ООО «Склад»', ret: supply,
  });
  await page.goto(ctx.program.base + supply);
  for (const field of await page.$$('input[name="line_qty"]')) await field.fill('5');
  dialogs.reset(true);
  await landing(page, () => page.click('button[name="then"][value="post"]'));
  assert.equal(await page.$('button[name="then"][value="post"]'), null, `the supply is posted: ${await page.textContent('.docmsg').catch(() => '')}`);

  // A new sale; the search field has the focus.
  await page.goto(`${ctx.program.base}/newdoc/sale`);
  const sale = new URL(page.url()).pathname;
  assert.match(sale, /^\/docs\/\d+$/);
  assert.equal(await page.evaluate(() => document.activeElement.name), 'q');
  await page.keyboard.type('кабль');  // a letter missing
  let url = await landing(page, () => page.keyboard.press('Enter'));
  assert.equal(url.searchParams.get('q'), 'кабль');
  const found = await page.$$eval('table[data-menu="docgoods"] tbody tr:not(.empty)', (rows) => rows.map((r) => r.dataset.name));
  assert.deepEqual(found, ['Кабель Lightning', 'Кабель USB Type-C']);

  // Out of the field, one row down, Enter: the add dialog asks the quantity.
  await page.keyboard.press('Escape');
  await page.keyboard.press('ArrowDown');
  assert.equal(await page.$eval('table[data-menu="docgoods"] tr.sel', (r) => r.dataset.name), 'Кабель USB Type-C');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.dlg-back:not([hidden]) #addQty');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'addQty');
  await page.keyboard.type('2');
  url = await landing(page, () => page.keyboard.press('Enter'));
  assert.equal(url.pathname, sale);
  assert.equal(url.search, '');
  assert.equal(await page.inputValue('input[name="line_qty"]'), '2');
  assert.equal(await page.inputValue('input[name="line_retail"]'), '1 999,00');

  // The lines: Tab makes them the active list, Enter opens the quantity.
  await page.keyboard.press('Escape');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  assert.equal(await page.evaluate(() => document.activeElement.name), 'line_qty');
  await page.keyboard.type('3');
  url = await landing(page, () => page.keyboard.press('Enter'));
  assert.equal(url.pathname, sale);
  assert.equal(await page.inputValue('input[name="line_qty"]'), '3');
  assert.equal(await page.textContent('.total .sum'), '5 997,00');

  // Tab along the line's fields to the discount button, and 10 %.
  await page.keyboard.press('Escape');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Enter');
  await pressUntil(page, 'Tab', () => document.activeElement.title === 'Скидка на весь документ');
  dialogs.reset('10');
  url = await landing(page, () => page.keyboard.press('Enter'));
  assert.equal(url.pathname, sale);
  assert.match(dialogs.messages()[0], /^Скидка на весь документ, % \(0 — вернуть цены справочника; ваш предел 100 %\)$/);
  assert.equal(await page.inputValue('input[name="line_retail"]'), '1 799,00');
  const discount = await page.$eval('table[data-menu="lines"] tbody tr', (r) => r.cells[5].textContent.trim());
  assert.equal(discount, '600,00');
  assert.equal(await page.textContent('.total .sum'), '5 397,00');
  assert.deepEqual(errors, []);
});

test('a supply whose new supplier is made on the page and found again by phone', async (t) => {
  const { page } = ctx;
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));

  const first = await newDraft(page, 'supply');
  await page.goto(ctx.program.base + first);
  let url = await landing(page, () => page.click('a:text-is("+ новый")'));
  assert.equal(url.pathname, '/persons/new');
  assert.equal(url.searchParams.get('kind'), 'org');
  assert.equal(url.searchParams.get('ret'), first);
  await page.fill('input[name="short_name"]', 'ООО Ромашка');
  await page.fill('input[name="full_name"]', 'ООО «Ромашка»');
  await page.click('input[name="phone"]');
  await page.keyboard.type('89161234567');
  assert.equal(await page.inputValue('input[name="phone"]'), '+7 (916) 123-45-67');
  url = await landing(page, () => page.click('button:text-is("Сохранить")'));
  assert.equal(url.pathname + url.search, first);
  assert.equal(await page.textContent('.party a.person'), 'ООО Ромашка');

  // Once the first supply has goods, a new one starts without a supplier.
  await goodsOnto(page, first, 'Роутер', '2 500', '1 500');
  const second = await newDraft(page, 'supply');
  assert.notEqual(second, first);
  await page.goto(ctx.program.base + second);
  url = await landing(page, () => page.click('a:text-is("Выберите поставщика")'));
  assert.equal(url.pathname, '/persons');
  assert.equal(url.searchParams.get('pick'), second);
  await page.click('form.toolbar input[name="q"]');
  await page.keyboard.type('9161234567');
  url = await landing(page, () => page.keyboard.press('Enter'));
  const names = await page.$$eval('table[data-menu="persons"] tbody tr:not(.empty)', (rows) => rows.map((r) => r.dataset.name));
  assert.deepEqual(names, ['ООО Ромашка']);
  url = await landing(page, () => page.click('table[data-menu="persons"] tbody tr'));
  assert.equal(url.pathname + url.search, second);
  assert.equal(await page.textContent('.party a.person'), 'ООО Ромашка');
  assert.deepEqual(errors, []);
});

test('a buy-in finds its seller by the phone typed into the head', async (t) => {
  const { page } = ctx;
  const first = await newDraft(page, 'purchase');
  await page.goto(ctx.program.base + first);
  const phone = page.locator('input[name="phone"][form="searchForm"]');
  await phone.click();
  await page.keyboard.type('89031112233');
  assert.equal(await phone.inputValue(), '+7 (903) 111-22-33');
  // Nobody has the number yet: a new card opens with it filled in.
  let url = await landing(page, () => page.keyboard.press('Enter'));
  assert.equal(url.pathname, '/persons/new');
  assert.equal(url.searchParams.get('ret'), first);
  assert.equal(await page.inputValue('input[name="phone"]'), '+7 (903) 111-22-33');
  await page.fill('input[name="short_name"]', 'Сидоров');
  await page.fill('input[name="full_name"]', 'Сидоров Пётр Ильич');
  url = await landing(page, () => page.click('button:text-is("Сохранить")'));
  assert.equal(url.pathname, first);
  assert.match(await page.textContent('.passport'), /Продавец:\s*Сидоров Пётр Ильич/);
  assert.match(await page.textContent('.passport'), /нет, обязателен для скупки/);

  // The next buy-in: the same phone sets the seller at once; a surname goes
  // to the list.
  await goodsOnto(page, first, 'Телефон б/у', '5 000', '3 000');
  const second = await newDraft(page, 'purchase');
  await page.goto(ctx.program.base + second);
  await page.fill('input[name="phone"][form="searchForm"]', 'Сидоров');
  url = await landing(page, () => page.press('input[name="phone"][form="searchForm"]', 'Enter'));
  assert.equal(url.pathname, '/persons');
  assert.equal(url.searchParams.get('q'), 'Сидоров');
  await page.goto(ctx.program.base + second);
  await page.click('input[name="phone"][form="searchForm"]');
  await page.keyboard.type('9031112233');
  url = await landing(page, () => page.keyboard.press('Enter'));
  assert.equal(url.pathname + url.search, second);
  assert.equal(await page.textContent('.party a.person'), 'Сидоров');
});

test('the add dialog from the keyboard: "%" answered, then Enter adds the line', async () => {
  const { page, dialogs } = ctx;
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  // A service is offered on a sale without stock.
  await post(page, '/goods/save', {
    id: '0', name: 'Настройка роутера', price: '1 000', purchase: '0', service: '1',
    condition: 'new', category_id: '0',
  });
  const sale = await newDraft(page, 'sale');
  await page.goto(ctx.program.base + sale);
  await page.keyboard.type('роутера');
  await landing(page, () => page.keyboard.press('Enter'));
  await page.keyboard.press('Escape');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.dlg-back:not([hidden]) #addQty');
  await page.keyboard.type('3');
  await pressUntil(page, 'Tab', () => document.activeElement.textContent === '%', 10);
  dialogs.reset('10');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => document.activeElement.id === 'addRetail');
  assert.equal(await page.inputValue('#addRetail'), '900,00');
  const url = await landing(page, () => page.keyboard.press('Enter'));
  assert.equal(url.pathname, sale);
  assert.deepEqual(dialogs.messages(), ['Скидка, %']);
  assert.equal(await page.inputValue('input[name="line_qty"]'), '3');
  assert.equal(await page.inputValue('input[name="line_retail"]'), '900,00');
  assert.equal(await page.textContent('.total .sum'), '2 700,00');
  assert.deepEqual(errors, []);
});

// A page of another site (here another port of this host, as a page of the
// shop's network would be) that hides its Referer and sends the browser to
// a draft's add link: the program refuses it and the draft keeps its lines.
test('a link from another site adds no line, even without a Referer', async () => {
  const { page } = ctx;
  await post(page, '/goods/save', {
    id: '0', name: 'Чехол', price: '300', purchase: '100', service: '1', condition: 'new', category_id: '0',
  });
  const sale = await newDraft(page, 'sale');
  await page.goto(`${ctx.program.base}${sale}?q=${encodeURIComponent('Чехол')}`);
  const target = await page.$eval('table[data-menu="docgoods"] tbody tr', (r) => r.dataset.href);
  assert.match(target, /\?add=\d+$/);
  const lines = async () => {
    await page.goto(ctx.program.base + sale);
    return page.$$eval('table[data-menu="lines"] tbody tr:not(.empty)', (rows) => rows.length);
  };
  assert.equal(await lines(), 0);

  const link = new URL(target, ctx.program.base).href;
  const other = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!DOCTYPE html><a id="go" referrerpolicy="no-referrer" href="${link}">go</a>`);
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  try {
    await page.goto(`http://127.0.0.1:${other.address().port}/`);
    const answer = page.waitForResponse((r) => r.url() === link);
    await page.click('#go');
    const res = await answer;
    assert.equal(res.status(), 403);
    assert.equal(res.request().headers().referer, undefined);
  } finally {
    await new Promise((resolve) => other.close(resolve));
  }
  assert.equal(await lines(), 0);
});
