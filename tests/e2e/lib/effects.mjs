// What each list action does to the fixture page lists.html, acted on the
// first row of the list of its kind; shared by the key and the menu tests.
import assert from 'node:assert/strict';
import { pause, scaled } from './harness.mjs';

export const LISTS_PAGE = '/fixtures/lists.html';
const HERE = encodeURIComponent(LISTS_PAGE);

const goodsEffects = (ret, cat) => ({
  gnew: { nav: '/goods/new?' + (cat ? `cat=${cat}&` : '') + `ret=${ret}` },
  gservice: { nav: '/goods/new?service=1' + (cat ? `&cat=${cat}` : '') + `&ret=${ret}` },
  gdup: { nav: `/goods/new?from=5&ret=${ret}` },
  gedit: { nav: `/goods/5?ret=${ret}` },
  gdel: { notice: 'Позиция "Кабель USB" есть на остатках. Удаление запрещено!' },
  rsales: { nav: `/goods/5/history?kind=sale&ret=${HERE}` },
  rreserve: { nav: `/goods/5/history?kind=reserve&ret=${HERE}` },
  rmove: { nav: '/reports/movement?goods=5' },
  ghist: { nav: `/goods/5/history?kind=prices&ret=${HERE}` },
  reload: { reload: true },
  print: { printed: 1 },
  search: { focus: '#q' },
});

export const EFFECTS = {
  journal: {
    open: { nav: '/docs/11' },
    docdel: { ask: ['Отменить проведённый документ №15? Остатки откатятся.'], post: '/docs/11/cancel', fields: { ret: '/journal' } },
    reload: { reload: true },
    print: { printed: 1 },
    newsale: { nav: '/newdoc/sale' },
    search: { focus: '#q' },
  },
  docgoods: {
    open: { addDialog: 'Кабель USB' },
    ...goodsEffects('%2Fdocs%2F7', ''),
    remember: { stored: ['zazaviruvuz.row.docgoods:' + LISTS_PAGE, '5'] },
    docpost: { none: true },
  },
  goods: {
    open: { nav: '/goods/5' },
    ...goodsEffects('%2Fgoods%3Fcat%3D3', '3'),
    remember: { stored: ['zazaviruvuz.row.goods:' + LISTS_PAGE, '5'] },
  },
  lines: {
    linefix: { focus: '#lines tbody tr:nth-child(1) [name="line_qty"]' },
    linedel: { post: '/docs/7/line/101/delete', fields: {} },
    gnew: { nav: '/goods/new?ret=%2Fdocs%2F7' },
    gedit: { nav: '/goods/5?ret=%2Fdocs%2F7' },
    gdup: { nav: '/goods/new?from=5&ret=%2Fdocs%2F7' },
    ghist: { nav: `/goods/5/history?kind=prices&ret=${HERE}` },
    reload: { reload: true },
    docpost: { none: true },
    print: { printed: 1 },
    search: { focus: '#q' },
  },
  simple: {
    sedit: { focus: '#simple tbody tr:nth-child(1) [name="name"]' },
    snew: { focus: '#simpleNew' },
    sdel: { ask: ['Нельзя удалить: используется в товарах (3)'], none: true },
    sdefault: { post: '/refs/units/default', fields: { id: '0' } },
    reload: { reload: true },
  },
  persons: {
    open: { nav: '/persons?kind=org&sel=21' },
    pnew: { nav: '/persons/new?kind=org&ret=%2Fdocs%2F7' },
    pdel: { ask: ['Удалить контрагента «ООО Ромашка»?'], post: '/persons/21/delete', fields: { kind: 'org' } },
    psales: { nav: '/journal?type=sale&person=21' },
    pdefault: { post: '/persons/21/default', fields: { kind: 'org', off: '1' } },
    reload: { reload: true },
    search: { focus: '#q' },
  },
  labels: {
    lcheck: { picked: ['5', '6'] },
    lqty: { answers: ['3'], ask: ['Количество ценников для «Кабель USB»:'], picked: ['5', '6'], value: ['[name="n_5"]', '3'] },
    lremove: { picked: ['6'] },
    lclear: { picked: [] },
    reload: { reload: true },
    search: { focus: '#q' },
  },
  cats: {
    open: { nav: '/categories/3' },
    cnew: { nav: '/categories/new?parent=3' },
    cdel: {
      ask: ['Удалить группу «Кабели»? Товары останутся без группы, подгруппы поднимутся на уровень выше.'],
      post: '/categories/save',
      fields: { id: '3', name: 'Кабели', parent_id: '1', delete: '1' },
    },
    reload: { reload: true },
  },
  invlines: {
    invfix: { inv: 'fix:5' },
    invdel: { inv: 'del:5' },
    invcard: { nav: '/goods/5' },
    reload: { reload: true },
    docpost: { none: true },
  },
  none: { reload: { reload: true } },
};

const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: scaled(10000) });

// The next load of a page in the tab, taken before an action that may
// reload the page. Other navigations are answered with 204 and load nothing.
export function nextLoad(page) {
  return page.waitForEvent('load', { timeout: scaled(10000) }).catch(() => null);
}

// Opens a fixture page, or keeps the one open when the last effect left it
// as it was: navigations are answered with 204, so a page that only loaded
// or posted something is still the page as served.
export async function openFixture(t, path) {
  if (!t.pristine || t.page.url() !== t.server.url(path)) await t.page.goto(t.server.url(path));
  t.pristine = false;
}

// Checks that the page did what the effect says, and nothing else that the
// fixture server can see. `loaded` is nextLoad() taken before the action
// when the effect may be a reload.
export async function expectEffect(t, effect, loaded) {
  const { page, server, dialogs } = t;
  if (effect.nav || effect.post || effect.reload) {
    const r = await server.next();
    if (effect.reload && loaded) await loaded;
    assert.ok(r, 'no request was made');
    if (effect.nav) assert.deepEqual({ method: r.method, path: r.path }, { method: 'GET', path: effect.nav });
    if (effect.post) assert.deepEqual(r, { method: 'POST', path: effect.post, form: effect.fields });
    if (effect.reload) assert.deepEqual({ method: r.method, path: r.path }, { method: 'GET', path: LISTS_PAGE });
    // Let the navigation settle before the next test navigates: a fixture
    // page loads, anything else is answered 204 and leaves the page as it
    // was. A navigation still in flight can otherwise land on the next
    // test's page.
    if (loaded && r.path.startsWith('/fixtures/')) await loaded;
    else await pause(scaled(100));
  }
  if (effect.addDialog) {
    await page.waitForSelector('.dlg-back .dlg');
    assert.equal(await page.textContent('.dlg .dlg-name'), effect.addDialog);
  }
  if (effect.notice) {
    await page.waitForSelector('.toast');
    assert.equal(await page.textContent('.toast'), effect.notice);
  }
  if (effect.focus) await until(page, (sel) => document.activeElement === document.querySelector(sel), effect.focus);
  if (effect.printed) await until(page, (n) => window.__printed === n, effect.printed);
  if (effect.stored) await until(page, ([k, v]) => localStorage.getItem(k) === v, effect.stored);
  if (effect.inv) await until(page, (v) => window.__inv === v, effect.inv);
  if (effect.value) await until(page, ([sel, v]) => document.querySelector(sel).value === v, effect.value);
  if (effect.picked) {
    await until(page, (want) => {
      const rows = Array.from(document.querySelectorAll('#labels tbody tr'));
      const ok = rows.every((r) => r.classList.contains('picked') === r.querySelector('input[type=checkbox]').checked);
      return ok && JSON.stringify(rows.filter((r) => r.classList.contains('picked')).map((r) => r.dataset.id)) === JSON.stringify(want);
    }, effect.picked);
  }
  if (!(effect.nav || effect.post || effect.reload)) {
    await pause(scaled(150));
    assert.deepEqual(server.requests, [], 'nothing should have been loaded or posted');
  }
  assert.deepEqual(dialogs.messages(), effect.ask || []);
  const keys = Object.keys(effect).filter((k) => effect[k] !== undefined);
  t.pristine = keys.every((k) => ['nav', 'post', 'fields', 'ask', 'answers', 'none', 'reload'].includes(k));
}
