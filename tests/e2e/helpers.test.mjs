// The small page helpers: group trees, the document page's search, tree
// switch and settlement switch, the journal's filter form, the goods card's
// group choice, the return prompt and the phone mask.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { openBrowser, startFixtureServer, typeKeys } from './lib/harness.mjs';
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

async function open(path) {
  await page.goto(server.url(path));
  server.clear();
  t.dialogs.reset();
}

describe('group tree', () => {
  // Visible group links and the marks before them.
  const state = () => page.$$eval('#tree a[data-l]', (links) => links.filter((a) => a.getClientRects().length).map((a) => {
    const mark = a.previousElementSibling && a.previousElementSibling.classList.contains('tg') ? a.previousElementSibling.textContent : '';
    return mark + a.textContent;
  }));
  const mark = (name) => page.locator(`#tree a:text-is("${name}")`).locator('xpath=preceding-sibling::*[1][contains(@class,"tg")]');

  test('at load the top level and the current group\'s branch are open', async () => {
    await open('/fixtures/tree.html');
    assert.deepEqual(await state(), ['⌄A', '⌄A1', '›A1a', 'A2', '›B', 'C']);
  });

  const clicks = [
    { on: ['B'], want: ['⌄A', '⌄A1', '›A1a', 'A2', '⌄B', 'B1', 'C'] },
    { on: ['A1a'], want: ['⌄A', '⌄A1', '⌄A1a', 'A1a-i', 'A2', '›B', 'C'] },
    // Closing hides the whole branch; opening again shows the direct subgroups only.
    { on: ['A'], want: ['›A', '›B', 'C'] },
    { on: ['A', 'A'], want: ['⌄A', '›A1', 'A2', '›B', 'C'] },
  ];
  for (const { on, want } of clicks) {
    test(`clicking the marks of ${on.join(', ')}`, async () => {
      await open('/fixtures/tree.html');
      for (const name of on) await mark(name).click();
      assert.deepEqual(await state(), want);
      assert.equal(server.requests.length, 0, 'a mark is not a link');
    });
  }

  test('"Свернуть" closes everything', async () => {
    await open('/fixtures/tree.html');
    await mark('B').click();
    await page.click('#collapse');
    assert.deepEqual(await state(), ['›A', '›B', 'C']);
  });
});

describe('document page', () => {
  const DOC = '/fixtures/docpage.html';

  test('Enter in the header search field submits the search form', async () => {
    await open(DOC);
    await page.fill('#dq', 'кабель usb');
    const loaded = nextLoad(page);
    await page.press('#dq', 'Enter');
    await expectEffect(t, { nav: '/docs/7?q=%D0%BA%D0%B0%D0%B1%D0%B5%D0%BB%D1%8C+usb&cat=3' }, loaded);
  });

  test('F3 in a list focuses the search field', async () => {
    await open(DOC);
    await page.click('#lines tbody tr td.c');
    await page.keyboard.press('F3');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'dq');
  });

  test('"Скрыть дерево" hides the tree and the choice is remembered', async () => {
    await open(DOC);
    await page.evaluate(() => localStorage.removeItem('hideTree'));
    await page.reload();
    const look = async () => [await page.isVisible('#tree'), await page.textContent('#hideTree'), await page.evaluate(() => localStorage.getItem('hideTree'))];
    assert.deepEqual(await look(), [true, 'Скрыть дерево', null]);
    await page.click('#hideTree');
    assert.deepEqual(await look(), [false, 'Показать дерево', '1']);
    await page.reload();
    assert.deepEqual(await look(), [false, 'Показать дерево', '1']);
    await page.click('#hideTree');
    assert.deepEqual(await look(), [true, 'Скрыть дерево', '0']);
    assert.equal(server.requests.filter((r) => r.method === 'POST').length, 0);
  });

  test('the settlement switch steps through the box cyclically', async () => {
    await open(DOC);
    await page.evaluate(() => document.getElementById('settle').addEventListener('change', () => { window.__changes = (window.__changes || 0) + 1; }));
    const seen = [];
    for (let i = 0; i < 6; i++) {
      await page.click('#paycycle');
      seen.push(await page.inputValue('#settle'));
    }
    assert.deepEqual(seen, ['card', 'transfer', 'credit', 'debt', 'cash', 'card']);
    assert.equal(await page.evaluate(() => window.__changes), 6);
    assert.equal(server.requests.length, 0);
  });
});

describe('journal filter form', () => {
  const J = '/fixtures/journal.html';
  const shown = () => page.$$eval('.jfv', (fields) => fields.filter((f) => f.getClientRects().length && !f.disabled).map((f) => f.id));

  test('without a filter type no value field is shown or sent', async () => {
    await open(J);
    assert.deepEqual(await shown(), []);
  });

  test('a current filter shows its value field only', async () => {
    await open('/fixtures/journal-mine.html');
    assert.deepEqual(await shown(), ['fsupplier']);
  });

  const choices = [
    { type: 'supplier', nav: '/journal?from=2024-03-01&to=2024-03-31&ftype=supplier&fval=21&all=1' },
    { type: 'dtype', nav: '/journal?from=2024-03-01&to=2024-03-31&ftype=dtype&fval=sale&all=1' },
    { type: '', nav: '/journal?from=2024-03-01&to=2024-03-31&ftype=&all=1&mine=1' },
  ];
  for (const { type, nav } of choices) {
    test(`choosing the type ${JSON.stringify(type)} submits the form with its value`, async () => {
      await open(type === '' ? '/fixtures/journal-mine.html' : J);
      const loaded = nextLoad(page);
      await page.selectOption('#jftype', type);
      await expectEffect(t, { nav }, loaded);
    });
  }

  test('choosing the number filter only focuses the number; Enter there submits', async () => {
    await open(J);
    await page.selectOption('#jftype', 'number');
    assert.deepEqual(await shown(), ['fnumber']);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'fnumber');
    assert.equal(server.requests.length, 0);
    await page.keyboard.type('15');
    const loaded = nextLoad(page);
    await page.keyboard.press('Enter');
    await expectEffect(t, { nav: '/journal?from=2024-03-01&to=2024-03-31&ftype=number&fval=15&all=1' }, loaded);
  });

  test('changing a value box submits', async () => {
    await open('/fixtures/journal-mine.html');
    const loaded = nextLoad(page);
    await page.selectOption('#fsupplier', '22');
    await expectEffect(t, { nav: '/journal?from=2024-03-01&to=2024-03-31&ftype=supplier&fval=22&all=1&mine=1' }, loaded);
  });

  test('changing a date submits', async () => {
    await open(J);
    const loaded = nextLoad(page);
    await page.fill('#from', '2024-02-01');
    await expectEffect(t, { nav: '/journal?from=2024-02-01&to=2024-03-31&ftype=&all=1' }, loaded);
  });

  const prints = [
    { choice: 'journal', how: 'the print link', want: { printed: 1, opened: [] } },
    { choice: 'sales', how: 'the print link', want: { printed: 0, opened: ['/journal?from=2024-03-01&to=2024-03-31&ftype=&all=1&print=sales'] } },
    { choice: 'journal', how: 'Ctrl+P in the list', want: { printed: 1, opened: [] } },
    { choice: 'sales', how: 'Ctrl+P in the list', want: { printed: 0, opened: ['/journal?from=2024-03-01&to=2024-03-31&ftype=&all=1&print=sales'] } },
  ];
  for (const { choice, how, want } of prints) {
    test(`printing "${choice}" by ${how}`, async () => {
      await open(J);
      await page.selectOption('#jprint', choice);
      if (how === 'the print link') {
        await page.click('#jprintbtn');
      } else {
        await page.click('#journal tbody tr td.c');
        await page.keyboard.press('Control+p');
      }
      assert.deepEqual(await page.evaluate(() => ({ printed: window.__printed, opened: window.__opened })), want);
      assert.equal(server.requests.length, 0);
    });
  }

  const allUsers = [
    { page: J, nav: '/journal?from=2024-03-01&to=2024-03-31&ftype=&all=1&mine=1', why: 'adds "mine"' },
    { page: '/fixtures/journal-mine.html', nav: '/journal?from=2024-03-01&to=2024-03-31&ftype=supplier&fval=21&all=1', why: 'removes "mine"' },
  ];
  for (const { page: p, nav, why } of allUsers) {
    test(`the all-users switch ${why} and submits`, async () => {
      await open(p);
      const loaded = nextLoad(page);
      await page.click('#jallusers');
      await expectEffect(t, { nav }, loaded);
    });
  }
});

describe('goods card group choice', () => {
  const cases = [
    { query: '?ret=%2Fdocs%2F7&cat=2&x=1', pick: '5', nav: '/fixtures/forms.html?cat=5&ret=%2Fdocs%2F7&x=1' },
    { query: '', pick: '0', nav: '/fixtures/forms.html?cat=0&ret=%2Fdocs%2F7' },
    { query: '?service=1', pick: '5', nav: '/fixtures/forms.html?cat=5&ret=%2Fdocs%2F7&service=1' },
  ];
  for (const { query, pick, nav } of cases) {
    test(`choosing ${pick} on ${query || 'a plain card'} reloads the card for that group`, async () => {
      await open('/fixtures/forms.html' + query);
      const loaded = nextLoad(page);
      await page.selectOption('#cat', pick);
      await expectEffect(t, { nav }, loaded);
    });
  }
});

describe('the return prompt', () => {
  const cases = [
    { answer: false, effect: { none: true } },
    { answer: '', effect: { nav: '/newdoc/return' } },
    { answer: '   ', effect: { nav: '/newdoc/return' } },
    { answer: ' 15 ', effect: { nav: '/newdoc/return?sale=15' } },
  ];
  for (const { answer, effect } of cases) {
    test(`answered ${JSON.stringify(answer)}`, async () => {
      await open('/fixtures/forms.html');
      t.dialogs.reset(answer);
      const loaded = nextLoad(page);
      await page.click('#ret');
      await expectEffect(t, { ...effect, ask: ['Введите номер документа продажи'] }, loaded);
    });
  }

  test('a link to a return of a given sale is not asked about', async () => {
    await open('/fixtures/forms.html');
    const loaded = nextLoad(page);
    await page.click('#retSale');
    await expectEffect(t, { nav: '/newdoc/return?sale=3' }, loaded);
  });
});

describe('phone mask', () => {
  const cases = [
    { field: '#phone', typed: '89991234567', want: '+7 (999) 123-45-67' },
    { field: '#phone', typed: '79991234567', want: '+7 (999) 123-45-67' },
    { field: '#phone', typed: '9991234567', want: '+7 (999) 123-45-67' },
    { field: '#phone', typed: '8999', want: '+7 (999)' },
    { field: '#phone', typed: '89991', want: '+7 (999) 1' },
    { field: '#phone', typed: '899', want: '+7 (99' },
    { field: '#phone', typed: '8', want: '+7' },
    { field: '#phone', typed: '8999123456789', want: '+7 (999) 123-45-67' },
    { field: '#phone', typed: 'абв', want: '' },
    { field: '#selfPhone', typed: '+7 999 123 45', want: '+7 (999) 123-45' },
    { field: '#search', typed: '89991234567', want: '+7 (999) 123-45-67' },
    { field: '#search', typed: ' +79991234567', want: '+7 (999) 123-45-67' },
    { field: '#search', typed: 'Иванов', want: 'Иванов' },
    { field: '#search', typed: 'Петров 8999', want: 'Петров 8999' },
    { field: '#comment', typed: '89991234567', want: '89991234567' },
  ];
  for (const { field, typed, want } of cases) {
    test(`${JSON.stringify(typed)} typed into ${field} shows ${JSON.stringify(want)}`, async () => {
      await open('/fixtures/forms.html');
      await page.focus(field);
      await typeKeys(page, typed);
      assert.equal(await page.inputValue(field), want);
    });
  }

  test('deleting is left alone', async () => {
    await open('/fixtures/forms.html');
    await page.focus('#phone');
    await typeKeys(page, '8999');
    assert.equal(await page.inputValue('#phone'), '+7 (999)');
    await page.keyboard.press('Backspace');
    assert.equal(await page.inputValue('#phone'), '+7 (999');
    await typeKeys(page, '1');
    assert.equal(await page.inputValue('#phone'), '+7 (999) 1');
  });
});
