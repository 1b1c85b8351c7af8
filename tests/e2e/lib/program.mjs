// The real program for browser scenarios: started on a free loopback port
// with a fresh data folder (the first-start data signs in as admin/admin),
// and the sign-in through its own sign-in page.
//   startProgram() → { base, close() }   throws when there is no program
//   signIn(page, base, login, password)
// The program is $ZZ_BINARY (scripts/test.sh sets it), else build/zazaviruvuz.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before } from 'node:test';
import { openBrowser, pause, repoRoot, scaled } from './harness.mjs';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export async function startProgram({ timeoutMs = 30000 } = {}) {
  const binary = process.env.ZZ_BINARY || path.join(repoRoot, 'build', 'zazaviruvuz');
  if (!fs.existsSync(binary)) throw new Error(`no program at ${binary}: build it first`);
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zz-e2e-data-'));
  const address = `127.0.0.1:${await freePort()}`;
  const base = `http://${address}`;
  const child = spawn(binary, ['-nobrowser', '-data', dataDir, '-addr', address], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const close = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      const ended = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await Promise.race([ended, pause(scaled(5000))]);
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    }
    fs.rmSync(dataDir, { recursive: true, force: true });
  };
  const deadline = Date.now() + scaled(timeoutMs);
  for (;;) {
    if (child.exitCode !== null) {
      await close();
      throw new Error(`the program ended with ${child.exitCode}:\n${output}`);
    }
    try {
      // 503: the page that answers while the database is upgraded.
      const res = await fetch(`${base}/login?pw=1`, { redirect: 'manual' });
      if (res.status !== 503) break;
      throw new Error('upgrading');
    } catch {
      if (Date.now() > deadline) {
        await close();
        throw new Error(`the program did not answer within ${scaled(timeoutMs)} ms:\n${output}`);
      }
      await pause(100);
    }
  }
  return { base, output: () => output, close };
}

// Whether the program serves its sign-in page yet.
export async function hasSignInPage(base) {
  const res = await fetch(`${base}/login?pw=1`, { redirect: 'manual' });
  return res.status === 200;
}

// Signs in with the password form; fails when the page stays on /login.
export async function signIn(page, base, login = 'admin', password = 'admin') {
  await page.goto(`${base}/login?pw=1`);
  await page.fill('input[name="login"]', login);
  await page.fill('input[name="password"]', password);
  await Promise.all([page.waitForLoadState('load'), page.click('button:text-is("Войти")')]);
  assert.ok(!new URL(page.url()).pathname.startsWith('/login'), `still on ${page.url()} after signing in`);
}

// The program and a browser on it for the tests of one file: started before
// them (signed in when `login` is given), closed after them. A program that
// cannot start fails the file's tests rather than skipping them.
//   const ctx = useProgram({ login: 'admin' });  → ctx.program, ctx.page, ctx.browser
export function useProgram({ login, password = 'admin' } = {}) {
  const ctx = {};
  before(async () => {
    ctx.program = await startProgram();
    ctx.browser = await openBrowser();
    ctx.page = ctx.browser.page;
    ctx.dialogs = ctx.browser.dialogs;
    if (login) await signIn(ctx.page, ctx.program.base, login, password);
  });
  after(async () => {
    await ctx.browser?.close();
    await ctx.program?.close();
  });
  return ctx;
}

// Loads a page by an action and waits until it has arrived.
export async function landing(page, action) {
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), action()]);
  return new URL(page.url());
}
