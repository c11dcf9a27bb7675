// Drives the panel's page in headless Chromium against the real panel program, with a fake
// systemctl first on PATH, a temporary working directory, a temporary game-server log and a
// small fake game answering the Server List Ping. One panel serves every test; each test gets a
// page of its own and sets the unit, the log and the level it starts from, so that what one test
// does or leaves behind, failing or not, cannot reach the next.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { chromiumOptions } from './browser.mjs';
import {
  axeViolations, explainTimeouts, freePort, freshPage, launchPanel, makeWorkDir, requestOnce, setPanelLevel, startFakeGame,
  stopPanel as stopChild, until, watchReads, writeFakeSystemctl,
} from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const panelBin = path.resolve(process.env.PANEL_BIN || '');
const shotDir = path.resolve(process.env.SCREENSHOT_DIR || path.join(here, 'screenshots'));
const user = 'operator';
const pass = 'hearth-test-pass';
const authorization = `Basic ${Buffer.from(`${user}:${pass}`).toString('base64')}`;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'hearthpanel-ui-'));
const calls = path.join(tmp, 'systemctl-calls');
const stateFile = path.join(tmp, 'unit-state');
const factsFile = path.join(tmp, 'unit-facts');
const delayFile = path.join(tmp, 'job-seconds');
const failStart = path.join(tmp, 'fail-start');
// The game's folder: its log in logs/, its server.properties beside them.
const logFile = path.join(tmp, 'logs', 'latest.log');

let panel;
let panelOutput = '';
explainTimeouts(() => `panel output:\n${panelOutput}`);
let port;
let base;
let binDir;
let work;
let unit; // the fake systemctl
let browser;
// The test's own page, its context and the dialogs it showed.
let context;
let page;
let dialogs;
let game;

const stackTrace = [
  '[10:02:31] [Server thread/ERROR]: Encountered an unexpected exception',
  'net.minecraft.ReportedException: Ticking entity',
  '\tat net.minecraft.server.MinecraftServer.tickChildren(MinecraftServer.java:1234)',
  'Caused by: java.lang.NullPointerException: Cannot invoke "Entity.getX()"',
  '\tat net.minecraft.world.entity.Mob.tick(Mob.java:321)',
  '\t... 3 more',
];

function initialLog() {
  const lines = [];
  for (let i = 0; i < 150; i++) {
    lines.push(`[10:00:${String(i % 60).padStart(2, '0')}] [Server thread/INFO]: Preparing spawn area: ${i}%`);
  }
  lines.push("[10:02:30] [Server thread/WARN]: Can't keep up! Is the server overloaded?");
  lines.push(...stackTrace);
  lines.push('[10:02:32] [Server thread/INFO]: <Mallory> <script>alert(1)</script>');
  // The game may be caught in the middle of writing its last line.
  lines.push('[10:02:33] [Server thread/INFO]: Saving chunks for level');
  return lines.join('\n');
}

// The first log with its last line written to the end.
function wholeLog() {
  return `${initialLog()} 'world'\n`;
}

// Lines numbered from `from`, each `width` bytes with its line feed, so byte offsets are easy.
function numberedLines(count, from = 0, width = 100) {
  let out = '';
  for (let i = from; i < from + count; i++) out += `${String(i).padStart(6, '0')} line`.padEnd(width - 1, '.') + '\n';
  return out;
}

function recordedCalls() {
  return fs.existsSync(calls) ? fs.readFileSync(calls, 'utf8').split('\n') : [];
}

async function stateOf() {
  return page.locator('#state').getAttribute('data-state');
}

function message() {
  return page.locator('#action-message').textContent();
}

// The message, the state and whether each of Start and Stop is offered, read at one moment.
function actionShown() {
  return page.evaluate(() => {
    const offered = (id) => document.getElementById(id).getAttribute('aria-disabled') !== 'true';
    return {
      message: document.getElementById('action-message').textContent,
      state: document.getElementById('state').dataset.state,
      buttons: { start: offered('start'), stop: offered('stop') },
    };
  });
}

async function offeredButtons() {
  return (await actionShown()).buttons;
}

function logRequestsOf(p) {
  const seen = [];
  const onRequest = (r) => {
    if (new URL(r.url()).pathname !== '/minecraft-log') return;
    const headers = r.headers();
    seen.push({ range: headers.range, stream: (headers.accept || '').includes('text/event-stream') });
  };
  p.on('request', onRequest);
  return { seen, stop: () => p.off('request', onRequest) };
}

async function isLive() {
  return (await page.locator('#log-updated').textContent()) === 'live';
}

// The lines the filter lets through (lines out of view have no box, so they never count as
// visible to Playwright).
async function visibleLines() {
  return page.$$eval('#log .line:not([hidden])', (els) => els.map((el) => el.textContent));
}

async function allLines() {
  return page.locator('#log .line').allTextContents();
}

function focusedId() {
  return page.evaluate(() => document.activeElement?.id);
}

// Numbers of the numbered lines shown, checked to run on without a gap or a repeat.
async function shownNumbers() {
  const numbers = (await allLines()).map((l) => Number(l.slice(0, 6)));
  numbers.forEach((n, i) => assert.equal(n, numbers[0] + i, `line ${i} breaks the run`));
  return { first: numbers[0], last: numbers.at(-1), count: numbers.length };
}

async function startPanel() {
  panel = await launchPanel({
    bin: panelBin,
    cwd: work,
    binDir,
    port,
    env: { LOG_LEVEL: 'info', HEARTHPANEL_TEST_LOG_PATH: logFile, BASIC_AUTH_USER: user, BASIC_AUTH_PASS: pass },
    onOutput: (d) => (panelOutput += d),
  });
}

async function stopPanel() {
  await stopChild(panel, () => panelOutput);
}

// Whether every line held is drawn; a large block is drawn a slice at a time.
async function allDrawn() {
  const count = await page.locator('#log-count').textContent();
  const drawn = await page.locator('#log .line').count();
  return drawn > 0 && count === `${drawn.toLocaleString('en')} ${drawn === 1 ? 'line' : 'lines'}`;
}

// The page's word for each state of the unit a test starts from.
const SHOWN = { active: 'running', inactive: 'stopped' };

// Opens the page on the unit in `unitState` and the log `text`, and waits until it shows the
// state and the whole log, at its end.
async function openPanel({ unitState = 'inactive', text = initialLog() } = {}) {
  unit.reset(unitState);
  fs.writeFileSync(logFile, text);
  await page.goto(`${base}/ui/`);
  await until(
    async () => (await stateOf()) === SHOWN[unitState] && (await allDrawn()) && (await isAtBottom()),
    `the page on a unit ${unitState}, its log drawn and in view at its end`,
  );
}

function isAtBottom() {
  return page.$eval('#log', (el) => el.scrollHeight - el.scrollTop - el.clientHeight < 8);
}

before(async () => {
  assert.ok(fs.existsSync(panelBin), `panel binary not found: ${panelBin} (set PANEL_BIN)`);
  binDir = path.join(tmp, 'bin');
  unit = writeFakeSystemctl(binDir, { calls, state: stateFile, failStart, facts: factsFile, jobSeconds: delayFile });
  work = makeWorkDir(path.join(tmp, 'work'));
  fs.mkdirSync(path.dirname(logFile));
  fs.writeFileSync(logFile, initialLog());
  game = await startFakeGame({ version: { name: '1.20.4', protocol: 765 }, players: { max: 20, online: 3 } });
  fs.writeFileSync(path.join(tmp, 'server.properties'), `motd=A world\nserver-port=${game.address().port}\n`);

  port = await freePort();
  base = `http://127.0.0.1:${port}`;
  await startPanel();
  browser = await chromium.launch(chromiumOptions());
});

// Every test starts here: the panel up and at level info, the unit stopped with no job of an
// earlier test under way, the first log, and a page of its own, not opened yet.
beforeEach(async () => {
  if (panel.exitCode !== null || panel.signalCode !== null) await startPanel();
  else panel.kill('SIGCONT');
  unit.reset();
  fs.writeFileSync(logFile, initialLog());
  await setPanelLevel(base, 'info', authorization);
  ({ context, page, dialogs } = await freshPage(browser, {
    httpCredentials: { username: user, password: pass, origin: base },
    acceptDownloads: true,
  }));
});

afterEach(async () => {
  await context?.close();
});

after(async () => {
  await browser?.close().catch(() => {});
  game?.close();
  if (panel && panel.exitCode === null && panel.signalCode === null) {
    panel.kill('SIGCONT');
    panel.kill('SIGKILL');
  }
  fs.rmSync(tmp, { recursive: true, force: true });
});

test('shows the stopped server and the configured level', async () => {
  await openPanel();
  await until(async () => (await stateOf()) === 'stopped', 'the state "stopped"');
  assert.equal(await page.locator('#state-text').textContent(), 'Stopped');
  assert.match(await page.locator('#checked').textContent(), /checked/);
  await until(async () => (await page.locator('#level').inputValue()) === 'info', 'the level "info"');
  assert.deepEqual(await offeredButtons(), { start: true, stop: false });
  assert.match(await page.locator('#start').getAttribute('class'), /\bprimary\b/);
});

test('Start runs systemctl, the indicator turns to running and focus stays on Start', async () => {
  await openPanel();
  await page.locator('#start').click();
  await until(async () => (await stateOf()) === 'running', 'the state "running"');
  assert.ok(recordedCalls().includes('start minecraft'), `calls: ${recordedCalls()}`);
  assert.match(await message(), /^Started/);
  assert.deepEqual(await offeredButtons(), { start: false, stop: true });
  assert.equal(await focusedId(), 'start');
});

// A time as systemctl prints it for a host on UTC.
function systemdTime(date) {
  const day = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'][date.getUTCDay()];
  return `${day} ${date.toISOString().slice(0, 19).replace('T', ' ')} UTC`;
}

test('the server card shows what the server is doing', async () => {
  await openPanel({ unitState: 'active' });
  const since = new Date(Date.now() - (2 * 60 + 5) * 60000);
  fs.writeFileSync(factsFile, `StateChangeTimestamp=${systemdTime(since)}\nMemoryCurrent=2147483648\nCPUUsageNSec=5000000000\nMainPID=1234\n`);
  const facts = () =>
    page.$$eval('.facts > div:not([hidden])', (els) => els.map((el) => [el.querySelector('dt').textContent, el.querySelector('dd').textContent]));
  try {
    await until(async () => (await page.locator('#fact-pid dd').textContent()) === '1234', 'the figures');
    assert.deepEqual(
      (await facts()).filter(([name]) => name !== 'CPU'),
      [['Up for', '2 h 5 min'], ['Players', '3 of 20'], ['Memory', '2.0 GiB'], ['Version', '1.20.4'], ['PID', '1234']],
    );
    // CPU use needs two answers to compare.
    await until(async () => page.locator('#fact-cpu').isVisible(), 'the CPU use');
    assert.match(await page.locator('#fact-cpu dd').textContent(), /^\d+ %$/);
  } finally {
    fs.rmSync(factsFile);
  }
  await until(async () => page.locator('#fact-pid').isHidden(), 'the figures to go with the file');
});

test('log lines are shown as text and warnings and errors stand out', async () => {
  await openPanel();
  const hostile = '[10:02:32] [Server thread/INFO]: <Mallory> <script>alert(1)</script>';
  await until(async () => (await visibleLines()).includes(hostile), 'the hostile line as text');
  assert.equal(await page.locator('#log script').count(), 0);
  const foreign = await page.evaluate(() => [...document.scripts].filter((s) => !s.src || !new URL(s.src).pathname.startsWith('/ui/')).length);
  assert.equal(foreign, 0, "scripts that are not the page's own files");
  assert.deepEqual(dialogs, []);
  const warn = page.locator('#log .line', { hasText: "Can't keep up" });
  const error = page.locator('#log .line', { hasText: 'unexpected exception' });
  assert.match(await warn.getAttribute('class'), /\bwarn\b/);
  assert.match(await error.getAttribute('class'), /\berror\b/);
  assert.equal(await page.locator('#log .line.warn').count(), 1);
  assert.deepEqual(await page.locator('#log .line.error').allTextContents(), stackTrace);
  assert.match(await page.locator('#log-updated').textContent(), /^(updated |live$)/);
  assert.ok(await isAtBottom(), 'the view opens on the newest lines');
});

test('appended lines are pushed, followed unless the operator scrolled up', async () => {
  await openPanel();
  await until(isLive, 'the pushed lines');
  const requests = logRequestsOf(page);
  fs.appendFileSync(logFile, " 'world'\n[10:03:00] [Server thread/INFO]: Steve joined the game\n");
  await until(async () => (await visibleLines()).at(-1)?.endsWith('Steve joined the game'), 'the appended line');
  assert.deepEqual(
    (await visibleLines()).filter((l) => l.includes('Saving chunks')),
    ["[10:02:33] [Server thread/INFO]: Saving chunks for level 'world'"],
  );
  await until(isAtBottom, 'the view to follow the new line');

  await page.$eval('#log', (el) => (el.scrollTop = 0));
  await until(async () => page.locator('#follow').isVisible(), 'the view to stop following');
  fs.appendFileSync(logFile, '[10:03:05] [Server thread/INFO]: Alex joined the game\n');
  await until(async () => (await visibleLines()).at(-1)?.endsWith('Alex joined the game'), 'the second line');
  assert.equal(await page.$eval('#log', (el) => el.scrollTop), 0, 'the view jumped while scrolled up');
  await page.locator('#follow').click();
  assert.ok(await isAtBottom());
  // Pushed, not polled: the page asked for nothing more meanwhile.
  requests.stop();
  assert.deepEqual(requests.seen, []);
});

test('a line the game is still writing shows once, whole, when written', async () => {
  await openPanel({ text: wholeLog() });
  await until(isLive, 'the pushed lines');
  const line = '[10:03:10] [Server thread/INFO]: <Zoë> hi';
  const bytes = Buffer.from(`${line}\n`);
  const cut = bytes.indexOf(0xc3) + 1; // inside the two bytes of "ë"
  const before = await allLines();
  // Every line drawn from here on, however briefly.
  await page.$eval('#log', (box) => {
    window.drawnLines = new Set();
    new MutationObserver((changes) => {
      for (const change of changes) {
        for (const node of change.addedNodes) {
          if (node.matches?.('.line')) window.drawnLines.add(node);
          node.querySelectorAll?.('.line').forEach((el) => window.drawnLines.add(el));
        }
      }
    }).observe(box, { childList: true, subtree: true });
  });
  const watch = await watchReads(logFile);
  try {
    fs.appendFileSync(logFile, bytes.subarray(0, cut));
    // The panel has looked at the part: what it pushes of it comes before the rest.
    await until(() => watch.reads() > 0, 'the panel to read the part of the line');
  } finally {
    watch.close();
  }
  assert.deepEqual(await allLines(), before, 'a part of a line was shown');
  fs.appendFileSync(logFile, bytes.subarray(cut));
  await until(async () => (await allLines()).at(-1) === line, 'the whole line');
  assert.deepEqual(await allLines(), [...before, line]);
  assert.deepEqual(await page.evaluate(() => [...window.drawnLines].map((el) => el.textContent)), [line], 'a part of a line was shown');
});

test('the filter keeps matching lines with their stack traces, ignoring case', async () => {
  await openPanel({
    text: `${wholeLog()}[10:03:00] [Server thread/INFO]: Steve joined the game\n[10:03:05] [Server thread/INFO]: Alex joined the game\n`,
  });
  const total = (await visibleLines()).length;
  const cases = [
    ['a plain match', 'JOINED', ['[10:03:00] [Server thread/INFO]: Steve joined the game', '[10:03:05] [Server thread/INFO]: Alex joined the game']],
    ['the line that starts a trace', 'unexpected exception', stackTrace],
    ['a line inside a trace', 'nullpointer', stackTrace],
    ['nothing', 'no such text', []],
  ];
  for (const [name, filter, expected] of cases) {
    await page.locator('#filter').fill(filter);
    await until(async () => (await page.locator('#log-count').textContent()) === `${expected.length} of ${total} lines`, name);
    assert.deepEqual(await visibleLines(), expected, name);
  }
  await page.locator('#filter').fill('');
  await until(async () => (await visibleLines()).length === total, 'every line again');
});

async function panelLevel() {
  const reply = await requestOnce(`${base}/logger`, { headers: { Authorization: authorization } });
  assert.equal(reply.status, 200);
  return JSON.parse(reply.text).level;
}

test('changing the level is stored by the panel and focus stays on the selector', async () => {
  await openPanel();
  await page.locator('#level').focus();
  await page.locator('#level').selectOption('warn');
  await until(async () => /set to warn/.test(await page.locator('#level-message').textContent()), 'the new level');
  assert.equal(await focusedId(), 'level');
  assert.equal(await panelLevel(), 'warn');
});

test('arrows on the closed level selector send nothing until Enter', async () => {
  await setPanelLevel(base, 'warn', authorization);
  await openPanel();
  await until(async () => (await page.locator('#level').inputValue()) === 'warn', 'the level "warn"');
  const puts = [];
  const onRequest = (r) => {
    if (r.method() === 'PUT') puts.push(r.postData());
  };
  page.on('request', onRequest);
  try {
    await page.locator('#level').focus();
    await page.keyboard.press('ArrowDown'); // error
    await page.keyboard.press('ArrowDown'); // dpanic
    await until(async () => (await page.locator('#level-message').textContent()) === 'Enter sets dpanic, as does leaving the list; Escape keeps warn', 'the arrows taken');
    // A request the page makes now is seen after any the arrows made.
    await page.evaluate(() => fetch('../logger').then((r) => r.status));
    assert.deepEqual(puts, []);
    assert.equal(await panelLevel(), 'warn');
    await page.keyboard.press('Enter');
    await until(async () => /set to dpanic/.test(await page.locator('#level-message').textContent()), 'the level chosen');
    assert.deepEqual(puts, ['{"level":"dpanic"}']);
    // Leaving the selector commits too.
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Tab');
    await until(async () => (await panelLevel()) === 'error', 'the level left on');
    assert.equal(puts.length, 2);
  } finally {
    page.off('request', onRequest);
  }
  await page.locator('#level').selectOption('info');
  await until(async () => (await panelLevel()) === 'info', 'the level back');
});

test('the newest line is in view without scrolling the page, on laptops and a phone', async () => {
  await openPanel();
  fs.mkdirSync(shotDir, { recursive: true });
  const sizes = [['1366x768', 1366, 768], ['1280x800', 1280, 800], ['phone', 390, 844], ['phone with browser bars', 390, 664]];
  for (const [name, width, height] of sizes) {
    await page.setViewportSize({ width, height });
    await until(isAtBottom, `the view to keep the newest line at ${name}`);
    const fit = await page.evaluate(() => {
      const last = [...document.querySelectorAll('#log .line')].at(-1).getBoundingClientRect();
      return {
        below: last.bottom - window.innerHeight,
        wider: document.documentElement.scrollWidth - window.innerWidth,
        scrolled: window.scrollY,
      };
    });
    assert.deepEqual({ ...fit, below: Math.max(0, fit.below), wider: Math.max(0, fit.wider) }, { below: 0, wider: 0, scrolled: 0 }, name);
    await page.screenshot({ path: path.join(shotDir, `panel-${name}.png`) });
  }
  await page.setViewportSize({ width: 1280, height: 900 });
});

test('"Jump to latest" covers no line', async () => {
  await openPanel();
  await page.setViewportSize({ width: 390, height: 664 });
  try {
    await until(isAtBottom, 'the view to follow at the new size');
    await page.locator('#log').hover();
    await page.mouse.wheel(0, -200);
    await until(async () => page.locator('#follow').isVisible(), 'the button');
    const covered = await page.evaluate(() => {
      const button = document.getElementById('follow').getBoundingClientRect();
      const box = document.getElementById('log').getBoundingClientRect();
      return button.top < box.bottom && button.bottom > box.top;
    });
    assert.equal(covered, false);
    await page.locator('#follow').click();
    assert.ok(await isAtBottom());
  } finally {
    await page.setViewportSize({ width: 1280, height: 900 });
  }
});

test('Stop asks first, then stops the server, and focus stays on Stop', async () => {
  await openPanel({ unitState: 'active' });
  await page.locator('#stop').click();
  await until(async () => (await stateOf()) === 'stopped', 'the state "stopped"');
  assert.deepEqual(dialogs, ['confirm']);
  assert.ok(recordedCalls().includes('stop minecraft'), `calls: ${recordedCalls()}`);
  assert.equal(await focusedId(), 'stop');
});

test("a failed start shows the panel's error text", async () => {
  await openPanel();
  fs.writeFileSync(failStart, '');
  try {
    await page.locator('#start').click();
    await until(async () => /failed/.test(await message()), 'the failure');
    assert.equal(await message(), 'Start failed: systemd knows no unit named minecraft (exit status 5)');
    assert.equal(await stateOf(), 'stopped');
    assert.deepEqual(await offeredButtons(), { start: true, stop: false });
  } finally {
    fs.rmSync(failStart);
  }
});

// The page's controls against what is behind them: borders, the focus ring and the placeholder.
function controlContrast() {
  return page.evaluate(() => {
    const rgb = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
    const lum = ([r, g, b]) => {
      const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const ratio = (a, b) => {
      const [x, y] = [lum(rgb(a)), lum(rgb(b))].sort((p, q) => q - p);
      return Math.round(((x + 0.05) / (y + 0.05)) * 100) / 100;
    };
    const behind = (el) => {
      for (let e = el.parentElement; e; e = e.parentElement) {
        const bg = getComputedStyle(e).backgroundColor;
        if (!/^rgba\(.*, 0\)$/.test(bg)) return bg;
      }
      return 'rgb(255, 255, 255)';
    };
    const out = {};
    for (const el of document.querySelectorAll('input, select, button')) {
      if (el.getAttribute('aria-disabled') === 'true' || el.disabled || !el.offsetParent) continue;
      out[`${el.id} border`] = ratio(getComputedStyle(el).borderTopColor, behind(el));
    }
    const filter = document.getElementById('filter');
    out['filter focus ring'] = ratio(getComputedStyle(filter).outlineColor, behind(filter));
    out['filter placeholder'] = ratio(getComputedStyle(filter, '::placeholder').color, getComputedStyle(filter).backgroundColor);
    return out;
  });
}

test('contrast and other checks of axe-core pass in the light and the dark scheme', async () => {
  await openPanel();
  // Texts that show only now and then: an error, a late log, the level's note.
  await page.evaluate(() => {
    showMessage('log-message', 'Could not read the log: a test error', true);
    showMessage('level-message', 'Could not set the level: a test error', true);
    const updated = document.getElementById('log-updated');
    updated.dataset.late = 'true';
    updated.textContent = 'not updated since 10:00:00';
  });
  await page.locator('#filter').focus();
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Tab'); // a focus ring, as the keyboard gives it
  try {
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      assert.deepEqual(await axeViolations(page), [], scheme);
      const low = Object.entries(await controlContrast()).filter(([name, r]) => r < (name.endsWith('placeholder') ? 4.5 : 3));
      assert.deepEqual(low, [], scheme);
    }
  } finally {
    await page.emulateMedia({ colorScheme: null });
    await page.evaluate(() => {
      showMessage('log-message', '', false);
      showMessage('level-message', '', false);
    });
  }
});

test('a slow start reads as starting until it is done, never as failed', async () => {
  await openPanel();
  await until(isLive, 'the pushed lines');
  // The log is replaced meanwhile; the note that says so clears by itself.
  const fresh = path.join(path.dirname(logFile), 'fresh.log');
  fs.writeFileSync(fresh, fs.readFileSync(logFile));
  fs.renameSync(fresh, logFile);
  await until(async () => /rotated or truncated/.test(await page.locator('#log-message').textContent()), 'the note');

  // The first check after the panel's answer is held until the test has looked, so that a
  // "Started" shown before a check says so is caught.
  const isInfo = (url) => url.pathname === '/minecraft-info';
  const isStatus = (r) => new URL(r.url()).pathname === '/minecraft-status';
  let answered = false;
  let holding = true;
  const held = [];
  page.on('response', (r) => {
    if (isStatus(r)) answered = true;
  });
  await page.route(isInfo, (route) => (holding && answered ? held.push(route) : route.continue()));
  fs.writeFileSync(delayFile, '20');
  try {
    const clicked = Date.now();
    await page.locator('#start').click();
    await until(async () => (await message()) === 'Starting…', '"Starting…"');
    assert.equal(await stateOf(), 'starting');
    assert.deepEqual(await offeredButtons(), { start: false, stop: false });
    // Watched, past the 15 s after which a request counts as unanswered elsewhere on the page,
    // until the panel answers.
    const starting = { message: 'Starting…', state: 'starting', buttons: { start: false, stop: false } };
    let watched = 0;
    const after = await until(
      async () => {
        const shown = await actionShown();
        if (shown.message !== starting.message || held.length > 0) return shown;
        assert.deepEqual(shown, starting);
        watched = Date.now() - clicked;
        return false;
      },
      'the answer to the start',
      40000,
    );
    assert.ok(watched >= 17000, `watched for ${watched} ms only`);
    if (after.message !== starting.message) assert.equal(after.state, 'running', `"${after.message}" beside the state ${after.state}`);
    holding = false;
    for (const route of held) await route.continue();
    await page.unroute(isInfo);
    await until(async () => /^Started at /.test(await message()), 'the start to be done');
    assert.equal(await stateOf(), 'running');
    assert.equal(await page.locator('#log-message').textContent(), '');
  } finally {
    fs.rmSync(delayFile, { force: true });
  }
});

test('a stop longer than the panel waits is told as still under way, and watched until done', async () => {
  await openPanel({ unitState: 'active' });
  fs.writeFileSync(delayFile, '40');
  try {
    await page.locator('#stop').click();
    await until(async () => (await message()) === 'Stopping…', '"Stopping…"');
    // The panel gives systemctl 30 s; systemd goes on with the stop.
    await until(
      async () => (await message()) === 'Stop is taking a while: systemd is still working on it.',
      'the panel to stop waiting',
      40000,
    );
    assert.equal(await stateOf(), 'stopping');
    assert.deepEqual(await offeredButtons(), { start: false, stop: false });
    await until(async () => /^Stopped at /.test(await message()), 'the stop to be done', 20000);
    assert.equal(await stateOf(), 'stopped');
    assert.deepEqual(await offeredButtons(), { start: true, stop: false });
  } finally {
    fs.rmSync(delayFile, { force: true });
  }
});

test('a failed check reads as unknown, never as stopped', async () => {
  await openPanel();
  const cases = [
    ['an error reply', (route) => route.fulfill({ status: 502, body: 'upstream down' }), /upstream down/],
    ['a reply that is not JSON', (route) => route.fulfill({ status: 200, body: '<html>' }), /unexpected answer/],
    ['a wrong JSON shape', (route) => route.fulfill({ status: 200, body: '"active"' }), /unexpected answer/],
    ['no state from systemd', (route) => route.fulfill({ status: 200, body: '{}' }), /systemd gave no state/],
    ['a network failure', (route) => route.abort('connectionrefused'), /network error/],
  ];
  const isStatus = (url) => url.pathname === '/minecraft-info';
  try {
    for (const [name, answer, note] of cases) {
      await page.unroute(isStatus);
      await page.route(isStatus, answer);
      await page.reload();
      await until(async () => (await stateOf()) === 'unknown', `"unknown" on ${name}`);
      assert.match(await page.locator('#checked').textContent(), note, name);
      assert.deepEqual(await offeredButtons(), { start: true, stop: true }, name);
      assert.doesNotMatch((await page.locator('#start').getAttribute('class')) || '', /\bprimary\b/, name);
    }
  } finally {
    await page.unroute(isStatus);
  }
  await page.reload();
  await until(async () => (await stateOf()) === 'stopped', 'the state "stopped" again');
});

test('"no answer since" names the last answer, not a failed check after it', async () => {
  await openPanel();
  const checked = () => page.locator('#checked').textContent();
  await page.reload();
  await until(async () => /^checked /.test(await checked()), 'a first answer');
  const answeredAt = (await checked()).slice('checked '.length);
  // The next check fails at once; the ones after it get no answer.
  const isStatus = (url) => url.pathname === '/minecraft-info';
  let failed = false;
  const held = [];
  await page.route(isStatus, (route) => {
    if (failed) return held.push(route);
    failed = true;
    return route.abort('connectionrefused');
  });
  try {
    // The failed check keeps the time of the last answer in view.
    await until(async () => /^check failed /.test(await checked()), 'the failed check');
    assert.ok((await checked()).endsWith(`: network error; last answer ${answeredAt}`), await checked());
    await until(async () => /^no answer since /.test(await checked()), 'the late note');
    assert.ok(failed, 'no check failed before the note');
    assert.equal(await checked(), `no answer since ${answeredAt}`);
  } finally {
    await page.unroute(isStatus);
    for (const route of held) await route.continue().catch(() => {});
  }
});

test('a panel that stops answering reads as unknown at once, then as not answering', async () => {
  await openPanel();
  await until(async () => (await stateOf()) === 'stopped', 'a fresh state');
  await until(isLive, 'the pushed lines');
  panel.kill('SIGSTOP'); // it still accepts connections, but answers nothing
  try {
    await until(async () => (await stateOf()) === 'unknown', 'the overdue check to read as unknown');
    assert.match(await page.locator('#checked').textContent(), /^no answer since /);
    assert.equal(await page.locator('#fact-players').isVisible(), false, 'figures of a server that does not answer');
    // The stream's comment is 15 s overdue, and then the stream is given up.
    await until(async () => (await page.locator('#log-updated').getAttribute('data-late')) === 'true', 'the log marked late', 20000);
    assert.match(await page.locator('#log-updated').textContent(), /^not updated since /);
    await until(
      async () => (await page.locator('#log-message').textContent()) === 'Could not read the log: the panel did not answer',
      'the log request to give up',
      25000,
    );
    assert.ok(await page.locator('.save-log').isHidden(), 'a log that cannot be read is offered for saving');
    await until(async () => /: the panel did not answer; last answer /.test(await page.locator('#checked').textContent()), 'the check to give up');
  } finally {
    panel.kill('SIGCONT');
  }
  await until(async () => (await stateOf()) === 'stopped', 'the state again');
  await until(async () => (await page.locator('#log-message').textContent()) === '', 'the log error to clear');
  assert.equal(await page.locator('#log-updated').getAttribute('data-late'), null);
  assert.ok(await page.locator('.save-log').isVisible());
});

test('the view follows the log across a panel restart', async () => {
  await openPanel({ text: wholeLog() });
  const before = await allLines();
  await stopPanel();
  fs.appendFileSync(logFile, '[10:04:00] [Server thread/INFO]: written while the panel was down\n');
  await until(async () => (await stateOf()) === 'unknown', 'the state "unknown"');
  await until(async () => /network error/.test(await page.locator('#log-message').textContent()), 'the log error');
  await startPanel();
  fs.appendFileSync(logFile, '[10:04:01] [Server thread/INFO]: written after the restart\n');
  await until(async () => (await allLines()).at(-1)?.endsWith('written after the restart'), 'the line after the restart');
  assert.deepEqual((await allLines()).slice(0, before.length), before);
  assert.deepEqual((await allLines()).slice(before.length), [
    '[10:04:00] [Server thread/INFO]: written while the panel was down',
    '[10:04:01] [Server thread/INFO]: written after the restart',
  ]);
  await until(async () => (await stateOf()) === 'stopped', 'the state again');
});

test('a rotated or truncated log is read anew', async () => {
  await openPanel();
  const cases = [
    ['a file shorter than the one held', '[11:00:00] [Server thread/INFO]: new log\n'],
    ['a file longer than the one held', numberedLines(80)],
  ];
  for (const [name, text] of cases) {
    fs.writeFileSync(logFile, text);
    const expected = text.trimEnd().split('\n');
    await until(async () => (await allLines()).join('\n') === expected.join('\n'), `the view of ${name}`);
    assert.match(await page.locator('#log-message').textContent(), /rotated or truncated/, name);
  }
});

// Whether the same line is in view at the same height, give or take a pixel of rounding.
function samePlace(a, b) {
  return a.number === b.number && Math.abs(a.offset - b.offset) <= 1;
}

// The first line in the log's view: its number and how far below the box's top it is.
function lineInView() {
  return page.evaluate(() => {
    const box = document.getElementById('log').getBoundingClientRect();
    for (const el of document.querySelectorAll('#log .line')) {
      const r = el.getBoundingClientRect();
      if (r.bottom > box.top) return { number: Number(el.textContent.slice(0, 6)), offset: Math.round(r.top - box.top) };
    }
    return null;
  });
}

test('a long log shows its end first and earlier lines on request, keeping the place', async () => {
  const requests = logRequestsOf(page);
  try {
    await openPanel({ text: numberedLines(7000) }); // 700,000 bytes
    const tail = await shownNumbers();
    assert.equal(tail.last, 6999);
    // 262,144 bytes from the end falls inside line 4378; the view starts at the next whole line.
    assert.equal(tail.first, 4379);
    assert.equal(requests.seen[0].range, 'bytes=-262144');
    assert.equal(await page.locator('#log-count').textContent(), `${tail.count.toLocaleString('en')} lines`);

    // Tab goes through the filter, "Show earlier lines" and the lines in the order they are seen.
    await page.locator('#filter').focus();
    await page.keyboard.press('Tab');
    assert.equal(await focusedId(), 'earlier');
    await page.keyboard.press('Tab');
    assert.equal(await focusedId(), 'log');

    await page.$eval('#log', (el) => (el.scrollTop = 12345));
    const reading = await lineInView();
    await page.locator('#earlier').click();
    await until(async () => (await allDrawn()) && (await shownNumbers()).first < tail.first, 'earlier lines');
    assert.deepEqual(await shownNumbers(), { first: 1758, last: 6999, count: 5242 });
    assert.ok(samePlace(await lineInView(), reading), `the line being read moved: ${JSON.stringify([reading, await lineInView()])}`);
    assert.ok(await page.locator('#earlier').isVisible(), 'more is left to fetch');
    await page.locator('#earlier').click();
    await until(async () => (await allDrawn()) && (await shownNumbers()).first === 0, 'the start of the log');
    assert.ok(samePlace(await lineInView(), reading), `the line being read moved: ${JSON.stringify([reading, await lineInView()])}`);
    assert.ok(await page.locator('#earlier').isHidden(), 'nothing earlier is offered at the start');
    assert.equal(await focusedId(), 'log');
    // Every read of the file names a range: the whole file is never fetched.
    const reads = requests.seen.filter((r) => !r.stream);
    assert.ok(reads.every((r) => /^bytes=\d*-\d*$/.test(r.range)), `ranges: ${reads.map((r) => r.range)}`);
  } finally {
    requests.stop();
  }
});

test('a line longer than a whole read is shown from where it is cut, and joined whole on request', async () => {
  const tail = 262144; // the page's first read, and each read of earlier lines
  const end = 300 + 600000;
  // Three short lines, then one that the game writes for a while without a line feed.
  await openPanel({ text: numberedLines(3) + 'x'.repeat(600000) });
  // Whether the view shows the file from byte `start` on, with no gap or repeat.
  const shownFrom = async (start) => {
    const text = fs.readFileSync(logFile, 'utf8').slice(start).replace(/\n$/, '');
    return (await allLines()).join('\n') === text;
  };
  await until(() => shownFrom(end - tail), 'the cut line');
  assert.equal(await page.locator('#log-count').textContent(), '1 line');
  fs.appendFileSync(logFile, 'y');
  await until(() => shownFrom(end - tail), 'the cut line, grown');
  await page.locator('#earlier').click();
  await until(() => shownFrom(end - 2 * tail), 'more of the cut line');
  fs.appendFileSync(logFile, 'z\nnext\n');
  await until(() => shownFrom(end - 2 * tail), 'the cut line, ended');
  await page.locator('#earlier').click();
  await until(() => shownFrom(0), 'the whole log');
  assert.equal(await page.locator('#log-message').textContent(), '');
  assert.ok(await page.locator('#log-start').isHidden(), 'nothing earlier is offered at the start');
});

test('the view keeps the newest 10,000 lines and saves the whole log', async () => {
  await openPanel({ text: numberedLines(12000, 0, 20) });
  assert.deepEqual(await shownNumbers(), { first: 2000, last: 11999, count: 10000 });
  assert.ok(await page.locator('#dropped').isVisible(), 'no word of the dropped lines');
  assert.ok(await page.locator('#earlier').isHidden());
  fs.appendFileSync(logFile, numberedLines(5, 12000, 20));
  await until(async () => (await shownNumbers()).last === 12004, 'the appended lines');
  assert.deepEqual(await shownNumbers(), { first: 2005, last: 12004, count: 10000 });

  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('.save-log').click()]);
  assert.equal(download.suggestedFilename(), 'latest.log');
  assert.equal(fs.readFileSync(await download.path(), 'utf8'), fs.readFileSync(logFile, 'utf8'));
});

test('a log download that stops halfway is given up as stalled, then read again', async () => {
  // Stands between the page and the panel, passing everything on with the credentials, but
  // while `stalling` it sends only part of a log reply and then nothing more.
  let stalling = true;
  const held = [];
  const proxy = http.createServer((req, res) => {
    const headers = { ...req.headers, authorization };
    const upstream = http.request({ host: '127.0.0.1', port, path: req.url, method: req.method, headers }, (reply) => {
      res.writeHead(reply.statusCode, reply.headers);
      if (!(stalling && req.url.endsWith('/minecraft-log'))) return reply.pipe(res);
      reply.once('data', (chunk) => {
        res.write(chunk.subarray(0, chunk.length >> 1));
        held.push(res);
        reply.destroy();
      });
    });
    req.pipe(upstream);
  });
  await new Promise((resolve) => proxy.listen(0, '127.0.0.1', resolve));
  const viaProxy = await context.newPage();
  try {
    await viaProxy.goto(`http://127.0.0.1:${proxy.address().port}/ui/`);
    const message = () => viaProxy.locator('#log-message').textContent();
    await until(async () => (await message()) === 'Could not read the log: the log download stalled', 'the stall', 25000);
    assert.equal(await viaProxy.locator('#log .line').count(), 0);
    stalling = false;
    await until(async () => (await viaProxy.locator('#log .line').count()) > 0, 'the log read again');
    assert.equal(await message(), '');
  } finally {
    await viaProxy.close();
    for (const res of held) res.destroy();
    proxy.close();
  }
});

test('the panel exits 0 on SIGTERM', async () => {
  await context.close();
  context = undefined;
  await stopPanel();
});
