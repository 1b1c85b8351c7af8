// The page script on the real program: sign in through the sign-in page,
// open a list page, move the selection by keyboard and open the row menu.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { openBrowser, menuEntries } from './lib/harness.mjs';
import { MENUS } from './lib/menus.mjs';
import { hasSignInPage, signIn, startProgram } from './lib/program.mjs';

// List pages to try, in order; the first one that has a list with rows is
// used. ZZ_LIST_PAGE points the scenario at one page.
const LIST_PAGES = process.env.ZZ_LIST_PAGE
  ? [process.env.ZZ_LIST_PAGE]
  : ['/refs/units', '/refs/warranties', '/goods', '/categories', '/persons?kind=self', '/journal'];

let program;
let base;
let b;
let notReady = '';

before(async () => {
  try {
    program = await startProgram();
  } catch (e) {
    notReady = String(e.message || e);
    return;
  }
  base = program.base;
  if (!(await hasSignInPage(base))) {
    notReady = 'the program has no sign-in page yet';
    return;
  }
  b = await openBrowser();
});

after(async () => {
  await b?.close();
  await program?.close();
});

// The first list page that shows a list with a menu and at least one row.
async function findListPage(page) {
  for (const p of LIST_PAGES) {
    const res = await page.goto(base + p);
    if (!res || res.status() !== 200) continue;
    const kind = await page.evaluate(() => {
      for (const t of document.querySelectorAll('table[data-menu]')) {
        const rows = Array.from(t.tBodies).flatMap((body) => Array.from(body.rows)).filter((r) => !r.classList.contains('empty'));
        if (rows.length && t.dataset.menu !== 'none') return t.dataset.menu;
      }
      return '';
    });
    if (kind) return { path: p, kind };
  }
  return null;
}

test('sign in, select a row with the keyboard and open its menu', async (t) => {
  if (notReady) return t.skip(notReady);
  const { page } = b;
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));

  await signIn(page, base, 'admin', 'admin');

  const found = await findListPage(page);
  if (!found) return t.skip(`none of ${LIST_PAGES.join(', ')} shows a list with rows yet`);
  t.diagnostic(`list page ${found.path} (${found.kind})`);
  const list = `table[data-menu="${found.kind}"]`;

  await page.keyboard.press('Home');
  const first = await page.$eval(`${list} tbody tr.sel`, (r) => r.dataset.id);
  const ids = await page.$$eval(`${list} tbody tr:not(.empty)`, (rows) => rows.map((r) => r.dataset.id));
  assert.equal(first, ids[0], `${found.path}: Home selects the first row`);
  await page.keyboard.press('End');
  assert.equal(await page.$eval(`${list} tbody tr.sel`, (r) => r.dataset.id), ids[ids.length - 1], `${found.path}: End selects the last row`);

  await page.keyboard.press('Shift+F10');
  await page.waitForSelector('body > .ctxmenu');
  const labels = (entries) => entries.map((e) => (e === '—' ? e : e.label.replace(/^(Отменить|Установить) по умолчанию$/, '… по умолчанию')));
  assert.deepEqual(labels(await menuEntries(page)), labels(MENUS[found.kind]), `${found.path}: the ${found.kind} menu`);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('.ctxmenu').count(), 0);
  assert.deepEqual(errors, [], 'the page script raised no error');
});
