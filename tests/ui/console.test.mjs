// Drives the console of the panel's page in headless Chromium against the real panel program,
// with a fake systemctl, a fake game answering its status ping, and a fake game's RCON: a
// command and its reply in the log view, the operator's earlier commands, refusals, the console
// off, who did what, and the players by name.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { chromiumOptions } from './browser.mjs';
import { axeViolations, startFakeGame, startFakeRcon, startTestPanel, until } from './harness.mjs';

const panelBin = path.resolve(process.env.PANEL_BIN || '');
const shotDir = path.resolve(process.env.SCREENSHOT_DIR || path.join(os.tmpdir(), 'hearthpanel-screenshots'));
const user = 'operator';
const pass = 'hearth-test-pass';
const rconPassword = 'a long random rcon password';

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'hearthpanel-console-'));
const logFile = path.join(tmp, 'logs', 'latest.log');
const propertiesFile = path.join(tmp, 'server.properties');
const activityFile = path.join(tmp, 'activity.log');
const listReply = 'There are 2 of a max of 20 players online: Alex, Steve';

let panel;
let context;
let page;
let ping;
let rcon;

function writeProperties({ enable = true, password = rconPassword } = {}) {
  fs.writeFileSync(
    propertiesFile,
    `server-port=${ping.address().port}\nenable-rcon=${enable}\nrcon.port=${rcon.address().port}\nrcon.password=${password}\n`,
  );
}

async function ownLines() {
  return page.locator('#log .line.own').allTextContents();
}

async function send(command) {
  await page.locator('#command').fill(command);
  await page.locator('#command').press('Enter');
}

before(async () => {
  assert.ok(fs.existsSync(panelBin), `panel binary not found: ${panelBin} (set PANEL_BIN)`);
  fs.mkdirSync(path.dirname(logFile));
  // The game may be caught in the middle of writing its last line.
  fs.writeFileSync(logFile, '[10:00:00] [Server thread/INFO]: Done (4.2s)!\n[10:00:01] [Server thread/INFO]: Saving');
  ping = await startFakeGame({ version: { name: '1.20.4' }, players: { max: 20, online: 2 } });
  rcon = await startFakeRcon(rconPassword, (command) => (command === 'list' ? listReply : command === 'help' ? 'a\nb\n' : ''));
  writeProperties();
  panel = await startTestPanel({
    bin: panelBin,
    tmp,
    logFile,
    env: { BASIC_AUTH_USER: user, BASIC_AUTH_PASS: pass, ACTIVITY_LOG: activityFile },
  });
  context = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
    ...chromiumOptions(),
    viewport: { width: 1280, height: 900 },
    httpCredentials: { username: user, password: pass, origin: panel.base },
  });
  page = context.pages()[0] || (await context.newPage());
  await page.goto(`${panel.base}/ui/`);
});

after(async () => {
  await context?.close().catch(() => {});
  await panel?.stop();
  ping?.close();
  rcon?.close();
  fs.rmSync(tmp, { recursive: true, force: true });
});

test("a command and the game's reply show in the log, set apart, and stay as lines stream in", async () => {
  await until(async () => (await page.locator('#log .line').count()) === 2, 'the log');
  await send('list');
  await until(async () => (await ownLines()).length === 2, 'the command and its reply');
  assert.deepEqual(await ownLines(), ['> list', listReply]);
  assert.match(await page.locator('#log .line.own').first().getAttribute('class'), /\bcommand\b/);
  assert.equal(await page.locator('#command').inputValue(), '');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'command');
  assert.equal(await page.locator('#console-reply').textContent(), `The game replied: ${listReply}`);
  // They went before the line the game is still writing, which then ends, and more come after.
  fs.appendFileSync(logFile, ' chunks\n[10:00:02] [Server thread/INFO]: [Rcon] hello\n');
  await until(async () => (await page.locator('#log .line').allTextContents()).includes('[10:00:02] [Server thread/INFO]: [Rcon] hello'), 'new lines');
  assert.deepEqual(await page.locator('#log .line').allTextContents(), [
    '[10:00:00] [Server thread/INFO]: Done (4.2s)!',
    '> list',
    listReply,
    '[10:00:01] [Server thread/INFO]: Saving chunks',
    '[10:00:02] [Server thread/INFO]: [Rcon] hello',
  ]);
  // A reply of many lines, and none at all.
  await send('help');
  await until(async () => (await ownLines()).length === 5, 'the lines of a longer reply');
  await send('say hello');
  await until(async () => (await ownLines()).length === 7, 'an empty reply');
  assert.deepEqual((await ownLines()).slice(2), ['> help', 'a', 'b', '> say hello', '(the game replied nothing)']);
  fs.mkdirSync(shotDir, { recursive: true });
  await page.screenshot({ path: path.join(shotDir, 'console.png') });
  // The figures card asks for the list as well.
  assert.deepEqual(rcon.commands.filter((c) => c !== 'list'), ['help', 'say hello']);
});

test('Up and Down walk the earlier commands, which the browser keeps', async () => {
  const input = page.locator('#command');
  await input.fill('half typed');
  await input.press('ArrowUp');
  assert.equal(await input.inputValue(), 'say hello');
  await input.press('ArrowUp');
  await input.press('ArrowUp');
  assert.equal(await input.inputValue(), 'list');
  await input.press('ArrowUp'); // the oldest stays
  assert.equal(await input.inputValue(), 'list');
  await input.press('ArrowDown');
  assert.equal(await input.inputValue(), 'help');
  await input.press('ArrowDown');
  await input.press('ArrowDown');
  assert.equal(await input.inputValue(), 'half typed');
  await page.reload();
  await input.press('ArrowUp');
  assert.equal(await input.inputValue(), 'say hello');
  await input.fill('');
});

test('a refusal is shown with its reason', async () => {
  writeProperties({ password: 'not the one the game has' });
  try {
    await until(async () => (await page.locator('#log .line').count()) > 0, 'the log');
    await send('list');
    await until(async () => (await page.locator('#log .line.own.refused').count()) === 1, 'the refusal');
    const reason = await page.locator('#console-message').textContent();
    assert.match(reason, /^The command did not go through: The game refused the RCON password: rcon\.password in .*server\.properties/);
    assert.match(await page.locator('#console-message').getAttribute('class'), /\berror\b/);
    assert.doesNotMatch(reason, /not the one the game has/);
  } finally {
    writeProperties();
  }
});

test('with RCON off the command line is off and says what to set in server.properties', async () => {
  writeProperties({ enable: false });
  try {
    await until(async () => page.locator('#command').isDisabled(), 'the console to go off', 15000);
    assert.ok(await page.locator('#send').isDisabled());
    assert.match(await page.locator('#console-off').textContent(), /RCON is not enabled in .*server\.properties: set enable-rcon=true and a long random rcon\.password/);
  } finally {
    writeProperties();
  }
  await until(async () => page.locator('#command').isEnabled(), 'the console back', 15000);
  assert.ok(await page.locator('#console-off').isHidden());
});

test("the players' names are in the figures card", async () => {
  // The card shows the game's figures only while the unit runs a game.
  fs.writeFileSync(panel.stateFile, 'active\n');
  try {
    await until(async () => (await page.locator('#fact-names dd').textContent()) === 'Alex, Steve', 'the names', 15000);
    assert.equal(await page.locator('#fact-names dt').textContent(), 'Online');
  } finally {
    fs.writeFileSync(panel.stateFile, 'inactive\n');
    await until(async () => (await page.locator('#start').getAttribute('aria-disabled')) === 'false', 'the page to see the unit stopped again', 15000);
  }
});

test('the activity list tells who did what, newest first', async () => {
  await page.locator('#activity-card summary').click();
  await page.locator('#start').click();
  await until(async () => (await page.locator('#activity tr').first().textContent()).includes('Start'), 'the start in the list');
  const rows = await page.$$eval('#activity tr', (trs) => trs.map((tr) => [...tr.cells].map((td) => td.textContent)));
  const [latest] = rows;
  assert.deepEqual(latest.slice(1), [`${user} at 127.0.0.1`, 'Start', 'done']);
  assert.ok(rows.some((r) => r[2] === 'Command: list' && r[3] === 'done'));
  assert.ok(rows.some((r) => r[2] === 'Command: list' && /refused the RCON password/.test(r[3])));
  assert.ok(rows.length <= 20);
  assert.match(await page.locator('#activity-latest').textContent(), /^latest: .*Start, done$/);
  // The same in the file, one JSON line each.
  const recorded = fs.readFileSync(activityFile, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  assert.equal(recorded.at(-1).action, 'start');
  assert.equal(recorded.at(-1).user, user);
});

test('keyboard and screen readers: the console is reachable and axe-core passes in both schemes', async () => {
  await page.locator('#command').focus();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'send');
  assert.equal(await page.locator('#command').getAttribute('aria-describedby'), 'console-keys console-off');
  await page.evaluate(() => {
    showMessage('console-message', 'The command did not go through: a test error', true);
    document.getElementById('activity-card').open = true;
  });
  const check = async (what) => {
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      assert.deepEqual(await axeViolations(page), [], `${what}, ${scheme}`);
    }
  };
  try {
    await check('the console on');
    await page.evaluate(() => showConsoleState({ enabled: false, reason: 'RCON is not enabled in /srv/minecraft/server.properties' }));
    await check('the console off');
  } finally {
    await page.emulateMedia({ colorScheme: null });
    await page.evaluate(() => showConsoleState({ enabled: true }));
  }
});
