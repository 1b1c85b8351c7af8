// Context menus: the entries of each kind, what each entry does, where the
// menu opens, submenus, the keys inside a menu, and which right clicks keep
// the browser's own menu.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openBrowser, startFixtureServer, menuEntries, pause, scaled } from './lib/harness.mjs';
import { EFFECTS, LISTS_PAGE, expectEffect, nextLoad, openFixture } from './lib/effects.mjs';
import { MENUS } from './lib/menus.mjs';

const GOODS_ACTIONS = [
  [['Новый'], 'gnew'], [['Услуга'], 'gservice'], [['Дубликат'], 'gdup'], [['Изменить'], 'gedit'],
  [['Удалить /Восст.'], 'gdel'], [['Отчёт', 'Отчёт продаж'], 'rsales'], [['Отчёт', 'Отчет о резерве товара'], 'rreserve'],
  [['Отчёт', 'Отчёт движения товара'], 'rmove'], [['История цен'], 'ghist'], [['Запомнить'], 'remember'], [['Обновить'], 'reload'],
];

// Every entry and the action it runs (the effects are in lib/effects.mjs).
const ACTIONS = {
  journal: [[['Просмотр'], 'open'], [['Удалить'], 'docdel'], [['Обновить'], 'reload']],
  docgoods: [[['Добавить в документ'], 'open'], ...GOODS_ACTIONS],
  goods: GOODS_ACTIONS,
  lines: [[['Исправить'], 'linefix'], [['Убрать'], 'linedel']],
  simple: [[['Новый'], 'snew'], [['Изменить'], 'sedit'], [['Удалить'], 'sdel'], [['Отменить по умолчанию'], 'sdefault']],
  persons: [[['Новый'], 'pnew'], [['Удалить'], 'pdel'], [['Отчёт', 'Отчёт продаж'], 'psales'], [['Отменить по умолчанию'], 'pdefault']],
  labels: [
    [['Внести в список'], 'lcheck'], [['Изменить количество'], 'lqty'], [['Убрать из списка'], 'lremove'],
    [['Очистить все'], 'lclear'], [['Обновить'], 'reload'],
  ],
  cats: [[['Открыть'], 'open'], [['Новая группа'], 'cnew'], [['Изменить'], 'open'], [['Удалить'], 'cdel'], [['Обновить'], 'reload']],
  invlines: [
    [['Исправить количество'], 'invfix'], [['Убрать из пересчёта'], 'invdel'], [['Карточка товара'], 'invcard'], [['Обновить'], 'reload'],
  ],
};

// Entries on other rows, where the row's own data changes the outcome.
const OTHER_ROWS = [
  { kind: 'journal', row: 2, path: ['Удалить'], effect: { ask: ['Удалить документ №16?'], post: '/docs/12/cancel', fields: { ret: '/journal' } } },
  { kind: 'journal', row: 2, path: ['Удалить'], answers: [false], effect: { ask: ['Удалить документ №16?'] } },
  { kind: 'goods', row: 2, path: ['Удалить /Восст.'], effect: { ask: ['Удалить товар «Чехол»?'], post: '/goods/6/toggle', fields: { ret: LISTS_PAGE } } },
  // A deleted item is offered back whatever its stock.
  { kind: 'goods', row: 3, path: ['Удалить /Восст.'], effect: { ask: ['Восстановить товар «Старый телефон»?'], post: '/goods/7/toggle', fields: { ret: LISTS_PAGE } } },
  { kind: 'goods', row: 2, path: ['Удалить /Восст.'], answers: [false], effect: { ask: ['Удалить товар «Чехол»?'] } },
  { kind: 'lines', row: 2, path: ['Исправить'], effect: { focus: '#lines tbody tr:nth-child(2) [name="line_qty"]' } },
  { kind: 'simple', row: 2, path: ['Удалить'], effect: { ask: ['Удалить «кг»?'], post: '/refs/units/save', fields: { id: '2', delete: '1' } } },
  { kind: 'simple', row: 2, path: ['Установить по умолчанию'], effect: { post: '/refs/units/default', fields: { id: '2' } } },
  { kind: 'persons', row: 2, path: ['Установить по умолчанию'], effect: { post: '/persons/22/default', fields: { kind: 'org', off: '' } } },
  { kind: 'labels', row: 1, path: ['Изменить количество'], answers: ['0'], effect: { ask: ['Количество ценников для «Кабель USB»:'], picked: ['6'], value: ['[name="n_5"]', '1'] } },
  { kind: 'labels', row: 1, path: ['Изменить количество'], answers: ['2,5'], effect: { ask: ['Количество ценников для «Кабель USB»:'], picked: ['6'], value: ['[name="n_5"]', '1'] } },
  { kind: 'labels', row: 2, path: ['Убрать из списка'], effect: { picked: [] } },
  // A row without a name or parent still posts both fields.
  {
    kind: 'cats', row: 2, path: ['Удалить'],
    effect: {
      ask: ['Удалить группу «»? Товары останутся без группы, подгруппы поднимутся на уровень выше.'],
      post: '/categories/save', fields: { id: '4', name: '-', parent_id: '0', delete: '1' },
    },
  },
  { kind: 'cats', row: 2, path: ['Новая группа'], effect: { nav: '/categories/new?parent=4' } },
];

let b;
let server;
const t = {};

before(async () => {
  server = await startFixtureServer();
  b = await openBrowser();
  Object.assign(t, { page: b.page, server, dialogs: b.dialogs });
});
after(async () => {
  await b?.close();
  await server?.close();
});

async function rightClick(kind, row) {
  await openFixture(t, LISTS_PAGE);
  await t.page.click(`#${kind} tbody tr:nth-child(${row}) td.c`, { button: 'right' });
  server.clear();
}

// Hovers each entry of the path in turn and clicks the last.
async function choose(path) {
  let menu = t.page.locator('body > .ctxmenu');
  for (let i = 0; i < path.length; i++) {
    const item = menu.locator(':scope > .item').filter({ has: t.page.locator(':scope > .lbl', { hasText: new RegExp(`^${path[i]}$`) }) });
    assert.equal(await item.count(), 1, `one entry "${path[i]}"`);
    if (i === path.length - 1) {
      await item.click();
    } else {
      await item.hover();
      menu = item.locator(':scope > .ctxmenu.sub');
      await menu.waitFor({ state: 'visible' });
    }
  }
}

describe('entries by kind', () => {
  for (const [kind, entries] of Object.entries(MENUS)) {
    test(kind, async () => {
      await rightClick(kind, 1);
      assert.deepEqual(await menuEntries(t.page), entries);
    });
  }

  test('the goods report submenu', async () => {
    await rightClick('goods', 1);
    await t.page.hover('body > .ctxmenu > .item:has(> .ctxmenu.sub)');
    assert.deepEqual(await menuEntries(t.page, 'body > .ctxmenu .ctxmenu.sub'),
      [{ label: 'Отчёт продаж' }, { label: 'Отчет о резерве товара' }, { label: 'Отчёт движения товара' }]);
  });

  test('the counterparty report submenu', async () => {
    await rightClick('persons', 1);
    await t.page.hover('body > .ctxmenu > .item:has(> .ctxmenu.sub)');
    assert.deepEqual(await menuEntries(t.page, 'body > .ctxmenu .ctxmenu.sub'), [{ label: 'Отчёт продаж' }]);
  });

  const byRow = [
    { kind: 'simple', row: 2, at: 4, label: 'Установить по умолчанию' },
    { kind: 'persons', row: 2, at: 5, label: 'Установить по умолчанию' },
  ];
  for (const { kind, row, at, label } of byRow) {
    test(`${kind}: a row that is not the default offers "${label}"`, async () => {
      await rightClick(kind, row);
      assert.equal((await menuEntries(t.page))[at].label, label);
    });
  }

  test('labels: the default entry is ticked on a ticked row', async () => {
    await rightClick('labels', 2);
    assert.deepEqual((await menuEntries(t.page))[0], { label: 'Внести в список', def: true, tick: true });
  });

  test('a list of kind "none" opens no menu', async () => {
    await rightClick('none', 1);
    assert.equal(await t.page.locator('.ctxmenu').count(), 0);
  });
});

describe('each entry runs its action on the row the menu was opened for', () => {
  for (const [kind, actions] of Object.entries(ACTIONS)) {
    for (const [path, act] of actions) {
      test(`${kind}: ${path.join(' → ')}`, async () => {
        const effect = EFFECTS[kind][act];
        await rightClick(kind, 1);
        t.dialogs.reset(...(effect.answers || [true]));
        const loaded = nextLoad(t.page);
        await choose(path);
        assert.equal(await t.page.locator('.ctxmenu').count(), 0, 'the menu closes');
        await expectEffect(t, effect, loaded);
      });
    }
  }
  for (const { kind, row, path, answers, effect } of OTHER_ROWS) {
    test(`${kind} row ${row}: ${path.join(' → ')}${answers ? ' answered ' + JSON.stringify(answers) : ''}`, async () => {
      await rightClick(kind, row);
      t.dialogs.reset(...(answers || [true]));
      const loaded = nextLoad(t.page);
      await choose(path);
      await expectEffect(t, effect, loaded);
    });
  }

  test('the stock notice of gdel shows for 4 seconds', async () => {
    await t.page.clock.install();
    await rightClick('goods', 1);
    // An installed clock still runs in real time: paused, a loaded machine's
    // slow steps cannot eat into the notice's 4 seconds.
    await t.page.clock.pauseAt(await t.page.evaluate(() => Date.now() + 1000));
    await choose(['Удалить /Восст.']);
    await t.page.locator('.toast').waitFor();
    await t.page.clock.runFor(3900);
    assert.equal(await t.page.locator('.toast').count(), 1);
    await t.page.clock.runFor(200);
    assert.equal(await t.page.locator('.toast').count(), 0);
  });
});

describe('opening, placing and closing', () => {
  test('a right click selects the row under the pointer', async () => {
    await rightClick('journal', 2);
    assert.deepEqual(await t.page.$$eval('#journal tr.sel', (r) => r.map((x) => x.dataset.id)), ['12']);
    const at = await t.page.evaluate(() => {
      const m = document.querySelector('body > .ctxmenu').getBoundingClientRect();
      return { x: m.left, y: m.top };
    });
    const cell = await t.page.locator('#journal tbody tr:nth-child(2) td.c').boundingBox();
    assert.ok(Math.abs(at.x - (cell.x + cell.width / 2)) <= 1 && Math.abs(at.y - (cell.y + cell.height / 2)) <= 1,
      `menu at ${JSON.stringify(at)}, pointer at the middle of ${JSON.stringify(cell)}`);
  });

  test('a menu that would overflow the window is moved left and up, not beyond the edge', async () => {
    await t.page.setViewportSize({ width: 700, height: 400 });
    try {
      await t.page.goto(server.url('/fixtures/scroll.html'));
      const box = await t.page.locator('#big tbody tr:nth-child(9) td:nth-child(3)').boundingBox();
      const x = 590;
      const y = box.y + 10;
      await t.page.mouse.click(x, y, { button: 'right' });
      const m = await t.page.evaluate(() => {
        const r = document.querySelector('body > .ctxmenu').getBoundingClientRect();
        return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, w: r.width, h: r.height };
      });
      assert.ok(m.right <= 700 && m.bottom <= 400 && m.left >= 0 && m.top >= 0, JSON.stringify(m));
      if (x + m.w > 700) assert.equal(Math.round(m.left), Math.round(x - m.w));
      if (y + m.h > 400) assert.equal(Math.round(m.top), Math.max(0, Math.round(y - m.h)));
      assert.ok(x + m.w > 700 || y + m.h > 400, 'the fixture should make the menu overflow');
    } finally {
      await t.page.setViewportSize({ width: 1200, height: 800 });
    }
  });

  test('a submenu that would overflow the right edge opens on the left of its entry', async () => {
    await t.page.setViewportSize({ width: 700, height: 600 });
    try {
      await t.page.goto(server.url('/fixtures/scroll.html'));
      await t.page.mouse.click(420, 60, { button: 'right' });
      const entry = t.page.locator('body > .ctxmenu > .item:has(> .ctxmenu.sub)');
      await entry.hover();
      const [e, s] = [await entry.boundingBox(), await t.page.locator('body > .ctxmenu .ctxmenu.sub').boundingBox()];
      assert.ok(e.x + e.width + s.width > 700, 'the fixture should make the submenu overflow');
      assert.ok(Math.abs(s.x + s.width - e.x) < 1, `submenu ${JSON.stringify(s)} left of entry ${JSON.stringify(e)}`);
    } finally {
      await t.page.setViewportSize({ width: 1200, height: 800 });
    }
  });

  test('a submenu opens beside its entry on hover and closes when the pointer leaves', async () => {
    await rightClick('goods', 1);
    const sub = t.page.locator('body > .ctxmenu .ctxmenu.sub');
    assert.equal(await sub.isVisible(), false);
    const entry = t.page.locator('body > .ctxmenu > .item:has(> .ctxmenu.sub)');
    await entry.hover();
    assert.equal(await sub.isVisible(), true);
    const [e, s] = [await entry.boundingBox(), await sub.boundingBox()];
    assert.ok(Math.abs(s.x - (e.x + e.width)) < 1 || Math.abs(s.x + s.width - e.x) < 1, 'beside the entry');
    await t.page.hover('body > .ctxmenu > .item:last-child');
    assert.equal(await sub.isVisible(), false);
  });

  test('a mouse press outside the menu closes it', async () => {
    await rightClick('goods', 1);
    await t.page.mouse.click(1100, 10);
    assert.equal(await t.page.locator('.ctxmenu').count(), 0);
  });

  test('a right click on the header opens the menu for the selected row', async () => {
    await t.page.goto(server.url(LISTS_PAGE));
    await t.page.click('#cats tbody tr:nth-child(2) td.c');
    await t.page.click('#cats thead th:nth-child(2)', { button: 'right' });
    server.clear();
    const loaded = nextLoad(t.page);
    await choose(['Открыть']);
    await expectEffect(t, { nav: '/categories/4' }, loaded);
  });
});

describe('keys inside an open menu', () => {
  const cases = [
    // Down from nothing highlights the first entry; Up from nothing the last.
    { keys: ['ArrowDown', 'Enter'], effect: { nav: '/categories/3' } },
    { keys: ['ArrowUp', 'Enter'], effect: { reload: true } },
    { keys: ['ArrowDown', 'ArrowDown', 'Enter'], effect: { nav: '/categories/new?parent=3' } },
    { keys: ['ArrowUp', 'ArrowUp', 'ArrowUp', 'ArrowUp', 'ArrowUp', 'ArrowUp', 'Enter'], effect: { reload: true } },
    { keys: ['Escape', 'Enter'], effect: { nav: '/categories/3' } },
  ];
  for (const { keys, effect } of cases) {
    test(`cats: ${keys.join(', ')}`, async () => {
      await t.page.goto(server.url(LISTS_PAGE));
      await t.page.click('#cats tbody tr:nth-child(1) td.c');
      await t.page.mouse.move(1190, 5); // a pointer over the menu would highlight an entry
      await t.page.keyboard.press('Shift+F10');
      server.clear();
      t.dialogs.reset();
      const loaded = nextLoad(t.page);
      for (const key of keys) await t.page.keyboard.press(key);
      await expectEffect(t, effect, loaded);
    });
  }

  test('Escape closes the menu', async () => {
    await rightClick('cats', 1);
    await t.page.keyboard.press('Escape');
    assert.equal(await t.page.locator('.ctxmenu').count(), 0);
  });

  const subCases = [
    // "Отчёт" is the 6th top-level entry of the goods menu.
    { keys: ['Enter', 'Enter'], effect: { nav: '/goods/5/history?kind=sale&ret=%2Ffixtures%2Flists.html' } },
    { keys: ['ArrowRight', 'ArrowDown', 'ArrowDown', 'Enter'], effect: { nav: '/reports/movement?goods=5' } },
    { keys: ['ArrowRight', 'ArrowUp', 'Enter'], effect: { nav: '/reports/movement?goods=5' } },
    // Arrow Left goes back to the top level: the next entry is "История цен".
    { keys: ['ArrowRight', 'ArrowLeft', 'ArrowDown', 'Enter'], effect: { nav: '/goods/5/history?kind=prices&ret=%2Ffixtures%2Flists.html' } },
  ];
  for (const { keys, effect } of subCases) {
    test(`goods submenu: ${keys.join(', ')}`, async () => {
      await t.page.goto(server.url(LISTS_PAGE));
      await t.page.click('#goods tbody tr:nth-child(1) td.c');
      await t.page.mouse.move(1190, 5);
      await t.page.keyboard.press('Shift+F10');
      for (let i = 0; i < 6; i++) await t.page.keyboard.press('ArrowDown');
      if (keys[0] === 'Enter') {
        await t.page.keyboard.press('Enter');
        assert.equal(await t.page.locator('body > .ctxmenu .ctxmenu.sub').isVisible(), true);
        assert.equal(await t.page.locator('.ctxmenu.sub > .item.hot .lbl').textContent(), 'Отчёт продаж');
      }
      server.clear();
      const loaded = nextLoad(t.page);
      for (const key of keys[0] === 'Enter' ? keys.slice(1) : keys) await t.page.keyboard.press(key);
      await expectEffect(t, effect, loaded);
    });
  }
});

describe('which right clicks keep the browser menu', () => {
  // What the page did with the contextmenu event, seen after every handler.
  async function rightClickAt(selector) {
    await t.page.goto(server.url(LISTS_PAGE));
    await t.page.evaluate(() => {
      window.addEventListener('contextmenu', (e) => { window.__prevented = e.defaultPrevented; });
    });
    await t.page.click(selector, { button: 'right' });
    await pause(scaled(20));
    return {
      browserMenu: !(await t.page.evaluate(() => window.__prevented)),
      listMenu: (await t.page.locator('body > .ctxmenu').count()) === 1,
    };
  }
  const cases = [
    { where: 'the search field', selector: '#q', want: { browserMenu: true, listMenu: false } },
    { where: 'an editable field inside a reference row', selector: '#simple tbody tr:nth-child(2) input[name="name"]', want: { browserMenu: false, listMenu: true } },
    { where: 'a field in a list foot', selector: '#simpleNew', want: { browserMenu: true, listMenu: false } },
    { where: 'page text outside lists', selector: '#plain', want: { browserMenu: false, listMenu: false } },
    { where: 'a list row', selector: '#journal tbody tr:nth-child(1) td.c', want: { browserMenu: false, listMenu: true } },
  ];
  for (const { where, selector, want } of cases) {
    test(where, async () => {
      assert.deepEqual(await rightClickAt(selector), want);
    });
  }
});
