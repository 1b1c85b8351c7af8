// The pages on the common laptop screen of 1366 × 768: the document's foot
// keeps its post button beside the total, the add dialog writes its
// figures as every other figure of the pages ("6 282,00"), and the column
// labels are spelt right.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { landing, useProgram } from './lib/program.mjs';

const ctx = useProgram({ login: 'admin' });
const SCREEN = { width: 1366, height: 768 };

async function post(page, path, fields) {
  const res = await ctx.page.request.post(ctx.program.base + path, { form: fields });
  assert.ok(res.ok(), `${path}: ${res.status()}`);
  return new URL(res.url());
}

async function newDraft(type) {
  const res = await ctx.page.request.get(`${ctx.program.base}/newdoc/${type}`);
  assert.ok(res.ok(), `new ${type}: ${res.status()}`);
  return new URL(res.url()).pathname;
}

async function goodsOnto(draft, name, price, purchase) {
  const url = await post(ctx.page, '/goods/save', {
    id: '0', name, price, purchase, condition: 'new', category_id: '0', ret: draft,
  });
  assert.equal(url.pathname, draft, `${name} saved and added`);
}

// Where the foot's controls stand: the post button, the total, and the top
// of the foot's first row.
const footOf = (page) => page.evaluate(() => {
  const box = (el) => {
    const r = el.getBoundingClientRect();
    return { top: Math.round(r.top), bottom: Math.round(r.bottom), left: Math.round(r.left), right: Math.round(r.right) };
  };
  const controls = [...document.querySelectorAll('.docfoot .footrow *')]
    .filter((el) => el.matches('select, input, button, a.btn') && el.getClientRects().length > 0);
  return {
    post: box(document.querySelector('.docfoot button.accept')),
    total: box(document.querySelector('.docfoot .total')),
    first: Math.min(...controls.map((el) => el.getBoundingClientRect().top)),
    width: document.documentElement.clientWidth,
  };
});

test('the post button stays beside the total at the end of the foot', async () => {
  const { page } = ctx;
  await page.setViewportSize(SCREEN);
  const cases = [
    { type: 'sale', label: 'Продать', goods: [['Смартфон Samsung Galaxy A54 8/256 ГБ', '34 900', '20 000'], ['Чехол-книжка', '1 500', '300']] },
    // A supply shows the purchase sum too: the longest foot there is.
    { type: 'supply', label: 'Принять', goods: [['Ноутбук Lenovo IdeaPad 5 Pro', '134 900 000', '112 345 678,90'], ['Монитор 27"', '34 900 000', '12 345 678,90']] },
  ];
  for (const c of cases) {
    const draft = await newDraft(c.type);
    for (const [name, price, purchase] of c.goods) await goodsOnto(draft, name, price, purchase);
    await page.goto(ctx.program.base + draft);
    assert.equal((await page.textContent('.docfoot button.accept')).trim(), c.label);
    const f = await footOf(page);
    assert.ok(f.post.right <= f.width, `${c.type}: the button ends at ${f.post.right} within ${f.width}`);
    assert.ok(f.post.top < f.total.bottom && f.total.top < f.post.bottom,
      `${c.type}: the button (${f.post.top}–${f.post.bottom}) on the total's row (${f.total.top}–${f.total.bottom})`);
    assert.ok(f.post.left > f.total.right, `${c.type}: the button after the total`);
    if (c.type === 'sale') {
      assert.ok(f.post.top - f.first < 8, `${c.type}: the button on the foot's one row (${f.post.top} against ${f.first})`);
    }
  }
});

test('the add dialog writes its price and sum with the thousands set apart', async () => {
  const { page, dialogs } = ctx;
  await page.setViewportSize(SCREEN);
  // A supply lists goods without stock too; the line was only the way to
  // make the goods item, the dialog opens on the catalogue's row.
  const supply = await newDraft('supply');
  await goodsOnto(supply, 'Наушники Sony WH-1000XM4', '3 490', '2 000');
  await page.goto(`${ctx.program.base}${supply}?q=${encodeURIComponent('Наушники Sony')}`);
  await page.click('table[data-menu="docgoods"] tbody tr[data-id] td');
  await page.keyboard.press('Enter');
  await page.waitForSelector('.dlg-back:not([hidden]) #addQty');
  assert.equal(await page.inputValue('#addRetail'), '3 490,00');
  assert.equal(await page.inputValue('#addSum'), '3 490,00');
  await page.fill('#addQty', '1,8');
  assert.equal(await page.inputValue('#addSum'), '6 282,00');
  dialogs.reset('10');
  await page.click('.dlg-f button:text-is("%")');
  assert.equal(await page.inputValue('#addRetail'), '3 141,00');
  assert.equal(await page.inputValue('#addSum'), '5 653,80');
  // What is sent is the number alone.
  const asked = page.waitForRequest((r) => new URL(r.url()).searchParams.has('add'));
  await landing(page, () => page.click('.dlg-f button:text-is("OK")'));
  const sent = new URL((await asked).url());
  assert.equal(sent.pathname, supply);
  assert.equal(sent.searchParams.get('qty'), '1,8');
  assert.equal(sent.searchParams.get('retail'), '3141,00');
});

test('the column labels are spelt right', async () => {
  const { page } = ctx;
  await page.setViewportSize(SCREEN);
  const pages = [
    { path: '/persons', label: 'Сокращённое наименование' },
    { path: '/reports/minost?run=1&min=100', label: 'Розничная сумма' },
  ];
  for (const p of pages) {
    await page.goto(ctx.program.base + p.path);
    const heads = await page.$$eval('table thead th', (ths) => ths.map((th) => th.textContent.trim()));
    assert.ok(heads.includes(p.label), `${p.path}: ${heads.join(' | ')}`);
    const text = await page.textContent('body');
    assert.doesNotMatch(text, /Сокращенноё|Розниная/, p.path);
  }
});
