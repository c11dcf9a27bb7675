// Drives the panel's page in headless Chromium against the real panel program, with a fake
// systemctl first on PATH, a temporary working directory and a temporary game-server log.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { chromiumOptions } from './browser.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const panelBin = path.resolve(process.env.PANEL_BIN || '');
const shotDir = path.resolve(process.env.SCREENSHOT_DIR || path.join(here, 'screenshots'));
const user = 'operator';
const pass = 'hearth-test-pass';

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'hearthpanel-ui-'));
const calls = path.join(tmp, 'systemctl-calls');
const stateFile = path.join(tmp, 'unit-state');
const failStart = path.join(tmp, 'fail-start');
const logFile = path.join(tmp, 'latest.log');

let panel;
let panelExit;
let panelOutput = '';
let base;
let context;
let page;
const dialogs = [];

function writeFakeSystemctl(binDir) {
  const script = `#!/bin/sh
# Records every call and keeps the unit's state in a file, as the test's service manager.
echo "$*" >> '${calls}'
case "$1" in
  is-active) if [ "$(cat '${stateFile}')" = active ]; then echo active; else echo inactive; exit 3; fi ;;
  start) if [ -e '${failStart}' ]; then exit 5; fi; echo active > '${stateFile}' ;;
  stop) echo inactive > '${stateFile}' ;;
  *) exit 1 ;;
esac
`;
  fs.mkdirSync(binDir);
  fs.writeFileSync(path.join(binDir, 'systemctl'), script, { mode: 0o755 });
  fs.writeFileSync(stateFile, 'inactive\n');
}

function initialLog() {
  const lines = [];
  for (let i = 0; i < 150; i++) {
    lines.push(`[10:00:${String(i % 60).padStart(2, '0')}] [Server thread/INFO]: Preparing spawn area: ${i}%`);
  }
  lines.push("[10:02:30] [Server thread/WARN]: Can't keep up! Is the server overloaded?");
  lines.push('[10:02:31] [Server thread/ERROR]: Encountered an unexpected exception');
  lines.push('[10:02:32] [Server thread/INFO]: <Mallory> <script>alert(1)</script>');
  // The game may be caught in the middle of writing its last line.
  lines.push('[10:02:33] [Server thread/INFO]: Saving chunks for level');
  return lines.join('\n');
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Polls check() until it returns a truthy value; bounded in time so a fault fails instead of hanging.
async function until(check, what, timeoutMs = 12000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await check();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}\npanel output:\n${panelOutput}`);
}

function canConnect(port) {
  return new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

function recordedCalls() {
  return fs.existsSync(calls) ? fs.readFileSync(calls, 'utf8').split('\n') : [];
}

async function stateOf() {
  return page.locator('#state').getAttribute('data-state');
}

async function visibleLines() {
  return page.locator('#log .line:visible').allTextContents();
}

function isAtBottom() {
  return page.$eval('#log', (el) => el.scrollHeight - el.scrollTop - el.clientHeight < 8);
}

before(async () => {
  assert.ok(fs.existsSync(panelBin), `panel binary not found: ${panelBin} (set PANEL_BIN)`);
  const binDir = path.join(tmp, 'bin');
  writeFakeSystemctl(binDir);
  const work = path.join(tmp, 'work');
  fs.mkdirSync(path.join(work, 'etc'), { recursive: true });
  fs.symlinkSync(path.resolve(here, '../../etc/static'), path.join(work, 'etc', 'static'));
  fs.writeFileSync(logFile, initialLog());

  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  panel = spawn(panelBin, [], {
    cwd: work,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: {
      ...process.env,
      PATH: `${binDir}:${process.env.PATH}`,
      PORT: String(port),
      LOG_LEVEL: 'info',
      HEARTHPANEL_TEST_LOG_PATH: logFile,
      BASIC_AUTH_USER: user,
      BASIC_AUTH_PASS: pass,
    },
  });
  panel.stdout.on('data', (d) => (panelOutput += d));
  panel.stderr.on('data', (d) => (panelOutput += d));
  panelExit = new Promise((resolve) => panel.once('exit', (code, signal) => resolve({ code, signal })));
  await until(async () => panel.exitCode === null && (await canConnect(port)), 'the panel to listen');

  context = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
    ...chromiumOptions(),
    viewport: { width: 1280, height: 900 },
    httpCredentials: { username: user, password: pass, origin: base },
  });
  page = context.pages()[0] || (await context.newPage());
  page.on('dialog', async (dialog) => {
    dialogs.push(dialog.type());
    if (dialog.type() === 'confirm') await dialog.accept();
    else await dialog.dismiss();
  });
  await page.goto(`${base}/ui/`);
});

after(async () => {
  await context?.close().catch(() => {});
  if (panel && panel.exitCode === null && panel.signalCode === null) panel.kill('SIGKILL');
  fs.rmSync(tmp, { recursive: true, force: true });
});

test('shows the stopped server and the configured level', async () => {
  await until(async () => (await stateOf()) === 'stopped', 'the state "stopped"');
  assert.equal(await page.locator('#state-text').textContent(), 'Stopped');
  assert.match(await page.locator('#checked').textContent(), /checked/);
  await until(async () => (await page.locator('#level').inputValue()) === 'info', 'the level "info"');
  assert.ok(await page.locator('#stop').isDisabled(), 'Stop is offered for a stopped server');
});

test('Start runs systemctl and the indicator turns to running', async () => {
  await page.locator('#start').click();
  await until(async () => (await stateOf()) === 'running', 'the state "running"');
  assert.ok(recordedCalls().includes('start minecraft'), `calls: ${recordedCalls()}`);
  assert.match(await page.locator('#action-message').textContent(), /^Started/);
});

test('log lines are shown as text and warnings and errors stand out', async () => {
  const hostile = '[10:02:32] [Server thread/INFO]: <Mallory> <script>alert(1)</script>';
  await until(async () => (await visibleLines()).includes(hostile), 'the hostile line as text');
  assert.equal(await page.locator('#log script').count(), 0);
  assert.equal(await page.evaluate(() => document.scripts.length), 1);
  assert.deepEqual(dialogs, []);
  const warn = page.locator('#log .line', { hasText: "Can't keep up" });
  const error = page.locator('#log .line', { hasText: 'unexpected exception' });
  assert.match(await warn.getAttribute('class'), /\bwarn\b/);
  assert.match(await error.getAttribute('class'), /\berror\b/);
  assert.equal(await page.locator('#log .line.warn, #log .line.error').count(), 2);
  assert.ok(await isAtBottom(), 'the view opens on the newest lines');
});

test('appended lines appear, followed unless the operator scrolled up', async () => {
  fs.appendFileSync(logFile, " 'world'\n[10:03:00] [Server thread/INFO]: Steve joined the game\n");
  await until(async () => (await visibleLines()).at(-1)?.endsWith('Steve joined the game'), 'the appended line');
  assert.deepEqual(
    (await visibleLines()).filter((l) => l.includes('Saving chunks')),
    ["[10:02:33] [Server thread/INFO]: Saving chunks for level 'world'"],
  );
  await until(isAtBottom, 'the view to follow the new line', 2000);

  await page.$eval('#log', (el) => (el.scrollTop = 0));
  fs.appendFileSync(logFile, '[10:03:05] [Server thread/INFO]: Alex joined the game\n');
  await until(async () => (await visibleLines()).at(-1)?.endsWith('Alex joined the game'), 'the second line');
  assert.equal(await page.$eval('#log', (el) => el.scrollTop), 0, 'the view jumped while scrolled up');
  await page.locator('#follow').click();
  assert.ok(await isAtBottom());
});

test('the filter keeps matching lines, ignoring case', async () => {
  const total = (await visibleLines()).length;
  await page.locator('#filter').fill('JOINED');
  assert.deepEqual(
    (await visibleLines()).map((l) => l.replace(/^.*: /, '')),
    ['Steve joined the game', 'Alex joined the game'],
  );
  assert.equal(await page.locator('#log-count').textContent(), `2 of ${total} lines`);
  await page.locator('#filter').fill('');
  assert.equal((await visibleLines()).length, total);
});

test('changing the level is stored by the panel', async () => {
  await page.locator('#level').selectOption('warn');
  await until(async () => /set to warn/.test(await page.locator('#level-message').textContent()), 'the new level');
  const reply = await fetch(`${base}/logger`, {
    headers: { Authorization: `Basic ${Buffer.from(`${user}:${pass}`).toString('base64')}` },
  });
  assert.equal(reply.status, 200);
  assert.deepEqual(await reply.json(), { level: 'warn' });
});

test('screenshots on desktop and phone widths', async () => {
  fs.mkdirSync(shotDir, { recursive: true });
  await page.screenshot({ path: path.join(shotDir, 'panel.png'), fullPage: true });
  await page.setViewportSize({ width: 390, height: 844 });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `the page is ${overflow}px wider than a phone screen`);
  await until(isAtBottom, 'the resized view to keep the newest line', 2000);
  await page.screenshot({ path: path.join(shotDir, 'panel-phone.png'), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 900 });
});

test('Stop asks first, then stops the server', async () => {
  await page.locator('#stop').click();
  await until(async () => (await stateOf()) === 'stopped', 'the state "stopped"');
  assert.deepEqual(dialogs, ['confirm']);
  assert.ok(recordedCalls().includes('stop minecraft'), `calls: ${recordedCalls()}`);
});

test("a failed start shows the panel's error text", async () => {
  fs.writeFileSync(failStart, '');
  try {
    await page.locator('#start').click();
    await until(async () => /failed/.test(await page.locator('#action-message').textContent()), 'the failure');
    assert.equal(await page.locator('#action-message').textContent(), 'Start failed: exit status 5');
    assert.equal(await stateOf(), 'stopped');
    assert.ok(await page.locator('#start').isEnabled(), 'Start stays disabled after the failure');
  } finally {
    fs.rmSync(failStart);
  }
});

test('a failed check reads as unknown, never as stopped', async () => {
  const cases = [
    ['an error reply', (route) => route.fulfill({ status: 502, body: 'upstream down' }), /upstream down/],
    ['a reply that is not JSON', (route) => route.fulfill({ status: 200, body: '<html>' }), /unexpected answer/],
    ['a wrong JSON shape', (route) => route.fulfill({ status: 200, body: '{"status":"no"}' }), /unexpected answer/],
    ['a network failure', (route) => route.abort('connectionrefused'), /network error/],
  ];
  const isStatus = (url) => url.pathname === '/minecraft-status';
  try {
    for (const [name, answer, note] of cases) {
      await page.unroute(isStatus);
      await page.route(isStatus, answer);
      await page.reload();
      await until(async () => (await stateOf()) === 'unknown', `"unknown" on ${name}`);
      assert.match(await page.locator('#checked').textContent(), note, name);
      assert.ok(await page.locator('#start').isEnabled(), `Start disabled on ${name}`);
    }
  } finally {
    await page.unroute(isStatus);
  }
  await page.reload();
  await until(async () => (await stateOf()) === 'stopped', 'the state "stopped" again');
});

test('the panel exits 0 on SIGTERM', async () => {
  await context.close();
  context = undefined;
  panel.kill('SIGTERM');
  const exit = await Promise.race([panelExit, new Promise((r) => setTimeout(() => r('timeout'), 15000))]);
  assert.deepEqual(exit, { code: 0, signal: null }, `panel output:\n${panelOutput}`);
});
