// Page dialogs: adding goods to a document, the entry dialog of a reference
// list, deleting ticked goods, questions before buttons, and the list keys
// resting while a dialog is open.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openBrowser, startFixtureServer, selectedIds, pause, scaled } from './lib/harness.mjs';
import { expectEffect, nextLoad } from './lib/effects.mjs';

let b;
let server;
let page;
const t = {};

before(async () => {
  server = await startFixtureServer();
  b = await openBrowser();
  page = b.page;
  Object.assign(t, { page, server, dialogs: b.dialogs });
});
after(async () => {
  await b?.close();
  await server?.close();
});

const DOC = '/fixtures/docpage.html';

// Opens the add dialog for a row of the document page's goods grid.
async function addDialogFor(row) {
  await page.goto(server.url(DOC));
  await page.click(`#catalog tbody tr:nth-child(${row}) td.c`);
  await page.keyboard.press('Enter');
  await page.waitForSelector('.dlg-back .dlg');
  server.clear();
  t.dialogs.reset();
}

const dialogState = () => page.evaluate(() => {
  const d = document.querySelector('.dlg-back .dlg');
  if (!d) return null;
  const v = (id) => document.getElementById(id).value;
  return {
    title: d.querySelector('.dlg-h .dlg-t').textContent,
    close: [d.querySelector('.dlg-h .x').textContent, d.querySelector('.dlg-h .x').title],
    name: d.querySelector('.dlg-name').textContent,
    labels: Array.from(d.querySelectorAll('.dlg-grid > label, .dlg-grid > span:not(.dlg-avail)')).map((l) => l.textContent),
    qty: v('addQty'),
    retail: v('addRetail'),
    avail: d.querySelector('.dlg-avail').textContent,
    sum: v('addSum'),
    sumReadOnly: document.getElementById('addSum').readOnly,
    buttons: Array.from(d.querySelectorAll('.dlg-f button')).map((x) => [x.textContent, x.title]),
    focus: document.activeElement.id,
    selected: [document.activeElement.selectionStart, document.activeElement.selectionEnd],
  };
});

describe('the add-to-document dialog', () => {
  test('shows the goods item with quantity 1 and its price', async () => {
    await addDialogFor(1);
    assert.deepEqual(await dialogState(), {
      title: 'Внести в документ',
      close: ['✕', 'Закрыть'],
      name: 'Кабель USB',
      labels: ['Кол-во:', 'Розница:', 'Доступно:', 'Сумма:'],
      qty: '1,000',
      retail: '1 000,00',
      avail: '2,000 шт.',
      sum: '1 000,00',
      sumReadOnly: true,
      buttons: [['%', 'Скидка'], ['OK', ''], ['Отмена', '']],
      focus: 'addQty',
      selected: [0, 5],
    });
  });

  const rows = [
    { row: 2, why: 'a service has no stock', want: { avail: '—', retail: '500,00', sum: '500,00' } },
    { row: 3, why: 'a row without price or stock', want: { avail: '0 шт.', retail: '0,00', sum: '0,00' } },
  ];
  for (const { row, why, want } of rows) {
    test(why, async () => {
      await addDialogFor(row);
      const s = await dialogState();
      assert.deepEqual({ avail: s.avail, retail: s.retail, sum: s.sum }, want);
    });
  }

  const sums = [
    { qty: '2,5', retail: '1 000,00', sum: '2 500,00' },
    { qty: '3', retail: '99,99', sum: '299,97' },
    { qty: '1.5', retail: '333,33', sum: '500,00' },
    { qty: '0,001', retail: '10,00', sum: '0,01' },
    { qty: 'abc', retail: '10,00', sum: '0,00' },
    { qty: '2', retail: 'x', sum: '0,00' },
    { qty: '1 000', retail: '1,5', sum: '1 500,00' },
  ];
  for (const { qty, retail, sum } of sums) {
    test(`sum of ${qty} × ${retail} is ${sum}`, async () => {
      await addDialogFor(1);
      await page.fill('#addRetail', retail);
      await page.fill('#addQty', qty);
      assert.equal(await page.inputValue('#addSum'), sum);
    });
  }

  const discounts = [
    { answer: '10', retail: '900,00' },
    { answer: '12,5', retail: '875,00' },
    { answer: '0', retail: '1 000,00' },
    { answer: '100', retail: '1 000,00' },
    { answer: '-5', retail: '1 000,00' },
    { answer: 'abc', retail: '1 000,00' },
    { answer: false, retail: '1 000,00' },
  ];
  for (const { answer, retail } of discounts) {
    test(`discount answered ${JSON.stringify(answer)} gives ${retail}`, async () => {
      await addDialogFor(1);
      t.dialogs.reset(answer);
      await page.click('.dlg-f button:text-is("%")');
      await page.waitForFunction(() => true);
      assert.deepEqual(t.dialogs.seen.map((d) => [d.type, d.message, d.value]), [['prompt', 'Скидка, %', '0']]);
      assert.equal(await page.inputValue('#addRetail'), retail);
    });
  }

  test('the discount is taken off the row price, not the edited one, and the sum follows', async () => {
    await addDialogFor(1);
    await page.fill('#addRetail', '500,00');
    await page.fill('#addQty', '2');
    t.dialogs.reset('10');
    await page.click('.dlg-f button:text-is("%")');
    assert.equal(await page.inputValue('#addRetail'), '900,00');
    assert.equal(await page.inputValue('#addSum'), '1 800,00');
  });

  const accepts = [
    { how: 'OK with the defaults', fill: {}, press: 'OK', nav: '/docs/7?add=5&qty=1&retail=1000%2C00' },
    { how: 'OK after a discount of 10 %', fill: { addQty: '2' }, discount: '10', press: 'OK', nav: '/docs/7?add=5&qty=2&retail=900%2C00' },
    { how: 'Enter in the quantity field', fill: { addQty: '1,5' }, press: 'Enter', nav: '/docs/7?add=5&qty=1%2C5&retail=1000%2C00' },
    { how: 'Enter in the price field', fill: { addRetail: ' 12 345,60 ' }, press: 'Enter', nav: '/docs/7?add=5&qty=1&retail=12345%2C60' },
  ];
  for (const { how, fill, discount, press, nav } of accepts) {
    test(`${how} adds the line`, async () => {
      await addDialogFor(1);
      for (const [id, value] of Object.entries(fill)) await page.fill(`#${id}`, value);
      if (discount) {
        t.dialogs.reset(discount);
        await page.click('.dlg-f button:text-is("%")');
        t.dialogs.reset();
      }
      const loaded = nextLoad(page);
      if (press === 'OK') await page.click('.dlg-f button:text-is("OK")');
      else await page.keyboard.press('Enter');
      await expectEffect(t, { nav }, loaded);
    });
  }

  // From the keyboard alone: Tab to "%", Enter, answer, Enter. The answer
  // leaves the focus in the price field, so the last Enter is OK and not
  // "%" once more.
  const afterPrompt = [
    { answer: '10', nav: '/docs/7?add=5&qty=2&retail=900%2C00' },
    { answer: false, nav: '/docs/7?add=5&qty=2&retail=1000%2C00' },
  ];
  for (const { answer, nav } of afterPrompt) {
    test(`Enter after the % prompt answered ${JSON.stringify(answer)} means OK`, async () => {
      await addDialogFor(1);
      await page.keyboard.type('2');
      for (let i = 0; i < 10 && (await page.evaluate(() => document.activeElement.textContent)) !== '%'; i += 1) {
        await page.keyboard.press('Tab');
      }
      t.dialogs.reset(answer);
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => document.activeElement.id === 'addRetail');
      assert.deepEqual(await page.evaluate(() => [document.activeElement.selectionStart,
        document.activeElement.selectionEnd === document.activeElement.value.length]), [0, true]);
      assert.deepEqual(t.dialogs.messages(), ['Скидка, %']);
      // Any further question (the prompt once more) would fail the effect.
      t.dialogs.reset();
      const loaded = nextLoad(page);
      await page.keyboard.press('Enter');
      await expectEffect(t, { nav }, loaded);
    });
  }

  for (const qty of ['0', '-1', 'abc', '']) {
    test(`a quantity of ${JSON.stringify(qty)} keeps the dialog and puts the focus on it`, async () => {
      await addDialogFor(1);
      await page.fill('#addQty', qty);
      await page.focus('#addRetail');
      await page.click('.dlg-f button:text-is("OK")');
      await expectEffect(t, { none: true });
      assert.equal(await page.evaluate(() => document.activeElement.id), 'addQty');
    });
  }

  const closers = [
    ['Отмена', () => page.click('.dlg-f button:text-is("Отмена")')],
    ['the close mark', () => page.click('.dlg-h .x')],
    ['Escape', () => page.keyboard.press('Escape')],
  ];
  for (const [name, close] of closers) {
    test(`${name} closes it without adding`, async () => {
      await addDialogFor(1);
      await close();
      assert.equal(await page.locator('.dlg-back').count(), 0);
      await expectEffect(t, { none: true });
    });
  }

  test('a double click opens it too', async () => {
    await page.goto(server.url(DOC));
    await page.dblclick('#catalog tbody tr:nth-child(2) td.c');
    assert.equal((await dialogState()).name, 'Установка');
  });

  test('a scanned item named by the page is selected and asked for at load; its name stays text', async () => {
    await page.goto(server.url('/fixtures/scanask.html'));
    await page.waitForSelector('.dlg-back .dlg');
    assert.deepEqual(await selectedIds(page, '#catalog'), ['6']);
    const s = await dialogState();
    assert.equal(s.name, 'Чехол <b>кожаный</b>');
    assert.equal(await page.locator('.dlg-name b').count(), 0);
  });
});

describe('list keys rest while a dialog is open', () => {
  const keys = [
    { key: 'Control+Enter', why: 'the post button is not pressed' },
    { key: 'F5', why: 'no reload' },
    { key: 'Insert', why: 'no new goods card' },
    { key: 'Delete', why: 'no deletion question' },
  ];
  for (const { key, why } of keys) {
    test(`${key}: ${why}`, async () => {
      await addDialogFor(1);
      await page.evaluate(() => document.activeElement.blur());
      await page.keyboard.press(key);
      await expectEffect(t, { none: true });
      assert.equal(await page.locator('.dlg-back').count(), 1);
    });
  }

  test('arrows do not move the list behind it', async () => {
    await addDialogFor(1);
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('ArrowDown');
    assert.deepEqual(await selectedIds(page, '#catalog'), ['5']);
  });
});

describe('the entry dialog of a reference list', () => {
  const dlg = () => page.evaluate(() => {
    const d = document.getElementById('refDlg');
    const f = d.querySelector('form').elements;
    return {
      shown: d.getClientRects().length > 0,
      title: d.querySelector('.dlg-title').textContent,
      id: f.id.value,
      name: f.name.value,
      pct: f.pct.value,
      focus: document.activeElement.id,
    };
  });
  const opens = [
    { key: 'Insert', want: { shown: true, title: 'Новая запись', id: '0', name: '', pct: '0', focus: 'refName' } },
    { key: 'Control+Insert', want: { shown: true, title: 'Новая запись', id: '0', name: '', pct: '0', focus: 'refName' } },
    { key: 'Enter', want: { shown: true, title: 'Изменить', id: '2', name: 'Телефоны', pct: '5,00', focus: 'refName' } },
    { key: 'F2', want: { shown: true, title: 'Изменить', id: '2', name: 'Телефоны', pct: '5,00', focus: 'refName' } },
  ];
  for (const { key, want } of opens) {
    test(`${key} opens it`, async () => {
      await page.goto(server.url('/fixtures/refs.html'));
      await page.click('#refs tbody tr:nth-child(2) td.c');
      await page.keyboard.press(key);
      assert.deepEqual(await dlg(), want);
    });
  }

  test('OK posts the entry to the save route', async () => {
    await page.goto(server.url('/fixtures/refs.html'));
    await page.click('#refs tbody tr:nth-child(1) td.c');
    await page.keyboard.press('F2');
    await page.fill('#refName', 'Чехлы');
    await page.fill('#refPct', '15');
    server.clear();
    const loaded = nextLoad(page);
    await page.click('#refDlg button[type="submit"]');
    await expectEffect(t, { post: '/refs/markup_groups/save', fields: { id: '1', name: 'Чехлы', pct: '15' } }, loaded);
  });

  for (const how of ['Escape', 'Отмена', 'the close mark']) {
    test(`${how} closes it, and the list keys work again`, async () => {
      await page.goto(server.url('/fixtures/refs.html'));
      await page.keyboard.press('Insert');
      if (how === 'Escape') await page.keyboard.press('Escape');
      else if (how === 'Отмена') await page.click('#refDlg button:text-is("Отмена")');
      else await page.click('#refDlg .dlg-h [data-close]');
      assert.equal((await dlg()).shown, false);
      await page.keyboard.press('ArrowDown');
      assert.deepEqual(await selectedIds(page, '#refs'), ['2']);
    });
  }

  test('Delete does nothing while it is open', async () => {
    await page.goto(server.url('/fixtures/refs.html'));
    await page.click('#refs tbody tr:nth-child(2) td.c');
    await page.keyboard.press('F2');
    await page.evaluate(() => document.activeElement.blur());
    t.dialogs.reset();
    await page.keyboard.press('Delete');
    await pause(scaled(100));
    assert.deepEqual(t.dialogs.messages(), []);
  });
});

describe('deleting ticked goods', () => {
  const PAGE = '/fixtures/goodslist.html?cat=3';
  const tick = async (ids) => {
    for (const id of ids) await page.check(`#goods tbody tr[data-id="${id}"] input.gsel`);
  };
  const button = () => page.locator('#bulk');

  test('the button is hidden until a row is ticked and shows the count', async () => {
    await page.goto(server.url(PAGE));
    assert.equal(await button().isVisible(), false);
    await tick(['1', '2']);
    assert.equal(await button().isVisible(), true);
    assert.equal(await page.textContent('#bulk b'), '2');
    await page.uncheck('#goods tbody tr[data-id="1"] input.gsel');
    assert.equal(await page.textContent('#bulk b'), '1');
    await page.uncheck('#goods tbody tr[data-id="2"] input.gsel');
    assert.equal(await button().isVisible(), false);
  });

  test('the header box ticks and unticks them all', async () => {
    await page.goto(server.url(PAGE));
    await page.check('input.gall');
    assert.equal(await page.textContent('#bulk b'), '12');
    await page.uncheck('input.gall');
    assert.equal(await button().isVisible(), false);
  });

  const TAIL = 'Старые продажи и документы не изменятся. Вернуть: Справочник товаров → галочка «удалённые».';
  const asks = [
    {
      ticked: ['1', '3'],
      text: ['Удалить выбранные позиции: 2?', '', '• Товар №1', '• Товар №3', '', TAIL],
      ids: '1,3',
    },
    {
      ticked: 'all but the one in stock',
      text: [
        'Удалить выбранные позиции: 11?', '',
        ...['1', '3', '4', '5', '6', '7', '8', '9', '10', '11'].map((n) => `• Товар №${n}`),
        '… и ещё 1', '', TAIL,
      ],
      ids: '1,3,4,5,6,7,8,9,10,11,12',
    },
  ];
  const tickAs = async (ticked) => {
    if (ticked === 'all' || ticked === 'all but the one in stock') await page.check('input.gall');
    else await tick(ticked);
    if (ticked === 'all but the one in stock') await page.uncheck('#goods tbody tr[data-id="2"] input.gsel');
  };
  for (const { ticked, text, ids } of asks) {
    test(`ticked ${ticked}: the question names them and a yes posts their ids`, async () => {
      await page.goto(server.url(PAGE));
      await tickAs(ticked);
      server.clear();
      t.dialogs.reset(true);
      const loaded = nextLoad(page);
      await button().click();
      await expectEffect(t, { ask: [text.join('\n')], post: '/goods/bulkdel', fields: { ids, ret: PAGE } }, loaded);
    });
  }

  // Goods in stock stay, as the row menu's delete refuses one.
  for (const ticked of [['1', '2'], 'all']) {
    test(`ticked ${ticked}: one in stock is named and nothing is asked or posted`, async () => {
      await page.goto(server.url(PAGE));
      await tickAs(ticked);
      server.clear();
      t.dialogs.reset(true);
      await button().click();
      await expectEffect(t, { notice: 'Позиция "Товар №2" есть на остатках. Удаление запрещено!' });
    });
  }

  test('a no posts nothing', async () => {
    await page.goto(server.url(PAGE));
    await tick(['1']);
    server.clear();
    t.dialogs.reset(false);
    await button().click();
    await expectEffect(t, { ask: [['Удалить выбранные позиции: 1?', '', '• Товар №1', '', TAIL].join('\n')] });
  });
});

describe('buttons that ask before they submit', () => {
  const cases = [
    { button: '#discount', answer: ' 5 ', post: '/docs/7/discount', pct: '5', ask: ['Скидка на весь документ, % (0 — вернуть цены справочника; ваш предел 15 %)', '0'] },
    { button: '#rate', answer: '30', post: '/docs/7/rate', pct: '30', ask: ['Запустить расценку? Розница = закупка + наценка, %', '25'] },
    { button: '#discount', answer: '', ask: ['Скидка на весь документ, % (0 — вернуть цены справочника; ваш предел 15 %)', '0'] },
    { button: '#rate', answer: '   ', ask: ['Запустить расценку? Розница = закупка + наценка, %', '25'] },
    { button: '#rate', answer: false, ask: ['Запустить расценку? Розница = закупка + наценка, %', '25'] },
  ];
  for (const { button, answer, post, pct, ask } of cases) {
    test(`${button} answered ${JSON.stringify(answer)}`, async () => {
      await page.goto(server.url(DOC));
      server.clear();
      t.dialogs.reset(answer);
      await page.click(button);
      if (post) {
        const r = await server.next();
        assert.equal(r.method, 'POST');
        assert.equal(r.path, post);
        assert.equal(r.form.pct, pct);
        assert.equal(r.form.then, undefined);
      } else {
        await expectEffect(t, { none: true, ask: [ask[0]] });
      }
      assert.deepEqual(t.dialogs.seen.map((d) => [d.message, d.value]), [ask]);
    });
  }
});

describe('Ctrl+Enter posts the document', () => {
  for (const from of ['#lineQty', '#comment', '#dq', null]) {
    test(`from ${from || 'the list'}`, async () => {
      await page.goto(server.url(DOC));
      if (from) await page.focus(from);
      else await page.click('#lines tbody tr td.c');
      server.clear();
      await page.keyboard.press('Control+Enter');
      const r = await server.next();
      assert.equal(r.method, 'POST');
      assert.equal(r.path, '/docs/7/head');
      assert.equal(r.form.then, 'post');
    });
  }
});
