// Small things of the panel's page against the real panel program: the state after a watched
// start, what the level select says it does, the game's figures beside a stopped unit, and
// axe-core on a phone with the log at its top.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { chromiumOptions } from './browser.mjs';
import { axeViolations, requestOnce, startFakeGame, startTestPanel, until } from './harness.mjs';

const panelBin = path.resolve(process.env.PANEL_BIN || '');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'hearthpanel-details-'));
const logFile = path.join(tmp, 'logs', 'latest.log');

let panel;
let base;
let game;
let browser;

function setUnit(state) {
  fs.writeFileSync(panel.stateFile, `${state}\n`);
}

async function newPage(viewport = { width: 1280, height: 800 }) {
  const page = await browser.newPage({ viewport });
  page.on('dialog', (dialog) => dialog.accept());
  await page.goto(`${base}/ui/`);
  return page;
}

function stateOf(page) {
  return page.locator('#state').getAttribute('data-state');
}

before(async () => {
  assert.ok(fs.existsSync(panelBin), `panel binary not found: ${panelBin} (set PANEL_BIN)`);
  fs.mkdirSync(path.dirname(logFile));
  // Error lines far below the log's first lines, in blocks the browser skips while out of view.
  const lines = [];
  for (let i = 0; i < 600; i++) lines.push(`[10:00:${String(i % 60).padStart(2, '0')}] [Server thread/INFO]: Preparing spawn area: ${i}%`);
  lines.push("[10:02:30] [Server thread/WARN]: Can't keep up! Is the server overloaded?");
  lines.push('[10:02:31] [Server thread/ERROR]: Encountered an unexpected exception', 'net.minecraft.ReportedException: Ticking entity');
  lines.push('\tat net.minecraft.server.MinecraftServer.tickChildren(MinecraftServer.java:1234)');
  fs.writeFileSync(logFile, `${lines.join('\n')}\n`);
  // Something answers the ping whatever the unit's state.
  game = await startFakeGame({ version: { name: '1.20.4', protocol: 765 }, players: { max: 20, online: 3 } });
  fs.writeFileSync(path.join(tmp, 'server.properties'), `server-port=${game.address().port}\n`);
  panel = await startTestPanel({ bin: panelBin, tmp, logFile });
  base = panel.base;
  browser = await chromium.launch(chromiumOptions());
});

after(async () => {
  await browser?.close().catch(() => {});
  game?.close();
  panel?.kill();
  fs.rmSync(tmp, { recursive: true, force: true });
});

test('after a watched start ends, the state stays as it is until the next check', async () => {
  setUnit('inactive');
  const page = await newPage();
  try {
    await until(async () => (await stateOf(page)) === 'stopped', 'the stopped server');
    // The panel gave systemctl its time and gave up; systemd goes on with the start.
    await page.route('**/minecraft-status', (route) => {
      setUnit('activating');
      return route.fulfill({ status: 500, body: 'signal: killed' });
    });
    await page.locator('#start').click();
    await until(async () => /still working on it/.test(await page.locator('#action-message').textContent()), 'the watch');
    await page.evaluate(() => {
      window.shownStates = [];
      const note = () => shownStates.push(document.getElementById('state').dataset.state);
      new MutationObserver(note).observe(document.getElementById('state'), { attributes: true });
    });
    setUnit('active');
    await until(async () => /^Started at /.test(await page.locator('#action-message').textContent()), 'the start to be done');
    const checked = await page.locator('#checked').textContent();
    await until(async () => (await page.locator('#checked').textContent()) !== checked, 'the next check, at the pace of no watch');
    const shown = await page.evaluate(() => shownStates);
    assert.deepEqual(shown.slice(shown.indexOf('running')), ['running'], `states shown: ${shown}`);
  } finally {
    await page.close();
  }
});

async function panelLevel() {
  return JSON.parse((await requestOnce(`${base}/logger`)).text).level;
}

test('the level select says what sets the level, and a click away does', async () => {
  const page = await newPage();
  try {
    await until(async () => (await page.locator('#level').inputValue()) === 'info', 'the level');
    await page.locator('#level').focus();
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.locator('#level-message').textContent(), 'Enter sets warn, as does leaving the list; Escape keeps info');
    assert.equal(await panelLevel(), 'info');
    await page.locator('#log-heading').click();
    await until(async () => (await panelLevel()) === 'warn', 'the level set by leaving the list');
    await page.locator('#level').selectOption('info');
    await until(async () => (await panelLevel()) === 'info', 'the level back');
  } finally {
    await page.close();
  }
});

test("the game's players and version show only while the unit has a game", async () => {
  const page = await newPage();
  try {
    for (const [state, shownState, shown] of [
      ['active', 'running', true],
      ['inactive', 'stopped', false],
      ['failed', 'failed', false],
      ['deactivating', 'stopping', true],
    ]) {
      setUnit(state);
      await until(async () => (await stateOf(page)) === shownState, `the state ${shownState}`, 15000);
      // The same answer holds the state and the figures.
      assert.equal(await page.locator('#fact-players').isVisible(), shown, `players beside ${state}`);
      assert.equal(await page.locator('#fact-version').isVisible(), shown, `version beside ${state}`);
    }
  } finally {
    setUnit('inactive');
    await page.close();
  }
});

test('axe-core passes on a phone with the log at its top, its error lines far below', async () => {
  const page = await newPage({ width: 390, height: 844 });
  try {
    await until(async () => (await page.locator('#log .line.error').count()) === 3, 'the log');
    await page.$eval('#log', (el) => (el.scrollTop = 0));
    await until(async () => page.locator('#follow').isVisible(), 'the view at the top');
    // Blocks of lines out of view skip rendering, and axe-core reads the colours of what they hold
    // wrong; the audit has them drawn, as the operator sees them once scrolled there.
    await page.$$eval('#log .block', (blocks) => blocks.forEach((b) => (b.style.contentVisibility = 'visible')));
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      assert.deepEqual(await axeViolations(page), [], scheme);
    }
    assert.equal(await page.$eval('#log', (el) => el.scrollTop), 0, 'the audit moved the view');
  } finally {
    await page.close();
  }
});

test('the panel exits 0 on SIGTERM', async () => {
  await browser.close();
  browser = undefined;
  await panel.stop();
});
