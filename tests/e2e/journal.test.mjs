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

  // A text that is no longer the chosen name drops the pick: emptied, it
  // filters nothing.
  await page.fill(field, '');
  const cleared = await landing(page, () => page.keyboard.press('Enter'));
  assert.equal(cleared.searchParams.get('fval'), '');
  assert.equal((await rows(page)).length, 1, 'no filter: the draft again');
});

// A counterparty saved through its card; its id.
async function person(kind, ptype, shortName, fullName = '') {
  const { page, program } = ctx;
  const saved = await page.request.post(`${program.base}/persons/save`, {
    form: { id: '0', kind, ptype, short_name: shortName, full_name: fullName, ret: '/journal' },
  });
  const id = new URL(saved.url()).searchParams.get('person');
  assert.ok(id, `${shortName} saved: ${saved.url()}`);
  return id;
}

// A draft of `type` with one line and the counterparty on it: drafts with
// lines are listed whatever the period. Its number.
async function draftOf(type, personID, goods) {
  const { page, program } = ctx;
  const res = await page.request.get(`${program.base}/newdoc/${type}`);
  const path = new URL(res.url()).pathname;
  await page.request.post(`${program.base}/goods/save`, {
    form: { id: '0', name: goods, price: '100', purchase: '50', condition: 'new', category_id: '0', ret: path },
  });
  const head = await page.request.post(`${program.base}${path}/head`, {
    form: { settlement: 'cash', person_id: personID, comment: '', deal_kind: '', pledge_sum: '0' },
  });
  assert.ok(head.ok(), `${type} head: ${head.status()}`);
  await page.goto(`${program.base}/journal?all=1`);
  const row = await page.$(`table[data-menu="journal"] tr[data-href="${path}"]`);
  return (await row.getAttribute('data-name')).slice(1);
}

test('a supplier or buyer typed and sent without a pick: one named is chosen, several or none choose nobody and list nothing', async () => {
  await ready();
  const { page, program } = ctx;
  const sid = await person('org', 'supplier', 'Сидоренко Торг');
  const s1 = await person('org', 'supplier', 'Ветров и сыновья');
  const s2 = await person('org', 'supplier', 'Ветров Склад');
  const b1 = await person('individual', 'client', 'Ласточкина Мария');
  const b2 = await person('individual', 'client', 'Ласточкина Мария Петровна');
  const docs = {
    [sid]: await draftOf('supply', sid, 'Приход от Сидоренко'),
    [s1]: await draftOf('supply', s1, 'Приход от Ветрова'),
    [s2]: await draftOf('supply', s2, 'Приход со склада Ветрова'),
    [b1]: await draftOf('sale', b1, 'Продажа Ласточкиной'),
    [b2]: await draftOf('sale', b2, 'Продажа Ласточкиной М. П.'),
  };
  const cases = [
    // The one supplier the suggestions offer for the text.
    { role: 'supplier', typed: 'Сидоренко', send: 'at once', chosen: sid, name: 'Сидоренко Торг' },
    { role: 'supplier', typed: 'Ветров', send: 'after the list', several: true },
    // Typed in full, the name of one of two that the suggestions offer.
    { role: 'buyer', typed: 'ласточкина  мария', send: 'after the list', chosen: b1, name: 'Ласточкина Мария' },
    { role: 'buyer', typed: 'Ласточкина', send: 'at once', several: true },
    { role: 'buyer', typed: 'Нетакогопокупателя', send: 'at once', several: false },
  ];
  for (const c of cases) {
    const what = `${c.role} «${c.typed}»`;
    await page.goto(`${program.base}/journal?all=1`);
    await page.selectOption('#jftype', c.role);
    const field = `.jfv[data-f="${c.role}"] input[type="text"]`;
    await page.keyboard.type(c.typed);
    if (c.send === 'after the list' ) {
      await page.waitForSelector(`.jfv[data-f="${c.role}"] .suggest-list .item.hot`);
      await page.keyboard.press('Escape');
    }
    const url = await landing(page, () => page.keyboard.press('Enter'));
    assert.equal(url.searchParams.get('fval'), '', `${what}: sent without a pick`);
    const listed = await rows(page);
    if (c.chosen) {
      assert.equal(await page.inputValue(field), c.name, `${what}: the chosen name in the field`);
      assert.equal(await page.inputValue(`.jfv[data-f="${c.role}"] input[type="hidden"]`), c.chosen);
      assert.deepEqual(listed, [`№${docs[c.chosen]}`], `${what}: that one's documents only`);
      assert.equal(await page.$('#junchosen'), null);
    } else {
      assert.equal(await page.inputValue(field), c.typed.trim(), `${what}: the text kept`);
      assert.deepEqual(listed, [], `${what}: nothing listed under a filter that chose nobody`);
      const said = await page.textContent('#junchosen');
      assert.match(said, c.several ? /подходят несколько/ : /такого нет/, `${what}: ${said}`);
      assert.match(await page.textContent('table[data-menu="journal"] tbody'), /не выбран/);
    }
  }
});

test('the sales report takes a typed buyer naming one, and asks again for one naming several', async () => {
  await ready();
  const { page, program } = ctx;
  // A posted sale to each of two buyers of one surname, of goods supplied
  // first.
  const from = await person('org', 'supplier', 'Поставщик Гончаровых');
  const supply = new URL((await page.request.get(`${program.base}/newdoc/supply`)).url()).pathname;
  await page.request.post(`${program.base}/goods/save`, {
    form: { id: '0', name: 'Товар для Гончаровых', price: '200', purchase: '50', condition: 'new', category_id: '0', ret: supply },
  });
  await page.goto(`${program.base}/goods?q=${encodeURIComponent('Товар для Гончаровых')}`);
  const goods = await page.getAttribute('table[data-menu="goods"] tbody tr[data-id]', 'data-id');
  await page.request.post(`${program.base}${supply}/line`, { form: { goods_id: goods, qty: '1', purchase: '50', retail: '200' } });
  await page.request.post(`${program.base}${supply}/head`, {
    form: { settlement: 'cash', person_id: from, comment: '', deal_kind: '', pledge_sum: '0' },
  });
  const supplied = await page.request.post(`${program.base}${supply}/post`);
  assert.equal(new URL(supplied.url()).searchParams.get('msg'), null, 'the supply posted');
  const ids = [];
  for (const name of ['Гончарова Алла', 'Гончарова Алла Викторовна']) {
    const id = await person('individual', 'client', name, name);
    ids.push(id);
    const sale = new URL((await page.request.get(`${program.base}/newdoc/sale`)).url()).pathname;
    await page.request.post(`${program.base}${sale}/line`, { form: { goods_id: goods, qty: '1', retail: '200' } });
    await page.request.post(`${program.base}${sale}/head`, {
      form: { settlement: 'cash', person_id: id, comment: '', deal_kind: '', pledge_sum: '0' },
    });
    const posted = await page.request.post(`${program.base}${sale}/post`);
    assert.equal(new URL(posted.url()).searchParams.get('msg'), null, `sale to ${name} posted`);
  }
  const buyers = () => page.$$eval('.srep-page tbody tr[data-href] td:nth-child(5)', (tds) => tds.map((td) => td.textContent));
  const cases = [
    { typed: 'Гончарова Алла', listed: ['Гончарова Алла'] },
    { typed: 'Гончарова', several: true },
  ];
  for (const c of cases) {
    await page.goto(`${program.base}/reports?period=today`);
    await page.selectOption('select[name="type"]', 'docs');
    await page.fill('input[name="buyer_name"]', c.typed);
    const url = await landing(page, () => page.click('button:text-is("Сформировать")'));
    assert.equal(url.searchParams.get('buyer'), '0', `«${c.typed}»: sent without a pick`);
    if (c.listed) {
      assert.deepEqual(await buyers(), c.listed, `«${c.typed}»: that buyer's sales only`);
      assert.equal(await page.inputValue('input[name="buyer_name"]'), c.typed);
      assert.equal(await page.inputValue('input[name="buyer"]'), ids[0]);
    } else {
      assert.equal(await page.$('.srep-page'), null, `«${c.typed}»: no report under a filter that chose nobody`);
      assert.ok(await page.isVisible('#srepDlg'), 'the dialog asks again');
      assert.equal(await page.inputValue('input[name="buyer_name"]'), c.typed, 'the text kept');
      assert.match(await page.textContent('#buyUnchosen'), /подходят несколько/);
    }
  }
});
