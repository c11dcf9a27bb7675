// Ten tabs of the panel's page in one browser profile, against the real panel program: every tab
// shows the state and every line written, over one stream between them, and closing the tab that
// holds it hands it to another without losing a line. Once where the browser chooses the leader
// with Web Locks (127.0.0.1, a secure context), once where the tabs agree over a channel (a name
// that is not, over plain HTTP).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { chromiumOptions } from './browser.mjs';
import { startTestPanel, until } from './harness.mjs';

const panelBin = path.resolve(process.env.PANEL_BIN || '');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'hearthpanel-tabs-'));
const logFile = path.join(tmp, 'logs', 'latest.log');
const TABS = 10;

let panel;
let context;
let written = 0;

// Appends `count` numbered lines to the log.
function write(count) {
  let text = '';
  for (let i = 0; i < count; i++, written++) text += `[12:00:00] [Server thread/INFO]: line ${written}\n`;
  fs.appendFileSync(logFile, text);
}

function fileLines() {
  return fs.readFileSync(logFile, 'utf8').trimEnd().split('\n');
}

// What a tab shows: its state, its lines, whether it leads and holds a stream.
function tabView(page) {
  return page.evaluate(() => ({
    state: document.getElementById('state').dataset.state,
    lines: [...document.querySelectorAll('#log .line')].map((el) => el.textContent),
    updated: document.getElementById('log-updated').textContent,
    leading: tabs.leading,
    streaming: log.stream !== null,
    locks: Boolean(navigator.locks),
  }));
}

// Waits until every tab shows the stopped server, every line of the file once and in order, and
// one of them holds the one stream, live; gives the views.
async function allCaughtUp(pages, what) {
  let views = [];
  try {
    return await until(async () => {
      const want = fileLines().join('\n');
      views = await Promise.all(pages.map(tabView));
      const streams = views.filter((v) => v.streaming).length;
      const ok = views.every((v) => v.state === 'stopped' && v.lines.join('\n') === want && v.updated === 'live');
      return ok && streams === 1 && views.filter((v) => v.leading).length === 1 && views;
    }, what, 30000);
  } catch (err) {
    const seen = views.map((v, i) => `tab ${i}: ${v.state}, ${v.lines.length} lines ending "${v.lines.at(-1)}", ${v.updated}${v.leading ? ', leads' : ''}${v.streaming ? ', streams' : ''}`);
    err.message += `\nthe file has ${fileLines().length} lines\n${seen.join('\n')}`;
    throw err;
  }
}

before(async () => {
  assert.ok(fs.existsSync(panelBin), `panel binary not found: ${panelBin} (set PANEL_BIN)`);
  fs.mkdirSync(path.dirname(logFile));
  write(20);
  panel = await startTestPanel({ bin: panelBin, tmp, logFile });
  const options = chromiumOptions();
  context = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
    ...options,
    args: [...options.args, '--host-resolver-rules=MAP tabs.test 127.0.0.1'],
  });
});

after(async () => {
  await context?.close().catch(() => {});
  panel?.kill();
  fs.rmSync(tmp, { recursive: true, force: true });
});

for (const [name, host, locks] of [
  ['Web Locks choose the leader', '127.0.0.1', true],
  ['the tabs agree over a channel', 'tabs.test', false],
]) {
  test(`${TABS} tabs share one stream and every line, and closing the leader loses none: ${name}`, async () => {
    const url = `http://${host}:${panel.port}/ui/`;
    const pages = [];
    try {
      for (let i = 0; i < TABS; i++) {
        const page = await context.newPage();
        await page.goto(url);
        pages.push(page);
      }
      const views = await allCaughtUp(pages, 'every tab to show the state and the log');
      assert.ok(views.every((v) => v.locks === locks), 'the way of choosing the leader under test');

      write(5);
      await allCaughtUp(pages, 'every tab to show the new lines');

      // Lines are written while the leader goes, and after: the next one takes the stream up
      // where the others hold the log.
      const leader = pages.find((p, i) => views[i].leading);
      write(3);
      await leader.close();
      pages.splice(pages.indexOf(leader), 1);
      write(4);
      await allCaughtUp(pages, 'the tabs left to show every line, with a new leader');
      write(2);
      await allCaughtUp(pages, 'the tabs left to follow the new leader');
    } finally {
      for (const page of pages) await page.close().catch(() => {});
    }
  });
}

test('the panel exits 0 on SIGTERM', async () => {
  await context.close();
  context = undefined;
  await panel.stop();
});
