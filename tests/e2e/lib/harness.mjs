// Shared pieces of the browser tests: Debian's Chromium under playwright-core,
// a small server for the fixture pages that records every other request, and
// helpers that read what a page did.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../..');
const fixturesDir = path.resolve(here, '../fixtures');
const staticDir = path.join(repoRoot, 'static');

// Every wait's limit is what a quiet machine needs with room to spare, times
// ZZ_TIMEOUT_SCALE for a slow or loaded one (the C++ tests read it too). A
// condition that holds ends its wait at once, so the factor costs nothing
// when all is well.
export const timeoutScale = Math.max(1, Number(process.env.ZZ_TIMEOUT_SCALE) || 1);
export const scaled = (ms) => Math.round(ms * timeoutScale);

// Playwright's own limit for an action, a navigation or a wait.
const WAIT_MS = 30000;

const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// One browser with a fresh profile. window.print and window.open are
// replaced by recorders, so a test can see that they were called.
export async function openBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zz-e2e-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1200, height: 800 },
    locale: 'ru-RU',
    timeout: scaled(WAIT_MS),
  });
  context.setDefaultTimeout(scaled(WAIT_MS));
  context.setDefaultNavigationTimeout(scaled(WAIT_MS));
  await context.addInitScript(() => {
    window.__printed = 0;
    window.print = () => { window.__printed += 1; };
    window.__opened = [];
    window.open = (url) => { window.__opened.push(String(url)); return null; };
  });
  const page = context.pages()[0] || (await context.newPage());
  const dialogs = recordDialogs(page);
  return {
    context,
    page,
    dialogs,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Answers alert, confirm and prompt boxes from a queue: true accepts, false
// dismisses, a string is typed into a prompt. Without a queued answer an
// alert is accepted and a question dismissed.
function recordDialogs(page) {
  const rec = {
    seen: [],
    answers: [],
    reset(...answers) {
      rec.seen = [];
      rec.answers = answers;
    },
    messages() {
      return rec.seen.map((d) => d.message);
    },
  };
  page.on('dialog', async (d) => {
    rec.seen.push({ type: d.type(), message: d.message(), value: d.defaultValue() });
    const answer = rec.answers.length ? rec.answers.shift() : d.type() === 'alert';
    if (answer === false) await d.dismiss();
    else if (typeof answer === 'string') await d.accept(answer);
    else await d.accept();
  });
  return rec;
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8', '.png': 'image/png' };

function serveFile(res, file) {
  fs.readFile(file, (err, data) => {
    if (err) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream', 'Cache-Control': 'no-store' });
    res.end(data);
  });
}

// Serves /fixtures/ and the real /static/; answers anything else with "204
// No Content" and records it as { method, path, form } (form: the posted
// fields).
export async function startFixtureServer() {
  const requests = [];
  let waiting = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    if (url.pathname.startsWith('/static/')) {
      return serveFile(res, path.join(staticDir, path.normalize(url.pathname.slice('/static/'.length))));
    }
    if (url.pathname === '/favicon.ico') {
      res.writeHead(204);
      return res.end();
    }
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => {
      const entry = { method: req.method, path: url.pathname + url.search };
      if (req.method === 'POST') entry.form = Object.fromEntries(new URLSearchParams(body));
      requests.push(entry);
      const ready = waiting;
      waiting = [];
      ready.forEach((wake) => wake());
      if (url.pathname.startsWith('/fixtures/')) {
        return serveFile(res, path.join(fixturesDir, path.normalize(url.pathname.slice('/fixtures/'.length))));
      }
      // 204: the browser stays on the page, so no test waits for a page to
      // load or races the next test's navigation.
      res.writeHead(204);
      res.end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    base,
    url: (p) => base + p,
    requests,
    clear() {
      requests.length = 0;
    },
    // The first request recorded since the last clear, waiting for it.
    async next(timeoutMs = 10000) {
      const deadline = Date.now() + scaled(timeoutMs);
      while (!requests.length) {
        const left = deadline - Date.now();
        if (left <= 0) return null;
        await new Promise((resolve) => {
          const t = setTimeout(resolve, left);
          waiting.push(() => { clearTimeout(t); resolve(); });
        });
      }
      return requests[0];
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

export const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Ids (data-id) of a list's rows in page order.
export function rowIds(page, list) {
  return page.$$eval(`${list} tbody tr`, (rows) => rows.map((r) => r.dataset.id));
}

export function selectedIds(page, list) {
  return page.$$eval(`${list} tbody tr.sel`, (rows) => rows.map((r) => r.dataset.id));
}

// The entries of the open context menu (top level, or a submenu's element):
// separators as "—", others as label, key and marks.
export function menuEntries(page, selector = 'body > .ctxmenu') {
  return page.$eval(selector, (menu) => Array.from(menu.children).map((el) => {
    if (el.classList.contains('sep')) return '—';
    const part = (c) => (el.querySelector(`:scope > .${c}`) || {}).textContent || '';
    const entry = { label: part('lbl') };
    if (part('key')) entry.key = part('key');
    if (el.classList.contains('def')) entry.def = true;
    if (part('chk')) entry.tick = true;
    if (el.querySelector(':scope > .ctxmenu.sub')) entry.sub = true;
    return entry;
  }));
}

// Keys of a Russian layout, which Playwright's keyboard does not know: sent
// to the browser as real key events. `code` is the physical key (Ctrl+З is
// the key of Ctrl+P); modifiers: 2 Ctrl, 8 Shift.
const cdp = new WeakMap();
export async function pressChar(page, ch, { code = '', modifiers = 0 } = {}) {
  if (!cdp.has(page)) cdp.set(page, await page.context().newCDPSession(page));
  const session = cdp.get(page);
  const text = modifiers & 2 ? '' : ch;
  await session.send('Input.dispatchKeyEvent', { type: text ? 'keyDown' : 'rawKeyDown', key: ch, code, text, unmodifiedText: ch, modifiers });
  await session.send('Input.dispatchKeyEvent', { type: 'keyUp', key: ch, code, modifiers });
}

// Types text key by key; characters outside the US layout go through pressChar.
export async function typeKeys(page, text) {
  for (const ch of text) {
    if (/^[\x20-\x7e]$/.test(ch)) await page.keyboard.press(ch === ' ' ? 'Space' : ch);
    else await pressChar(page, ch);
  }
}
