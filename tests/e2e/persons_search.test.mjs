// Counterparties found by passport number as staff type it into the list's
// search field: the page's phone mask turns the digits into "+7 (…) …", and
// the list must still find whose passport it is.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { landing, signIn, useProgram } from './lib/program.mjs';

const ctx = useProgram();


const listed = (page) =>
  page.$$eval('table[data-menu="persons"] tbody tr:not(.empty)', (rows) => rows.map((r) => r.dataset.name));

// Each seller's passport as stored, the digits typed, and what the mask
// shows of them (it drops a first 7 or 8).
const SELLERS = [
  { name: 'Паспортов Первый', passport: '45 06 654321', typed: '654321', masked: '+7 (654) 321' },
  { name: 'Паспортов Второй', passport: '8112 345678', typed: '8112345678', masked: '+7 (112) 345-67-8' },
  { name: 'Паспортов Третий', passport: '7700 918273', typed: '7700918273', masked: '+7 (700) 918-27-3' },
  { name: 'Паспортов Четвёртый', passport: '4510 555111', typed: '4510555111', masked: '+7 (451) 055-51-11' },
];

test('a passport number typed through the phone mask finds its owner', async (t) => {
  const { page } = ctx;
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await signIn(page, ctx.program.base, 'admin', 'admin');

  for (const s of SELLERS) {
    await page.goto(`${ctx.program.base}/persons/new?kind=individual`);
    await page.fill('input[name="short_name"]', s.name);
    await page.fill('input[name="full_name"]', s.name);
    await page.fill('input[name="passport_number"]', s.passport);
    const url = await landing(page, () => page.click('button:text-is("Сохранить")'));
    assert.match(url.pathname, /^\/persons\/\d+$/, `${s.name} saved`);
  }

  for (const s of SELLERS) {
    await page.goto(`${ctx.program.base}/persons?kind=individual`);
    const field = page.locator('form.toolbar input[name="q"]');
    await field.click();
    await page.keyboard.type(s.typed);
    assert.equal(await field.inputValue(), s.masked, `the mask shapes ${s.typed}`);
    const url = await landing(page, () => page.keyboard.press('Enter'));
    assert.equal(url.searchParams.get('q'), s.masked);
    const names = await listed(page);
    assert.ok(names.includes(s.name), `${s.masked} finds ${s.name}: ${names.join(', ')}`);
    for (const other of SELLERS) {
      if (other !== s) assert.ok(!names.includes(other.name), `${s.masked} does not find ${other.name}`);
    }
  }
  assert.deepEqual(errors, []);
});

test('the frame names one of the program\'s own icons as the page icon', async (t) => {
  const { page } = ctx;
  await page.goto(`${ctx.program.base}/persons?kind=individual`);
  const href = await page.$eval('link[rel="icon"]', (l) => l.href);
  assert.match(new URL(href).pathname, /^\/static\/icons\/[a-z-]+\.png$/);
  const res = await page.request.get(href);
  assert.equal(res.status(), 200);
  assert.equal(res.headers()['content-type'], 'image/png');
});
