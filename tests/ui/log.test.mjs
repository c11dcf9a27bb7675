// The page's road to the game's log, against the real panel program with a proxy between them
// that can cut, hold and refuse the log stream: a calm reconnect, the polling that stands in for
// a refused stream and the bytes it checks, the view at the 10,000-line cap, and the search of
// the whole file.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { chromiumOptions } from './browser.mjs';
import { startProxy, startTestPanel, until } from './harness.mjs';

const panelBin = path.resolve(process.env.PANEL_BIN || '');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'hearthpanel-log-'));
const logFile = path.join(tmp, 'logs', 'latest.log');

let panel;
let proxy;
let browser;

// Lines numbered from `from`, each `width` bytes with its line ending (`end`).
function numbered(count, from = 0, width = 40, end = '\n') {
  let out = '';
  for (let i = from; i < from + count; i++) out += `${String(i).padStart(6, '0')} line`.padEnd(width - end.length, '.') + end;
  return out;
}

// A page of its own on `text` as the log, through the proxy, once it shows every line.
async function openOn(text, viewport = { width: 1280, height: 800 }) {
  fs.writeFileSync(logFile, text);
  const page = await browser.newPage({ viewport });
  await page.goto(`http://127.0.0.1:${proxy.port}/ui/`);
  const last = text.trimEnd().split('\n').at(-1).replace(/\r$/, '');
  await until(async () => (await shown(page)).at(-1) === last && (await allDrawn(page)), 'the log drawn', 30000);
  return page;
}

// Whether every line held is drawn; a large log is drawn a slice at a time.
async function allDrawn(page) {
  const count = await page.locator('#log-count').textContent();
  const drawn = await page.locator('#log .line').count();
  return count === `${drawn.toLocaleString('en')} ${drawn === 1 ? 'line' : 'lines'}`;
}

function shown(page) {
  return page.locator('#log .line').allTextContents();
}

function updated(page) {
  return page.locator('#log-updated').textContent();
}

// From now on, notes every state the log's message and its "updated" word take, in order.
function recordLogStates(page) {
  return page.evaluate(() => {
    window.logStates = [];
    const note = () => {
      const message = document.getElementById('log-message');
      const state = { message: message.textContent, error: message.classList.contains('error'), updated: document.getElementById('log-updated').textContent };
      const last = logStates.at(-1);
      if (!last || last.message !== state.message || last.updated !== state.updated) logStates.push(state);
    };
    const watch = new MutationObserver(note);
    for (const id of ['log-message', 'log-updated']) watch.observe(document.getElementById(id), { subtree: true, childList: true, characterData: true, attributes: true });
    note();
  });
}

function logStates(page) {
  return page.evaluate(() => logStates);
}

before(async () => {
  assert.ok(fs.existsSync(panelBin), `panel binary not found: ${panelBin} (set PANEL_BIN)`);
  panel = await startTestPanel({ bin: panelBin, tmp, logFile });
  proxy = await startProxy(panel.port);
  browser = await chromium.launch(chromiumOptions());
});

after(async () => {
  await browser?.close().catch(() => {});
  proxy?.close();
  panel?.kill();
  fs.rmSync(tmp, { recursive: true, force: true });
});

test('a dropped stream reads as reconnecting, never as an error, and loses no line', async () => {
  const page = await openOn(numbered(20));
  try {
    await until(async () => (await updated(page)) === 'live', 'the stream');
    await recordLogStates(page);
    for (let cut = 0; cut < 3; cut++) {
      // The network drops and comes back a moment later; lines are written meanwhile.
      proxy.holdStreams(true);
      proxy.cutStreams();
      await until(async () => (await updated(page)) === 'reconnecting…', `"reconnecting…" after cut ${cut}`);
      fs.appendFileSync(logFile, numbered(2, 20 + 2 * cut));
      proxy.holdStreams(false);
      await until(async () => (await updated(page)) === 'live' && (await shown(page)).length === 22 + 2 * cut, `the stream back after cut ${cut}`);
    }
    assert.deepEqual(await shown(page), numbered(26).trimEnd().split('\n'));
    const states = await logStates(page);
    assert.deepEqual(states.filter((s) => s.message !== ''), [], 'a message while reconnecting');
    assert.deepEqual([...new Set(states.map((s) => s.updated))], ['live', 'reconnecting…']);
  } finally {
    proxy.holdStreams(false);
    await page.close();
  }
});

test('a killed panel reads as reconnecting, then as an error, never as live beside it', async () => {
  const page = await openOn(numbered(20));
  try {
    await until(async () => (await updated(page)) === 'live', 'the stream');
    await recordLogStates(page);
    panel.child.kill('SIGKILL');
    await panel.child.exited;
    await until(async () => (await page.locator('#log-message').textContent()) === 'Could not read the log: network error', 'the error once it stops trying', 20000);
    assert.match(await updated(page), /^not updated since /);
    fs.appendFileSync(logFile, numbered(1, 20));
    await panel.start();
    await until(async () => (await updated(page)) === 'live' && (await shown(page)).length === 21, 'the stream back with the line written meanwhile', 20000);
    const states = await logStates(page);
    assert.deepEqual(states.filter((s) => s.error && s.updated === 'live'), [], '"live" beside the error');
    const firstError = states.findIndex((s) => s.error);
    assert.ok(states.slice(0, firstError).some((s) => s.updated === 'reconnecting…'), 'no "reconnecting…" before the error');
    assert.equal(await page.locator('#log-message').textContent(), '');
  } finally {
    await page.close();
  }
});

test('while streams are refused the log is polled, and a replaced file is noticed by the bytes read again', async () => {
  proxy.refuseStreams(true);
  const page = await openOn(numbered(50));
  try {
    fs.appendFileSync(logFile, numbered(3, 50));
    await until(async () => (await shown(page)).length === 53, 'the polled lines');
    assert.match(await updated(page), /^updated /);
    // Another file, longer than the one held, whose bytes at the end held are not the same.
    const replaced = `[12:00:00] a new log\n${numbered(80, 1000)}`;
    fs.writeFileSync(`${logFile}.new`, replaced);
    fs.renameSync(`${logFile}.new`, logFile);
    await until(async () => (await shown(page)).join('\n') === replaced.trimEnd(), 'the new file in place of the old');
    assert.match(await page.locator('#log-message').textContent(), /rotated or truncated/);
  } finally {
    proxy.refuseStreams(false);
    await page.close();
  }
});

test('a log with CRLF line ends reads on when polling takes over from the stream', async () => {
  const page = await openOn(numbered(30, 0, 40, '\r\n'));
  try {
    await until(async () => (await updated(page)) === 'live', 'the stream');
    fs.appendFileSync(logFile, numbered(2, 30, 40, '\r\n'));
    await until(async () => (await shown(page)).length === 32, 'the streamed lines');
    await recordLogStates(page);
    // The first line's element stays as long as the view is not read anew.
    await page.$eval('#log .line', (el) => (el.dataset.first = 'yes'));
    proxy.refuseStreams(true);
    proxy.cutStreams();
    await until(async () => /^updated /.test(await updated(page)), 'polling');
    fs.appendFileSync(logFile, numbered(2, 32, 40, '\r\n'));
    await until(async () => (await shown(page)).length === 34, 'the polled lines');
    assert.deepEqual(await shown(page), numbered(34, 0, 40, '\r\n').trimEnd().split('\r\n'));
    assert.deepEqual((await logStates(page)).filter((s) => s.message !== ''), [], 'a note on the way');
    assert.equal(await page.locator('#log .line').first().getAttribute('data-first'), 'yes', 'the view was read anew');
  } finally {
    proxy.refuseStreams(false);
    await page.close();
  }
});

// The first line in the log's view: its number and how far below the box's top it is.
function lineInView(page) {
  return page.evaluate(() => {
    const box = document.getElementById('log').getBoundingClientRect();
    for (const el of document.querySelectorAll('#log .line')) {
      const r = el.getBoundingClientRect();
      if (r.bottom > box.top + 1) return { number: Number(el.textContent.slice(0, 6)), offset: r.top - box.top };
    }
    return null;
  });
}

test('at the 10,000-line cap the line being read stays where it is', async () => {
  for (const [name, viewport] of [
    ['a laptop', { width: 1280, height: 800 }],
    ['a phone', { width: 390, height: 844 }],
  ]) {
    const page = await openOn(numbered(9995, 0, 20), viewport);
    try {
      await until(async () => (await updated(page)) === 'live', 'the stream');
      await page.$eval('#log', (el) => (el.scrollTop = el.scrollHeight / 2));
      await until(async () => page.locator('#follow').isVisible(), 'the view to stop following');
      const reading = await lineInView(page);
      for (let round = 0; round < 4; round++) {
        const last = 9995 + 10 * round;
        fs.appendFileSync(logFile, numbered(10, last, 20));
        await until(async () => (await shown(page)).at(-1)?.startsWith(String(last + 9).padStart(6, '0')), `round ${round}`);
        const now = await lineInView(page);
        assert.ok(now.number === reading.number && Math.abs(now.offset - reading.offset) <= 1, `${name}, round ${round}: ${JSON.stringify([reading, now])}`);
      }
      assert.ok(await page.locator('#dropped').isVisible());
    } finally {
      await page.close();
    }
  }
});

test('a search of the whole file lists its matches with their time and opens the log around one', async () => {
  // The match comes long before the end the view holds (256 KiB of 100-byte lines: 2,621).
  const before = numbered(4000, 0, 100);
  const trace = '[10:02:31] [Server thread/ERROR]: Encountered an unexpected exception\njava.lang.NullPointerException: <Zoë> was null\n';
  const page = await openOn(`${before}${trace}${numbered(3000, 5000, 100)}[10:09:00] <ZOË> hello\n`);
  try {
    await page.locator('#search-text').fill('zoë');
    await page.locator('#search-text').press('Enter');
    await until(async () => (await page.locator('#found-summary').textContent()) === '2 matches.', 'the matches');
    const items = await page.locator('#matches button').evaluateAll((els) => els.map((el) => [el.querySelector('time').textContent, el.querySelector('.match-line').textContent, el.querySelector('mark')?.textContent]));
    assert.deepEqual(items, [
      ['10:02:31', 'java.lang.NullPointerException: <Zoë> was null', 'Zoë'],
      ['10:09:00', '[10:09:00] <ZOË> hello', 'ZOË'],
    ]);
    await page.locator('#matches button').first().click();
    await until(async () => page.locator('#around-lines .hit').isVisible(), 'the lines around the match');
    assert.equal(await page.locator('#around-heading').textContent(), 'Around 10:02:31');
    const around = await page.locator('#around-lines > div').allTextContents();
    const hit = around.indexOf('java.lang.NullPointerException: <Zoë> was null');
    assert.ok(hit > 50 && around.length - hit > 50, `lines on both sides: ${hit} of ${around.length}`);
    assert.equal(around[hit - 1], trace.split('\n')[0]);
    assert.equal(around[hit - 2], before.split('\n').at(-2));
    await page.locator('#around-back').click();
    assert.ok(await page.locator('#matches').isVisible());
    // Nothing matches: said so.
    await page.locator('#search-text').fill('creeper');
    await page.locator('#search-go').click();
    await until(async () => (await page.locator('#found-summary').textContent()) === 'No line holds “creeper”.', 'no match');
  } finally {
    await page.close();
  }
});

test('a search stopped at its bound in matches goes further on request', async () => {
  let text = '';
  for (let i = 0; i < 1200; i++) text += `[10:00:00] tick ${i}\n`;
  const page = await openOn(text);
  try {
    await page.locator('#search-text').fill('tick');
    await page.locator('#search-go').click();
    await until(async () => /^500 matches in the first /.test(await page.locator('#found-summary').textContent()), 'the first 500');
    for (const want of ['1,000', '1,200']) {
      await page.locator('#found-more').click();
      await until(async () => (await page.locator('#found-summary').textContent()).startsWith(`${want} matches`), want);
    }
    assert.equal(await page.locator('#found-summary').textContent(), '1,200 matches.');
    assert.ok(await page.locator('#found-more').isHidden());
    const lines = await page.locator('#matches .match-line').allTextContents();
    assert.deepEqual(lines, text.trimEnd().split('\n'));
  } finally {
    await page.close();
  }
});

test('the panel exits 0 on SIGTERM', async () => {
  await browser.close();
  browser = undefined;
  await panel.stop();
});
