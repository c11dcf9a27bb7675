// Measures the panel's page in headless Chromium over generated game logs, for each page given
// (the page as it is and the one before it, say), and prints their figures side by side.
// Run by page_load.sh, which starts the panel; see there for the settings.
//
//   node page_bench.mjs BASE_URL LOG_FILE STATIC_LINK NAME=DIR...
//
// STATIC_LINK is the panel's etc/static, a symbolic link pointed at each page's DIR in turn.
import fs from 'node:fs';
import path from 'node:path';
import { chromium, launchOptionsOr, pagesFrom } from './browser.mjs';

const launchOptions = launchOptionsOr('page_load');
const [base, logFile, staticLink, ...pageArgs] = process.argv.slice(2);
const pages = pagesFrom(pageArgs);
const sizesMB = (process.env.PAGE_LOG_MB || '0.1,10,50').split(',').map(Number);
const idleSeconds = Number(process.env.PAGE_IDLE_SECONDS || 60);
const waitSeconds = Number(process.env.PAGE_WAIT_SECONDS || 60);
const appends = Number(process.env.PAGE_APPENDS || 10);
const viewport = { width: 1366, height: 768 };
const slowLink = { offline: false, latency: 40, downloadThroughput: 5e6 / 8, uploadThroughput: 5e6 / 8 };

/* ---- the log ---- */

const players = ['Steve', 'Alex', 'Notch', 'jeb_', 'Dinnerbone', 'Grumm', 'xX_Miner_Xx', 'Kai'];

function stamp(n) {
  const s = Math.floor(n / 4);
  const two = (v) => String(v).padStart(2, '0');
  return `[${two(Math.floor(s / 3600) % 24)}:${two(Math.floor(s / 60) % 60)}:${two(s % 60)}]`;
}

// One log entry: chat and joins mostly, some warnings, and now and then an error with a stack
// trace, as a busy server writes them.
function entry(n) {
  const at = stamp(n);
  const who = players[n % players.length];
  switch (n % 97) {
    case 5:
      return `${at} [Server thread/WARN]: Can't keep up! Is the server overloaded? Running ${2000 + (n % 3000)}ms or ${40 + (n % 60)} ticks behind\n`;
    case 11:
    case 61:
      return `${at} [Server thread/INFO]: ${who} joined the game\n`;
    case 12:
    case 62:
      return `${at} [Server thread/INFO]: ${who} lost connection: Disconnected\n`;
    case 31:
      return `${at} [Server thread/WARN]: ${who} moved too quickly! ${n % 17},${n % 5},${n % 11}\n`;
    case 47:
      return [
        `${at} [Server thread/ERROR]: Encountered an unexpected exception`,
        'net.minecraft.ReportedException: Ticking entity',
        '\tat net.minecraft.server.MinecraftServer.tickChildren(MinecraftServer.java:1234)',
        '\tat net.minecraft.server.MinecraftServer.tickServer(MinecraftServer.java:1099)',
        '\tat net.minecraft.server.MinecraftServer.runServer(MinecraftServer.java:987)',
        '\tat java.base/java.lang.Thread.run(Thread.java:833)',
        'Caused by: java.lang.NullPointerException: Cannot invoke "net.minecraft.world.entity.Entity.getX()" because "entity" is null',
        '\tat net.minecraft.world.entity.Mob.tick(Mob.java:321)',
        '\tat net.minecraft.server.level.ServerLevel.tickNonPassenger(ServerLevel.java:689)',
        '\t... 4 more',
        '',
      ].join('\n');
    default:
      return `${at} [Async Chat Thread - #${n % 7}/INFO]: <${who}> anyone selling ${n % 64} blocks of iron near spawn? & <b>cheap</b>\n`;
  }
}

// Writes a log of about `bytes` bytes; returns its line count and its last line.
function writeLog(bytes) {
  const fd = fs.openSync(logFile, 'w');
  let size = 0;
  let lines = 0;
  let last = '';
  let n = 0;
  while (size < bytes) {
    let block = '';
    for (let i = 0; i < 2000 && size + block.length < bytes; i++) {
      last = entry(n++);
      block += last;
    }
    fs.writeSync(fd, block);
    size += Buffer.byteLength(block);
    lines += block.split('\n').length - 1;
  }
  fs.closeSync(fd);
  return { lines, bytes: size, last: last.trimEnd().split('\n').at(-1) };
}

/* ---- in the page ---- */

// Installed before the page's own script. While window.__marker names a line, each frame checks
// whether the newest line drawn is that one and in the log box's view, and notes the time. It
// also times filter keystrokes: from the keydown to the frame after the first change they cause.
function pageProbe(marker) {
  window.__seenAt = null;
  window.__keys = [];
  const check = () => {
    if (window.__marker == null) return;
    const box = document.getElementById('log');
    let last = box && box.lastElementChild;
    while (last && !last.classList.contains('line')) last = last.lastElementChild;
    if (last && last.textContent === window.__marker) {
      const line = last.getBoundingClientRect();
      const view = box.getBoundingClientRect();
      if (line.bottom <= view.bottom + 1 && line.top >= view.top - 1) {
        window.__seenAt = Date.now();
        window.__marker = null;
        return;
      }
    }
    requestAnimationFrame(check);
  };
  window.__watchFor = (text) => {
    window.__seenAt = null;
    window.__marker = text;
    requestAnimationFrame(check);
  };
  window.__watchFor(marker);
  let keyAt = null;
  document.addEventListener(
    'keydown',
    (e) => {
      if (e.target && e.target.id === 'filter') keyAt = e.timeStamp;
    },
    true,
  );
  document.addEventListener('DOMContentLoaded', () => {
    new MutationObserver(() => {
      if (keyAt === null) return;
      const from = keyAt;
      keyAt = null;
      requestAnimationFrame(() => setTimeout(() => window.__keys.push(performance.now() - from), 0));
    }).observe(document.getElementById('log').closest('section'), {
      subtree: true,
      childList: true,
      attributes: true,
      characterData: true,
    });
  });
}

/* ---- measuring ---- */

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(check, seconds) {
  const deadline = Date.now() + seconds * 1000;
  while (Date.now() < deadline) {
    const v = await check();
    if (v !== null && v !== undefined) return v;
    await sleep(50);
  }
  return null;
}

// Main-thread tasks of the page's renderer in a trace: the longest and the sum, in ms.
function rendererTasks(trace) {
  const events = JSON.parse(trace.toString()).traceEvents;
  const main = new Set();
  for (const e of events) {
    if (e.ph === 'M' && e.name === 'thread_name' && e.args.name === 'CrRendererMain') main.add(`${e.pid}:${e.tid}`);
  }
  let longest = 0;
  let total = 0;
  for (const e of events) {
    if (e.name !== 'RunTask' || e.ph !== 'X' || !main.has(`${e.pid}:${e.tid}`)) continue;
    longest = Math.max(longest, e.dur / 1000);
    total += e.dur / 1000;
  }
  return { longest, total };
}

const traceCategories = ['devtools.timeline', 'disabled-by-default-devtools.timeline'];

// Resident memory of the largest renderer (the page's) in bytes.
async function tabMemory(browser) {
  const session = await browser.newBrowserCDPSession();
  const { processInfo } = await session.send('SystemInfo.getProcessInfo');
  await session.detach();
  let most = 0;
  for (const p of processInfo.filter((p) => p.type === 'renderer')) {
    try {
      const status = fs.readFileSync(`/proc/${p.id}/status`, 'utf8');
      most = Math.max(most, Number(/VmRSS:\s+(\d+)/.exec(status)[1]) * 1024);
    } catch {}
  }
  return most;
}

// Counts the bytes the page receives (headers and bodies) while `counting` is on.
async function countBytes(page) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Network.enable');
  const meter = { on: false, bytes: 0, cdp };
  cdp.on('Network.responseReceived', (e) => {
    if (meter.on) meter.bytes += e.response.encodedDataLength || 0;
  });
  cdp.on('Network.dataReceived', (e) => {
    if (meter.on) meter.bytes += e.encodedDataLength || 0;
  });
  return meter;
}

// A fresh tab that will watch for `last`, the log's newest line.
async function openPage(browser, last) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  await page.addInitScript(pageProbe, last);
  return page;
}

// Opens the page; ms from the start of navigation until the newest line shows, or null.
async function load(page) {
  const started = Date.now();
  await page.goto(`${base}/ui/`, { waitUntil: 'commit' });
  const seen = await waitFor(() => page.evaluate(() => window.__seenAt), waitSeconds);
  return seen === null ? null : seen - started;
}

async function typeFilter(page, budgetMs) {
  const times = [];
  const deadline = Date.now() + budgetMs;
  await page.locator('#filter').focus();
  const keys = [...'exception'].concat(['Control+a', 'Backspace']);
  for (const key of keys) {
    if (Date.now() > deadline) break;
    if (key === 'Control+a') {
      await page.keyboard.press(key);
      continue;
    }
    const before = await page.evaluate(() => window.__keys.length);
    await page.keyboard.press(key);
    const got = await waitFor(
      () => page.evaluate((n) => (window.__keys.length > n ? window.__keys[n] : null), before),
      Math.max(1, (deadline - Date.now()) / 1000),
    );
    if (got === null) break;
    times.push(got);
    await sleep(150);
  }
  return times;
}

async function measure(browser, log) {
  const r = {};
  const page = await openPage(browser, log.last);
  await browser.startTracing(page, { categories: traceCategories });
  r.newest = await load(page);
  await sleep(2000);
  r.loadTasks = rendererTasks(await browser.stopTracing());
  r.fold = await page.evaluate(() => {
    const last = [...document.querySelectorAll('#log .line')].at(-1);
    return !!last && last.getBoundingClientRect().bottom <= window.innerHeight;
  });

  const meter = await countBytes(page);
  await browser.startTracing(page, { categories: traceCategories });
  meter.on = true;
  await sleep(idleSeconds * 1000);
  meter.on = false;
  r.idleTasks = rendererTasks(await browser.stopTracing());
  r.idleBytes = meter.bytes;
  r.memory = await tabMemory(browser);

  r.appended = [];
  for (let i = 0; i < appends; i++) {
    const line = `${stamp(i)} [Server thread/INFO]: appended line ${i} ${Date.now()}`;
    await page.evaluate((t) => window.__watchFor(t), line);
    const wrote = Date.now();
    fs.appendFileSync(logFile, `${line}\n`);
    r.lastAppended = line;
    const seen = await waitFor(() => page.evaluate(() => window.__seenAt), 15);
    r.appended.push(seen === null ? null : seen - wrote);
    await sleep(700 + ((i * 373) % 1500)); // different phases of a poll
  }

  r.keys = await typeFilter(page, waitSeconds * 1000);
  await page.context().close();

  const slow = await openPage(browser, r.lastAppended);
  const cdp = await slow.context().newCDPSession(slow);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', slowLink);
  r.slowNewest = await load(slow);
  await slow.context().close();
  return r;
}

/* ---- printing ---- */

const ms = (v) => (v === null ? `not in ${waitSeconds} s` : v >= 1000 ? `${(v / 1000).toFixed(2)} s` : `${Math.round(v)} ms`);
const mb = (v) => (v >= 1e9 ? `${(v / 1e9).toFixed(2)} GB` : v >= 1e6 ? `${(v / 1e6).toFixed(1)} MB` : `${(v / 1e3).toFixed(1)} KB`);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function rows(r) {
  const seen = r.appended.filter((v) => v !== null);
  const missed = r.appended.length - seen.length;
  const appended = seen.length ? `${ms(median(seen))} / ${ms(Math.max(...seen))}${missed ? `, ${missed} not in 15 s` : ''}` : 'not in 15 s';
  return [
    ['newest line visible after opening', ms(r.newest)],
    ['  and in view without scrolling the page', r.fold ? 'yes' : 'no'],
    ['longest main-thread task, load', ms(r.loadTasks.longest)],
    [`longest main-thread task, ${idleSeconds} s idle`, ms(r.idleTasks.longest)],
    ['main thread busy while idle', `${((100 * r.idleTasks.total) / (idleSeconds * 1000)).toFixed(1)} %`],
    ['tab memory (renderer resident)', mb(r.memory)],
    [`downloaded in ${idleSeconds} s with nothing new`, mb(r.idleBytes)],
    [`appended line visible, median / worst of ${r.appended.length}`, appended],
    [
      'filter keystroke to repaint, median / max',
      r.keys.length ? `${ms(median(r.keys))} / ${ms(Math.max(...r.keys))} (${r.keys.length} keys)` : `none in ${waitSeconds} s`,
    ],
    ['newest line visible at 5 Mbit/s + 40 ms', ms(r.slowNewest)],
  ];
}

const browser = await chromium.launch(launchOptions);
try {
  for (const size of sizesMB) {
    const results = [];
    let log;
    for (const p of pages) {
      log = writeLog(size * 1e6); // afresh for each page: the appends change it
      fs.rmSync(staticLink, { force: true });
      fs.symlinkSync(p.dir, staticLink);
      results.push(rows(await measure(browser, log)));
    }
    const width = Math.max(...results.flat().map(([, v]) => v.length), ...pages.map((p) => p.name.length)) + 2;
    console.log(`\npage_load: log of ${mb(log.bytes)}, ${log.lines.toLocaleString('en')} lines`);
    console.log(`  ${''.padEnd(46)}${pages.map((p) => p.name.padStart(width)).join('')}`);
    results[0].forEach(([label], i) => {
      console.log(`  ${label.padEnd(46)}${results.map((rs) => rs[i][1].padStart(width)).join('')}`);
    });
  }
} finally {
  await browser.close();
}
