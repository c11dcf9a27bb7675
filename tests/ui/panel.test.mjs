// Drives the panel's page in headless Chromium against the real panel program, with a fake
// systemctl first on PATH, a temporary working directory and a temporary game-server log.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { chromiumOptions } from './browser.mjs';
import { explainTimeouts, freePort, launchPanel, makeWorkDir, stopPanel as stopChild, until, writeFakeSystemctl } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const panelBin = path.resolve(process.env.PANEL_BIN || '');
const shotDir = path.resolve(process.env.SCREENSHOT_DIR || path.join(here, 'screenshots'));
const user = 'operator';
const pass = 'hearth-test-pass';
const authorization = `Basic ${Buffer.from(`${user}:${pass}`).toString('base64')}`;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'hearthpanel-ui-'));
const calls = path.join(tmp, 'systemctl-calls');
const stateFile = path.join(tmp, 'unit-state');
const failStart = path.join(tmp, 'fail-start');
const logFile = path.join(tmp, 'latest.log');

let panel;
let panelOutput = '';
explainTimeouts(() => `panel output:\n${panelOutput}`);
let port;
let base;
let binDir;
let work;
let context;
let page;
const dialogs = [];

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
  return drawn > 0 && count === `${drawn} lines`;
}

// Replaces the log with `text` and opens the page afresh on it.
async function reopenOn(text) {
  fs.writeFileSync(logFile, text);
  await page.goto(`${base}/ui/`);
  await until(allDrawn, 'the new log');
}

function isAtBottom() {
  return page.$eval('#log', (el) => el.scrollHeight - el.scrollTop - el.clientHeight < 8);
}

before(async () => {
  assert.ok(fs.existsSync(panelBin), `panel binary not found: ${panelBin} (set PANEL_BIN)`);
  binDir = path.join(tmp, 'bin');
  writeFakeSystemctl(binDir, { calls, state: stateFile, failStart });
  work = makeWorkDir(path.join(tmp, 'work'));
  fs.writeFileSync(logFile, initialLog());

  port = await freePort();
  base = `http://127.0.0.1:${port}`;
  await startPanel();

  context = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
    ...chromiumOptions(),
    viewport: { width: 1280, height: 900 },
    httpCredentials: { username: user, password: pass, origin: base },
    acceptDownloads: true,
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
  if (panel && panel.exitCode === null && panel.signalCode === null) {
    panel.kill('SIGCONT');
    panel.kill('SIGKILL');
  }
  fs.rmSync(tmp, { recursive: true, force: true });
});

test('shows the stopped server and the configured level', async () => {
  await until(async () => (await stateOf()) === 'stopped', 'the state "stopped"');
  assert.equal(await page.locator('#state-text').textContent(), 'Stopped');
  assert.match(await page.locator('#checked').textContent(), /checked/);
  await until(async () => (await page.locator('#level').inputValue()) === 'info', 'the level "info"');
  assert.ok(await page.locator('#stop').isDisabled(), 'Stop is offered for a stopped server');
});

test('Start runs systemctl, the indicator turns to running and focus stays on Start', async () => {
  await page.locator('#start').click();
  await until(async () => (await stateOf()) === 'running', 'the state "running"');
  assert.ok(recordedCalls().includes('start minecraft'), `calls: ${recordedCalls()}`);
  assert.match(await page.locator('#action-message').textContent(), /^Started/);
  assert.ok(await page.locator('#start').isDisabled(), 'Start is offered for a running server');
  assert.equal(await focusedId(), 'start');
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
  assert.equal(await page.locator('#log .line.warn').count(), 1);
  assert.deepEqual(await page.locator('#log .line.error').allTextContents(), stackTrace);
  assert.match(await page.locator('#log-updated').textContent(), /^updated /);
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

test('a character the game had half written when read shows whole once written', async () => {
  const line = '[10:03:10] [Server thread/INFO]: <Zoë> hi';
  const bytes = Buffer.from(`${line}\n`);
  const cut = bytes.indexOf(0xc3) + 1; // inside the two bytes of "ë"
  fs.appendFileSync(logFile, bytes.subarray(0, cut));
  await until(async () => (await allLines()).at(-1) === '[10:03:10] [Server thread/INFO]: <Zo\ufffd', 'the half line');
  fs.appendFileSync(logFile, bytes.subarray(cut));
  await until(async () => (await allLines()).at(-1) === line, 'the whole line');
});

test('the filter keeps matching lines with their stack traces, ignoring case', async () => {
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

test('changing the level is stored by the panel and focus stays on the selector', async () => {
  await page.locator('#level').focus();
  await page.locator('#level').selectOption('warn');
  await until(async () => /set to warn/.test(await page.locator('#level-message').textContent()), 'the new level');
  assert.equal(await focusedId(), 'level');
  const reply = await fetch(`${base}/logger`, {
    headers: { Authorization: authorization },
  });
  assert.equal(reply.status, 200);
  assert.deepEqual(await reply.json(), { level: 'warn' });
});

test('the newest line is in view without scrolling the page, on laptops and a phone', async () => {
  fs.mkdirSync(shotDir, { recursive: true });
  for (const [name, width, height] of [['1366x768', 1366, 768], ['1280x800', 1280, 800], ['phone', 390, 844]]) {
    await page.setViewportSize({ width, height });
    await until(isAtBottom, `the view to keep the newest line at ${name}`, 2000);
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

test('Stop asks first, then stops the server, and focus stays on Stop', async () => {
  await page.locator('#stop').click();
  await until(async () => (await stateOf()) === 'stopped', 'the state "stopped"');
  assert.deepEqual(dialogs, ['confirm']);
  assert.ok(recordedCalls().includes('stop minecraft'), `calls: ${recordedCalls()}`);
  assert.equal(await focusedId(), 'stop');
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

test('"no answer since" names the last answer, not a failed check after it', async () => {
  const checked = () => page.locator('#checked').textContent();
  await page.reload();
  await until(async () => /^checked /.test(await checked()), 'a first answer');
  const answeredAt = (await checked()).slice('checked '.length);
  // The next check fails at once; the ones after it get no answer.
  const isStatus = (url) => url.pathname === '/minecraft-status';
  let failed = false;
  const held = [];
  await page.route(isStatus, (route) => {
    if (failed) return held.push(route);
    failed = true;
    return route.abort('connectionrefused');
  });
  try {
    await until(async () => /^no answer since /.test(await checked()), 'the late note');
    assert.ok(failed, 'no check failed before the note');
    assert.equal(await checked(), `no answer since ${answeredAt}`);
  } finally {
    await page.unroute(isStatus);
    for (const route of held) await route.continue().catch(() => {});
  }
});

test('a panel that stops answering reads as unknown at once, then as not answering', async () => {
  await until(async () => (await stateOf()) === 'stopped', 'a fresh state');
  panel.kill('SIGSTOP'); // it still accepts connections, but answers nothing
  try {
    await until(async () => (await stateOf()) === 'unknown', 'the overdue check to read as unknown');
    assert.match(await page.locator('#checked').textContent(), /^no answer since /);
    await until(async () => (await page.locator('#log-updated').getAttribute('data-late')) === 'true', 'the log marked late');
    assert.match(await page.locator('#log-updated').textContent(), /^not updated since /);
    await until(
      async () => (await page.locator('#log-message').textContent()) === 'Could not read the log: the panel did not answer',
      'the log request to give up',
      25000,
    );
    await until(async () => /the panel did not answer$/.test(await page.locator('#checked').textContent()), 'the check to give up');
  } finally {
    panel.kill('SIGCONT');
  }
  await until(async () => (await stateOf()) === 'stopped', 'the state again');
  await until(async () => (await page.locator('#log-message').textContent()) === '', 'the log error to clear');
  assert.equal(await page.locator('#log-updated').getAttribute('data-late'), null);
});

test('the view follows the log across a panel restart', async () => {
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

test('a long log shows its end first and earlier lines on request', async () => {
  const logRequests = [];
  const onRequest = (r) => {
    if (new URL(r.url()).pathname === '/minecraft-log') logRequests.push(r.headers().range);
  };
  await page.goto('about:blank'); // so that no poll of the page before is counted
  page.on('request', onRequest);
  try {
    await reopenOn(numberedLines(7000)); // 700,000 bytes
    const tail = await shownNumbers();
    assert.equal(tail.last, 6999);
    // 262,144 bytes from the end falls inside line 4378; the view starts at the next whole line.
    assert.equal(tail.first, 4379);
    assert.equal(logRequests[0], 'bytes=-262144');
    assert.equal(await page.locator('#log-count').textContent(), `${tail.count} lines`);

    await page.locator('#earlier').click();
    await until(async () => (await allDrawn()) && (await shownNumbers()).first < tail.first, 'earlier lines');
    assert.deepEqual(await shownNumbers(), { first: 1758, last: 6999, count: 5242 });
    assert.ok(await page.locator('#earlier').isVisible(), 'more is left to fetch');
    await page.locator('#earlier').click();
    await until(async () => (await allDrawn()) && (await shownNumbers()).first === 0, 'the start of the log');
    assert.ok(await page.locator('#log-start').isHidden(), 'nothing earlier is offered at the start');
    assert.equal(await focusedId(), 'log');
    // Every request after the first names a range: the whole file is never fetched.
    assert.ok(logRequests.every((r) => /^bytes=\d*-\d*$/.test(r)), `ranges: ${logRequests}`);
  } finally {
    page.off('request', onRequest);
  }
});

test('a line longer than a whole read is shown from where it is cut, and joined whole on request', async () => {
  const tail = 262144; // the page's first read, and each read of earlier lines
  const end = 300 + 600000;
  // Three short lines, then one that the game writes for a while without a line feed.
  await reopenOn(numberedLines(3) + 'x'.repeat(600000));
  // Whether the view shows the file from byte `start` on, with no gap or repeat.
  const shownFrom = async (start) => {
    const text = fs.readFileSync(logFile, 'utf8').slice(start).replace(/\n$/, '');
    return (await allLines()).join('\n') === text;
  };
  await until(() => shownFrom(end - tail), 'the cut line');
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
  await reopenOn(numberedLines(12000, 0, 20));
  assert.deepEqual(await shownNumbers(), { first: 2000, last: 11999, count: 10000 });
  assert.ok(await page.locator('#dropped').isVisible(), 'no word of the dropped lines');
  assert.ok(await page.locator('#earlier').isHidden());
  fs.appendFileSync(logFile, numberedLines(5, 12000, 20));
  await until(async () => (await shownNumbers()).last === 12004, 'the appended lines');
  assert.deepEqual(await shownNumbers(), { first: 2005, last: 12004, count: 10000 });

  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#dropped .save-log').click()]);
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
