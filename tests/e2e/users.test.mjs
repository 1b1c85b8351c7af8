// Users and roles on the real program: the administrator makes a role with
// two rights and a user holding it through the pages, then that user signs
// in and sees the entries of those rights only.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { landing, signIn, useProgram } from './lib/program.mjs';

const ctx = useProgram();

const texts = (page, selector) => page.$$eval(selector, (els) => els.map((e) => e.textContent.trim()));

test('a role and a user made by the administrator limit what the user sees', async (t) => {
  const { page } = ctx;
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await signIn(page, ctx.program.base);

  // The role: two rights and a discount limit.
  await page.goto(`${ctx.program.base}/users`);
  let url = await landing(page, () => page.click('a:text-is("Новая роль")'));
  assert.equal(url.pathname, '/roles/new');
  await page.fill('input[name="name"]', 'Кассиры');
  await page.fill('input[name="max_discount"]', '5');
  await page.check('input[name="perm"][value="sale"]');
  await page.check('input[name="perm"][value="labels"]');
  url = await landing(page, () => page.click('button:text-is("Сохранить")'));
  assert.equal(url.pathname, '/users');
  const roleRow = page.locator('table.roles tr', { hasText: 'Кассиры' });
  assert.deepEqual(await roleRow.locator('td').allTextContents(), ['Кассиры', '2', '5%', '0']);

  // The user, typed with capitals and spaces around the login.
  url = await landing(page, () => page.click('a:text-is("Добавить пользователя")'));
  assert.equal(url.pathname, '/users/new');
  await page.fill('input[name="login"]', '  Kassa ');
  await page.fill('input[name="name"]', 'Анна');
  await page.fill('input[name="password"]', 'касса-1');
  await page.selectOption('select[name="role_id"]', { label: 'Кассиры' });
  url = await landing(page, () => page.click('button:text-is("Сохранить")'));
  assert.equal(url.pathname, '/users');
  const userRow = page.locator('table.users tr', { hasText: 'kassa' });
  assert.deepEqual((await userRow.locator('td').allTextContents()).slice(1), ['kassa', 'Анна', 'Кассиры', '✓']);
  assert.deepEqual(await roleRow.locator('td').allTextContents(), ['Кассиры', '2', '5%', '1']);

  // The user's row opens the card.
  url = await landing(page, () => userRow.locator('td').nth(2).click());
  assert.match(url.pathname, /^\/users\/\d+$/);
  assert.equal(await page.inputValue('input[name="login"]'), 'kassa');

  await landing(page, () => page.click('button:text-is("выйти")'));
  await signIn(page, ctx.program.base, 'kassa', 'касса-1');
  await page.goto(`${ctx.program.base}/`);
  assert.deepEqual(await texts(page, '.page .toolbar a.btn'), ['Продажа', 'Ценники']);
  assert.equal(await page.locator('text=База пока пустая').count(), 0);
  const side = await page.$$eval('nav.side a[title]', (els) => els.map((e) => e.title));
  assert.ok(side.includes('Продажа'), side.join(', '));
  for (const hidden of ['Касса', 'Возврат от покупателя', 'Поступление от поставщика', 'Скупка у физлица']) {
    assert.ok(!side.includes(hidden), `${hidden} in ${side.join(', ')}`);
  }

  // The administrator's pages are closed, and their side panel shows none of their entries.
  for (const path of ['/users', '/settings', '/equipment']) {
    const res = await page.goto(`${ctx.program.base}${path}`);
    assert.equal(res.status(), 403, path);
    assert.equal(await page.textContent('h1'), 'Нет прав');
    assert.deepEqual(await page.$$eval('nav.side a[title]', (els) => els.map((e) => e.title)), [], path);
  }
  assert.deepEqual(errors, []);
});
