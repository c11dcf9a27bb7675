'use strict';

// Relative to /ui/, so the page keeps working behind a proxy that mounts the panel under a prefix.
const STATUS_URL = '../minecraft-status';
const INFO_URL = '../minecraft-info';
const LOG_URL = '../minecraft-log';
const LEVEL_URL = '../logger';

const STATUS_EVERY_MS = 5000;
// While a start or stop is under way the state is checked more often.
const WATCH_EVERY_MS = 1000;
// A start or stop still running this long after it was asked for is left to the operator.
const WATCH_LIMIT_MS = 5 * 60 * 1000;
const LOG_EVERY_MS = 2000;
// An answer this much later than due means what is shown may be out of date.
const LATE_AFTER_MS = 1500;
// A request fails when the panel goes quiet this long, however long the whole transfer takes.
const STALL_MS = 15000;
// The panel answers a start or stop within its 35 s write deadline (it gives systemctl 30 s).
const ACTION_WAIT_MS = 45000;
// The log stream sends a comment after 15 s of quiet; a quiet stream past this is given up.
const HEARTBEAT_MS = 15000;
const STREAM_QUIET_MS = HEARTBEAT_MS + 5000;
// After the panel refuses a stream (all taken, say), the log is polled this long before trying
// again, unless the refusal says when (Retry-After).
const STREAM_RETRY_MS = 30000;
// A stream that drops is asked for again at once, then after these waits, the last one over and
// over; only when it has not come back within RECONNECT_MS is the drop told as an error.
const RECONNECT_STEPS_MS = [0, 500, 1000, 2000];
const RECONNECT_MS = 5000;
// How long a passing note (a rotated log, a level set) stays.
const NOTE_MS = 15000;
const NO_ANSWER = 'the panel did not answer';
const LOG_STALLED = 'the log download stalled';
// The panel's answer when systemctl outlived its time limit; systemd carries on with the job.
const KILLED = 'signal: killed';

// The log is read in byte ranges: its end first, then only what is added to it.
const TAIL_BYTES = 256 * 1024;
// Each poll reads this many bytes again; if they differ from the ones held, the file was replaced.
const OVERLAP_BYTES = 64;
const MAX_LINES = 10000; // the note in #dropped names it
// Lines are drawn in blocks of this many, which the browser skips while they are out of view.
const BLOCK_LINES = 100;
const FILTER_DELAY_MS = 40;
// Main-thread time for one slice of line rendering, so scrolling and typing stay smooth.
const SLICE_MS = 8;

const $ = (id) => document.getElementById(id);
const EMPTY = new Uint8Array(0);
const LINE_FEED = 10;
const decoder = new TextDecoder();

/* ---- requests ---- */

// Starts a request and resolves once its headers are in. Never throws: the result says whether
// it worked. It fails only when the panel goes quiet for quietMs: before the headers with
// NO_ANSWER, in the body with `stalled`. A slow but moving transfer is never cut off.
async function send(url, { stalled = NO_ANSWER, quietMs = STALL_MS, ...options } = {}) {
  const abort = new AbortController();
  let timer = 0;
  let quiet = NO_ANSWER;
  const watch = () => {
    clearTimeout(timer);
    timer = setTimeout(() => abort.abort(), quietMs);
  };
  const failure = () => {
    clearTimeout(timer);
    return { ok: false, error: abort.signal.aborted ? quiet : 'network error' };
  };
  watch();
  let response;
  try {
    response = await fetch(url, { cache: 'no-store', credentials: 'same-origin', ...options, signal: abort.signal });
  } catch {
    return failure();
  }
  quiet = stalled;
  watch();
  // Reads the body to its end, as a list of chunks, or handing each chunk to onChunk as it comes.
  const read = async (onChunk) => {
    const chunks = [];
    try {
      const reader = response.body?.getReader();
      for (;;) {
        const { done, value } = reader ? await reader.read() : { done: true };
        if (done) break;
        watch();
        if (onChunk) onChunk(value);
        else chunks.push(value);
      }
    } catch {
      return failure();
    }
    clearTimeout(timer);
    return { ok: true, chunks };
  };
  const cancel = () => {
    clearTimeout(timer);
    abort.abort();
  };
  return { ok: true, response, read, cancel };
}

function joinBytes(chunks) {
  if (chunks.length === 1) return chunks[0];
  const out = new Uint8Array(chunks.reduce((n, c) => n + c.length, 0));
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}

// Reads the rest of a reply as one run of bytes.
async function readBytes(sent) {
  const body = await sent.read();
  return body.ok ? { ok: true, bytes: joinBytes(body.chunks) } : body;
}

// Reads the rest of a reply as text; an error reply's text is its reason.
async function replyText(sent) {
  const body = await readBytes(sent);
  if (!body.ok) return { ok: false, text: '', error: body.error };
  const text = decoder.decode(body.bytes);
  const { ok, status } = sent.response;
  return { ok, text, error: ok ? '' : text.trim() || `HTTP ${status}` };
}

// One whole round trip with a short text reply.
async function request(url, options) {
  const sent = await send(url, options);
  if (!sent.ok) return { ok: false, text: '', error: sent.error };
  return replyText(sent);
}

function parseJSON(text) {
  try {
    return JSON.parse(text);
  } catch {
    return undefined;
  }
}

function clock(date) {
  return date.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

// Puts text in the message element `id`; an empty text hides it.
function showMessage(id, text, isError) {
  const message = $(id);
  message.className = isError ? 'message error' : 'message';
  message.textContent = text;
}

// A message that clears itself after NOTE_MS, unless another took its place meanwhile.
function showNote(id, text) {
  showMessage(id, text, false);
  setTimeout(() => {
    if ($(id).textContent === text) showMessage(id, '', false);
  }, NOTE_MS);
}

function plural(n, word) {
  return `${n.toLocaleString('en')} ${word}${n === 1 ? '' : 's'}`;
}

// Runs fn now and then every `every()` ms, one run at a time; while the tab is hidden it waits.
// A call during a run asks for one more run right after it, so the caller gets fresh data: the
// promise a call gives settles once that run is done.
function poll(fn, every) {
  let timer = 0;
  let running = null;
  let again = false;
  const run = () => {
    if (running) {
      again = true;
      return running;
    }
    clearTimeout(timer);
    running = (async () => {
      if (!document.hidden) {
        do {
          again = false;
          try {
            await fn();
          } catch (err) {
            console.error(err);
          }
        } while (again);
      }
      running = null;
      timer = setTimeout(run, every());
    })();
    return running;
  };
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) run();
  });
  run();
  return run;
}

// Returns a function that, each time it is called, gives the next answer `within()` ms; onLate
// runs when that passes without another call.
function lateness(within, onLate) {
  let timer = 0;
  return () => {
    clearTimeout(timer);
    timer = setTimeout(onLate, within());
  };
}

/* ---- game server state, figures and start/stop ---- */

const STATE_TEXT = {
  running: 'Running',
  starting: 'Starting…',
  stopping: 'Stopping…',
  stopped: 'Stopped',
  failed: 'Failed',
  unknown: 'Unknown',
  checking: 'Checking…',
};
// systemd's words for the unit; any other reads as unknown.
const SYSTEMD_STATE = {
  active: 'running',
  reloading: 'running',
  activating: 'starting',
  deactivating: 'stopping',
  inactive: 'stopped',
  failed: 'failed',
};
// What systemctl's exit statuses mean for a start or stop; its own words go to the panel's
// journal, not to the page.
const SYSTEMCTL_EXIT = {
  'exit status 1': 'systemd could not do it; `systemctl status minecraft` on the server tells why',
  'exit status 4': 'the panel is not allowed to (see the polkit rule in the README)',
  'exit status 5': 'systemd knows no unit named minecraft',
};

let serverState = 'checking';
// A start or stop the operator asked for: pending while its request runs, then watched while
// systemd is still at it ({ run, from: the state when the panel gave up waiting, until }).
const action = { pending: null, watching: null };
let infoAnsweredAt = null;
let cpuBefore = null; // { pid, nanoseconds, at } of the last answer

function transitional(state) {
  return state === 'starting' || state === 'stopping';
}

function showState(state, note, word) {
  serverState = state;
  const box = $('state');
  const shown = action.pending ? (action.pending === 'start' ? 'starting' : 'stopping') : state;
  const text = shown === 'unknown' && word ? `Unknown (${word})` : STATE_TEXT[shown];
  if (box.dataset.state !== shown || $('state-text').textContent !== text) {
    box.dataset.state = shown;
    $('state-text').textContent = text;
  }
  if (note !== undefined) $('checked').textContent = note;
  updateButtons();
}

function infoEvery() {
  return action.pending || action.watching ? WATCH_EVERY_MS : STATUS_EVERY_MS;
}

// A check that is late says nothing about the server, so the state it showed goes.
const infoDue = lateness(
  () => infoEvery() + LATE_AFTER_MS,
  () => {
    showFacts(null);
    showState('unknown', infoAnsweredAt ? `no answer since ${clock(infoAnsweredAt)}` : 'no answer yet');
  },
);

// Buttons are marked, not disabled, so that focus stays on the one the operator just used.
function offer(button, enabled) {
  button.setAttribute('aria-disabled', String(!enabled));
}

function offered(button) {
  return button.getAttribute('aria-disabled') !== 'true';
}

// No second action while one runs. Unknown leaves both: the operator must still be able to act
// when the check fails. A start under way may be stopped; a stop under way is left to finish.
function updateButtons() {
  const busy = action.pending !== null || action.watching !== null;
  offer($('start'), !busy && !transitional(serverState) && serverState !== 'running');
  offer($('stop'), !busy && !['stopped', 'failed', 'stopping'].includes(serverState));
  // Start stands out only when it is plainly the thing to do.
  $('start').classList.toggle('primary', serverState === 'stopped' || serverState === 'failed');
}

function showFact(name, value, label, title = '') {
  const fact = $(`fact-${name}`);
  fact.hidden = value === undefined;
  if (fact.hidden) return;
  if (label) fact.querySelector('dt').textContent = label;
  const dd = fact.querySelector('dd');
  dd.textContent = value;
  dd.title = title;
}

function duration(ms) {
  const minutes = Math.floor(ms / 60000);
  if (minutes < 1) return 'under a minute';
  const days = Math.floor(minutes / 1440);
  const hours = Math.floor((minutes % 1440) / 60);
  if (days > 0) return `${days} d ${hours} h`;
  return hours > 0 ? `${hours} h ${minutes % 60} min` : `${minutes} min`;
}

function bytes(n) {
  if (n >= 2 ** 30) return `${(n / 2 ** 30).toFixed(1)} GiB`;
  if (n >= 2 ** 20) return `${Math.round(n / 2 ** 20)} MiB`;
  return `${Math.round(n / 2 ** 10)} KiB`;
}

function dateAndTime(date) {
  const today = date.toDateString() === new Date().toDateString();
  if (today) return clock(date);
  return date.toLocaleString([], { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' });
}

// CPU use between two answers, as a share of one core.
function cpuShare(info, now) {
  const sample = { pid: info.mainPid, nanoseconds: info.cpuNanoseconds, at: now };
  const before = cpuBefore;
  cpuBefore = typeof info.cpuNanoseconds === 'number' ? sample : null;
  if (!before || !cpuBefore || before.pid !== sample.pid) return undefined;
  const spent = sample.nanoseconds - before.nanoseconds;
  const elapsed = (sample.at - before.at) * 1e6;
  if (spent < 0 || elapsed <= 0) return undefined;
  return `${Math.round((100 * spent) / elapsed)} %`;
}

// The figures of an answer; none (null) when there is no fresh answer. A figure the panel could
// not read is not shown.
function showFacts(info) {
  const now = Date.now();
  const known = (v) => (typeof v === 'number' || typeof v === 'string' ? v : undefined);
  const since = info && known(info.since) !== undefined ? new Date(info.since) : null;
  const running = info && SYSTEMD_STATE[info.state] === 'running';
  // What answers the ping is the unit's game only while the unit has one: whatever else answers
  // on that port beside a stopped unit is not the server this card is about.
  const hasGame = info && ['running', 'starting', 'stopping'].includes(SYSTEMD_STATE[info.state]);
  if (since && !Number.isNaN(since.getTime())) {
    const title = since.toLocaleString();
    if (running) showFact('since', duration(now - since.getTime()), 'Up for', title);
    else showFact('since', dateAndTime(since), 'Since', title);
  } else {
    showFact('since', undefined);
  }
  const game = hasGame && typeof info.game === 'object' && info.game ? info.game : {};
  const online = known(game.playersOnline);
  const max = known(game.playersMax);
  showFact('players', online === undefined ? undefined : max === undefined ? `${online}` : `${online} of ${max}`);
  const names = Array.isArray(game.players) ? game.players.filter((n) => typeof n === 'string') : [];
  showFact('names', names.length > 0 ? names.join(', ') : undefined);
  showFact('memory', info && known(info.memoryBytes) !== undefined ? bytes(info.memoryBytes) : undefined);
  showFact('cpu', info ? cpuShare(info, now) : undefined, '', 'share of one processor core since the last check');
  showFact('version', known(game.version));
  showFact('pid', info ? known(info.mainPid)?.toString() : undefined);
  if (!info) cpuBefore = null;
}

// The state and figures; only a check that gets its answer moves the time "no answer since"
// names.
async function checkInfo() {
  const reply = await request(INFO_URL);
  const info = reply.ok ? parseJSON(reply.text) : undefined;
  if (info && typeof info === 'object' && typeof info.state === 'string') {
    infoAnsweredAt = new Date();
    showFacts(info);
    showState(SYSTEMD_STATE[info.state] || 'unknown', `checked ${clock(infoAnsweredAt)}`, info.state);
    watchAction();
    document.dispatchEvent(new CustomEvent('panel:info', { detail: info }));
    // Due after the watch is settled: a watch that just ended makes the next check come later.
    infoDue();
    return;
  }
  // A failed check says nothing about the server, so it must never read as stopped.
  const reason = !reply.ok ? reply.error : info && typeof info === 'object' ? 'systemd gave no state' : 'unexpected answer';
  const last = infoAnsweredAt ? `; last answer ${clock(infoAnsweredAt)}` : '';
  showFacts(null);
  showState('unknown', `check failed ${clock(new Date())}: ${reason}${last}`);
}

function done(run) {
  return `${run ? 'Started' : 'Stopped'} at ${clock(new Date())}.`;
}

// After the panel stopped waiting for systemctl, the state tells how it went: the goal reached,
// or a change to a state that lasts (a failed unit, say).
function watchAction() {
  const watching = action.watching;
  if (!watching) return;
  const goal = watching.run ? 'running' : 'stopped';
  if (serverState === goal) {
    showMessage('action-message', done(watching.run), false);
  } else if (!transitional(serverState) && serverState !== watching.from && serverState !== 'unknown') {
    const verb = watching.run ? 'Start' : 'Stop';
    showMessage('action-message', `${verb} ended with the server ${STATE_TEXT[serverState].toLowerCase()}.`, true);
  } else if (Date.now() > watching.until) {
    showMessage('action-message', 'systemd has not finished after 5 minutes; `systemctl status minecraft` on the server tells why.', true);
  } else {
    return;
  }
  action.watching = null;
  updateButtons();
}

async function setRunning(run) {
  const verb = run ? 'Start' : 'Stop';
  if (!offered($(run ? 'start' : 'stop'))) return;
  if (!run && !window.confirm('Stop the Minecraft server? Players on it will be disconnected.')) return;
  action.pending = run ? 'start' : 'stop';
  action.watching = null;
  showState(serverState);
  showMessage('action-message', run ? 'Starting…' : 'Stopping…', false);
  refreshInfo(); // and from now on more often
  // Waits as long as the panel may take; a slow start or stop is not a failure.
  const reply = await request(STATUS_URL, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ status: run }),
    quietMs: ACTION_WAIT_MS,
  });
  action.pending = null;
  if (reply.ok) {
    // systemd is done, but the last check may be from before: the word waits for one that says so.
    action.watching = { run, from: serverState, until: Date.now() + WATCH_LIMIT_MS };
    watchAction();
  } else if (reply.error === KILLED || reply.error === NO_ANSWER) {
    // systemd carries on with the job; the state tells when it is done.
    action.watching = { run, from: serverState, until: Date.now() + WATCH_LIMIT_MS };
    showMessage('action-message', `${verb} is taking a while: systemd is still working on it.`, false);
  } else {
    const why = SYSTEMCTL_EXIT[reply.error];
    showMessage('action-message', `${verb} failed: ${why ? `${why} (${reply.error})` : reply.error}`, true);
  }
  showState(serverState);
  await refreshInfo();
  document.dispatchEvent(new Event('panel:acted'));
}

/* ---- game server log ---- */

// What the view holds: the lines of the file's bytes [start, end), oldest first. Each line is
// { text, lower, bytes, more, className, open, shown, el, block }: bytes counts its line feed;
// more marks a line that continues the one before it; open, a last line the game is still
// writing; el and block are its element and the block that holds it, once drawn.
const log = {
  start: 0,
  end: 0,
  lines: [],
  partial: EMPTY, // the bytes of the open line
  head: EMPTY, // the bytes of the first line while it may start mid-line
  tail: EMPTY, // the last OVERLAP_BYTES held; null when only their text is known (streamed lines)
  unrendered: 0, // lines[0 .. unrendered) have no element yet
  dropped: false, // older lines were dropped to stay within MAX_LINES
  file: 0, // counts loads (0 before the first), so that a late reply about the file before is dropped
  following: true, // the view sticks to the newest line until the operator scrolls away
  pinnedAt: 0, // the scroll position that last put the newest line in view
  anchor: null, // { el, offset }: the line kept in place while earlier lines are drawn above it
  creep: 0, // how far rounding left the line being read from its place when lines were dropped
  filter: '',
  answeredAt: new Date(),
  late: false, // no answer came in time
  live: false, // the panel pushes new lines as they are written
  reconnecting: false, // the stream dropped and is being asked for again
  stream: null, // the stream this tab reads, while it does
  streamAfter: 0, // when the next stream may be asked for
};
const RAW = { Accept: 'text/plain' };
const ERROR_LINE = /\b(ERROR|SEVERE|FATAL)\b|Exception|^\s+at |^Caused by:/;
const WARN_LINE = /\bWARN(ING)?\b/;
// Lines that belong to the entry above them: a stack trace's frames, its "Caused by:" and
// the exception's own line, or any indented continuation.
const CONTINUATION = /^(\s|Caused by:|[\w$]+(\.[\w$]+)+(Exception|Error|Throwable)\b)/;

function lineClass(text) {
  if (ERROR_LINE.test(text)) return 'line error';
  if (WARN_LINE.test(text)) return 'line warn';
  return 'line';
}

// A line of `bytes` bytes, its line feed included. A continuation takes the look of the entry it
// belongs to, so a trace stands out whole.
function lineRecord(text, bytes, open, before) {
  // Shown as the stream sends it, whichever way it came: without its line end, and with a
  // carriage return or NUL inside it as U+FFFD.
  text = (text.endsWith('\r') ? text.slice(0, -1) : text).replace(/[\r\0]/g, '\ufffd');
  const more = CONTINUATION.test(text);
  let className = lineClass(text);
  if (more && className === 'line' && before) className = before.className;
  return { text, lower: '', bytes, more, className, open, shown: true, el: null, block: null };
}

// Splits bytes into line records; bytes after the last line feed make an open last line.
// `before` is the line held just before the bytes, if any.
function splitLines(bytes, before) {
  const lines = [];
  let start = 0;
  for (;;) {
    const end = bytes.indexOf(LINE_FEED, start);
    if (end === -1) break;
    before = lineRecord(decoder.decode(bytes.subarray(start, end)), end + 1 - start, false, before);
    lines.push(before);
    start = end + 1;
  }
  if (start < bytes.length) lines.push(lineRecord(decoder.decode(bytes.subarray(start)), bytes.length - start, true, before));
  return lines;
}


function lastBytes(held, more, n) {
  if (more.length >= n) return more.slice(more.length - n);
  const keep = Math.min(held.length, n - more.length);
  return joinBytes([held.subarray(held.length - keep), more]);
}

function startsWith(bytes, prefix) {
  if (bytes.length < prefix.length) return false;
  for (let i = 0; i < prefix.length; i++) if (bytes[i] !== prefix[i]) return false;
  return true;
}

/* The filter: a line and the lines that continue it count as one entry, shown whole when any
   of them matches, so a stack trace stays with the line that starts it. */

function entryStart(i) {
  while (i > 0 && log.lines[i].more) i--;
  return i;
}

function matches(line) {
  if (line.lower === '') line.lower = line.text.toLowerCase();
  return line.lower.includes(log.filter);
}

// Decides which lines are shown, from line `from` (the start of an entry) to the end; only
// elements whose state changes are touched.
function filterFrom(from) {
  const lines = log.lines;
  const changed = new Set();
  for (let i = from; i < lines.length; ) {
    let end = i + 1;
    while (end < lines.length && lines[end].more) end++;
    let shown = log.filter === '';
    for (let k = i; !shown && k < end; k++) shown = matches(lines[k]);
    for (let k = i; k < end; k++) {
      const line = lines[k];
      if (line.shown === shown) continue;
      line.shown = shown;
      if (!line.el) continue;
      line.el.hidden = !shown;
      line.block.shown += shown ? 1 : -1;
      changed.add(line.block);
    }
    i = end;
  }
  changed.forEach(sizeBlock);
}

let filterTimer = 0;
let filteredAt = -Infinity;

// A keystroke after a pause filters at once; one soon after the last filtering waits for the
// rest of FILTER_DELAY_MS, so fast typing filters once for several keys.
function filterLater() {
  clearTimeout(filterTimer);
  const wait = filteredAt + FILTER_DELAY_MS - performance.now();
  if (wait <= 0) applyFilter();
  else filterTimer = setTimeout(applyFilter, wait);
}

function applyFilter() {
  filteredAt = performance.now();
  log.filter = $('filter').value.toLowerCase();
  filterFrom(0);
  updateCount();
  log.following = true;
  keepFollowing();
}

/* Drawing. Lines sit in blocks of up to BLOCK_LINES; a block out of view costs the browser no
   style, layout or paint, and stands in at the height of the lines it shows. New lines are
   drawn as they come; a freshly loaded stretch is drawn newest first, a slice per task, so the
   newest line shows at once and the page never freezes. */

function lineElement(line) {
  const el = document.createElement('div');
  el.className = line.className;
  // Log text is the game's and its players': always a text node, never markup.
  el.textContent = line.text;
  el.hidden = !line.shown;
  line.el = el;
  return el;
}

function newBlock() {
  const el = document.createElement('div');
  el.className = 'block';
  return { el, size: 0, shown: 0 };
}

function putInBlock(line, block) {
  block.el.append(lineElement(line));
  line.block = block;
  block.size++;
  if (line.shown) block.shown++;
}

// A block with nothing to show takes no room; one out of view is as tall as its lines.
function sizeBlock(block) {
  block.el.hidden = block.shown === 0;
  block.el.style.setProperty('--lines', block.shown);
}

function drawAtEnd(lines) {
  const box = $('lines');
  let block = log.lines[log.lines.length - lines.length - 1]?.block;
  const touched = new Set();
  for (const line of lines) {
    if (!block || block.size >= BLOCK_LINES) {
      block = newBlock();
      box.append(block.el);
    }
    putInBlock(line, block);
    touched.add(block);
  }
  touched.forEach(sizeBlock);
}

// Draws lines that come right before the first line drawn.
function drawAtFront(lines) {
  const fragment = document.createDocumentFragment();
  for (let at = 0; at < lines.length; ) {
    // Full blocks but perhaps the first, so the blocks stay full as more come in front.
    const size = at === 0 ? lines.length % BLOCK_LINES || BLOCK_LINES : BLOCK_LINES;
    const block = newBlock();
    for (const line of lines.slice(at, at + size)) putInBlock(line, block);
    sizeBlock(block);
    fragment.append(block.el);
    at += size;
  }
  $('lines').prepend(fragment);
}

function eraseLine(line) {
  const block = line.block;
  if (!block) return;
  line.el.remove();
  block.size--;
  if (line.shown) block.shown--;
  if (block.size === 0) block.el.remove();
  else sizeBlock(block);
}

let renderQueued = false;

// Draws the lines not drawn yet, newest first, a slice per task; one chain of tasks runs at a
// time, however often it is called.
function renderEarlier() {
  const stop = performance.now() + SLICE_MS;
  while (log.unrendered > 0 && performance.now() < stop) {
    const to = log.unrendered;
    const from = Math.max(0, to - 5 * BLOCK_LINES);
    drawAtFront(log.lines.slice(from, to));
    log.unrendered = from;
  }
  holdPlace();
  keepFollowing();
  if (log.unrendered === 0) log.anchor = null;
  if (log.unrendered > 0 && !renderQueued) {
    renderQueued = true;
    setTimeout(() => {
      renderQueued = false;
      renderEarlier();
    }, 0);
  }
}

// The first line in view, and how far below the box's top it is.
function lineInView() {
  const box = $('log');
  const top = box.getBoundingClientRect().top;
  for (const block of $('lines').children) {
    if (block.hidden || block.getBoundingClientRect().bottom <= top) continue;
    for (const el of block.children) {
      if (!el.hidden && el.getBoundingClientRect().bottom > top) return { el, offset: el.getBoundingClientRect().top - top };
    }
  }
  return null;
}

// Puts the anchored line back where it was, as lines drawn above it push it down.
function holdPlace(anchor = log.anchor) {
  if (!anchor || !anchor.el.isConnected) return;
  const box = $('log');
  box.scrollTop += anchor.el.getBoundingClientRect().top - box.getBoundingClientRect().top - anchor.offset;
}

function keepFollowing() {
  const box = $('log');
  if (log.following) {
    box.scrollTop = box.scrollHeight;
    log.pinnedAt = box.scrollTop;
  }
  showFollowing();
}

// Only a move up stops following: lines that grow below the view, once drawn at their true
// height, are not the operator's doing.
function scrolled() {
  const box = $('log');
  if (isAtBottom(box)) log.following = true;
  else if (box.scrollTop < log.pinnedAt - 1) log.following = false;
  keepFollowing();
}

// A following view has no use for scroll anchoring, which would move it off the newest line
// when the lines wrap anew; a view scrolled up keeps it, so its lines stay put as others come
// and go above them.
function showFollowing() {
  $('log').classList.toggle('following', log.following);
  $('follow').hidden = log.following;
}

function isAtBottom(el) {
  return el.scrollHeight - el.scrollTop - el.clientHeight < 8;
}

// Drops the oldest lines, so the document never holds more than MAX_LINES.
function keepWithinLimit() {
  const extra = log.lines.length - MAX_LINES;
  if (extra <= 0) return;
  for (const line of log.lines.splice(0, extra)) {
    log.start += line.bytes;
    eraseLine(line);
  }
  log.unrendered = Math.max(0, log.unrendered - extra);
  log.dropped = true;
  log.head = EMPTY; // the first line left starts after a line feed
}

function updateCount() {
  const total = log.lines.length;
  let shown = total;
  if (log.filter !== '') {
    shown = 0;
    for (const line of log.lines) if (line.shown) shown++;
  }
  $('log-count').textContent = shown === total ? plural(total, 'line') : `${shown.toLocaleString('en')} of ${plural(total, 'line')}`;
}

// A way to earlier lines while there are some to fetch, or word that older ones were dropped.
function updateLogStart() {
  const more = !log.dropped && log.start > 0;
  if (!more && document.activeElement === $('earlier')) $('log').focus();
  $('earlier').hidden = !more;
  $('dropped').hidden = !log.dropped;
}

function afterChange() {
  updateCount();
  updateLogStart();
  keepFollowing();
}

// Empties the view for a new file whose bytes from `start` on are about to be taken.
function resetLog(start) {
  $('lines').replaceChildren();
  Object.assign(log, { start, end: start, lines: [], partial: EMPTY, head: EMPTY, tail: EMPTY, unrendered: 0, dropped: false });
  log.file++;
}

// Drops the open last line held, if there is one, for what follows to take over; says whether
// there was.
function dropOpenLine() {
  if (!log.lines.at(-1)?.open) return false;
  eraseLine(log.lines.pop());
  log.unrendered = Math.min(log.unrendered, log.lines.length);
  return true;
}

// Turns bytes that follow the last one held into line records, taking over the open line.
function takeBytes(bytes) {
  log.end += bytes.length;
  log.tail = lastBytes(log.tail ?? EMPTY, bytes, OVERLAP_BYTES);
  const data = dropOpenLine() ? joinBytes([log.partial, bytes]) : bytes;
  const lines = splitLines(data, log.lines.at(-1));
  log.partial = lines.at(-1)?.open ? data.slice(data.length - lines.at(-1).bytes) : EMPTY;
  // The open line taken over was the first one too, which may start mid-line.
  if (log.head.length > 0 && log.lines.length === 0) log.head = data.slice(0, lines[0].bytes);
  return lines;
}

// Takes lines the panel pushed, which end at byte `end`. An open last line held is among them,
// now whole. Their bytes are counted as they came: only the count of dropped lines uses it.
function takeStreamed(texts, end) {
  dropOpenLine();
  let before = log.lines.at(-1);
  const lines = texts.map((text) => (before = lineRecord(text, text.length + 1, false, before)));
  // Their bytes are not known (the stream drops a line's carriage return): should polling take
  // over, its first read checks the file against their text.
  Object.assign(log, { end, partial: EMPTY, tail: null });
  appendLines(lines);
}

// Adds lines after those held and draws them now (a poll brings few).
function appendLines(lines) {
  if (lines.length === 0) return;
  const first = log.lines.length;
  for (const line of lines) log.lines.push(line);
  filterFrom(entryStart(first));
  drawAtEnd(lines);
  // Lines dropped above the one being read would move it, and the browser's scroll anchoring
  // misses blocks that content-visibility skips: the place is kept here. What rounding to whole
  // pixels left over the last time is taken off, so the line does not creep with each drop.
  const reading = !log.following && log.lines.length > MAX_LINES ? lineInView() : null;
  if (reading) reading.offset -= log.creep;
  keepWithinLimit();
  afterChange();
  if (!reading) return;
  holdPlace(reading);
  log.creep = reading.el.getBoundingClientRect().top - $('log').getBoundingClientRect().top - reading.offset;
}

// Lines of the panel's own, such as a console command and the game's reply, put among the
// game's and set apart by `kind` (a class). They hold no bytes of the file, so reading on from
// it is not put out, and go before an open last line, which the game is still writing. The
// view follows them: the operator wants to see the reply.
function addOwnLines(texts, kind) {
  const open = log.lines.at(-1)?.open ? log.lines.at(-1) : null;
  dropOpenLine();
  let before = log.lines.at(-1);
  const lines = texts.map((text, i) => {
    before = { ...lineRecord(text, 0, false, before), className: `line own ${kind}`, more: i > 0 };
    return before;
  });
  if (open) lines.push(open);
  log.following = true;
  appendLines(lines);
}

// Where the first whole line starts in bytes read from byte `first` of the file. Bytes that hold
// no whole line (a line longer than a whole read) are shown from where they start.
function firstWholeLine(bytes, first) {
  if (first === 0) return 0;
  const cut = bytes.indexOf(LINE_FEED) + 1;
  return cut === bytes.length ? 0 : cut;
}

// Keeps the bytes of the first line held when `data`, read from byte `first` and taken from
// `cut` on, held no whole line: that line may start mid-line, so earlier bytes join it.
function holdCutLine(data, first, cut) {
  log.head = first > 0 && cut === 0 ? data.slice(0, log.lines[0].bytes) : EMPTY;
}

// Shows `bytes`, which run from byte `first` to the end of the file, in place of what is held.
function showTail(bytes, first) {
  const cut = firstWholeLine(bytes, first);
  resetLog(first + cut);
  log.lines = takeBytes(bytes.subarray(cut));
  holdCutLine(bytes, first, cut);
  log.unrendered = log.lines.length;
  filterFrom(0);
  keepWithinLimit();
  renderEarlier();
  afterChange();
}

// The byte span a text reply carries: 206 with its Content-Range, or 200 with the whole file.
function replySpan(response) {
  if (!(response.headers.get('Content-Type') || '').startsWith('text/plain')) return null;
  if (response.status === 200) return { first: 0 };
  if (response.status !== 206) return null;
  const m = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(response.headers.get('Content-Range') || '');
  return m ? { first: Number(m[1]), last: Number(m[2]), total: Number(m[3]) } : null;
}

// The file's length a 416 reply gives.
function unsatisfiedLength(response) {
  const m = /^bytes \*\/(\d+)$/.exec(response.headers.get('Content-Range') || '');
  return m ? Number(m[1]) : null;
}

// Reads what a reply without the expected span says went wrong.
async function unexpected(sent) {
  if (sent.response.ok) {
    sent.cancel();
    return 'unexpected answer';
  }
  return (await replyText(sent)).error;
}

// A request for the raw log: the bytes of `range` when one is given, else the whole file.
function logRequest(range) {
  const headers = range ? { ...RAW, Range: `bytes=${range}` } : RAW;
  return { headers, stalled: LOG_STALLED };
}

// Loads the end of the log in place of what is shown. Resolves to what went wrong, or ''.
async function readTail() {
  const sent = await send(LOG_URL, logRequest(`-${TAIL_BYTES}`));
  if (!sent.ok) return sent.error;
  if (sent.response.status === 416) {
    sent.cancel();
    showTail(EMPTY, 0); // an empty file has no range to give
    return '';
  }
  const span = replySpan(sent.response);
  if (!span) return unexpected(sent);
  const body = await readBytes(sent);
  if (!body.ok) return body.error;
  showTail(body.bytes, span.first);
  return '';
}

function logReplaced() {
  showNote('log-message', `The log file was rotated or truncated at ${clock(new Date())}; showing the new one.`);
  return readTail();
}

// Whether bytes of the file that end where the lines held end read as those lines: the check of
// the bytes read again when only the lines' text is known. The first of them may start inside a
// line, and inside a character.
function readsAsHeld(bytes) {
  if (bytes.at(-1) !== LINE_FEED) return false;
  let cut = 0;
  while (cut < 3 && (bytes[cut] & 0xc0) === 0x80) cut++;
  const read = splitLines(bytes.subarray(cut));
  const held = log.lines.slice(-read.length);
  return held.length === read.length && read.every((line, i) => (i === 0 ? held[i].text.endsWith(line.text) : held[i].text === line.text));
}

// Reads what was added after the last byte held, up to byte `upTo` when one is given, starting a
// few held bytes early to notice a file that was replaced. Resolves to what went wrong, or ''.
async function readNew(upTo) {
  if (upTo !== undefined && upTo <= log.end) return '';
  const from = log.tail ? log.end - log.tail.length : Math.max(log.start, log.end - OVERLAP_BYTES);
  const sent = await send(LOG_URL, logRequest(upTo === undefined ? `${from}-` : `${from}-${upTo - 1}`));
  if (!sent.ok) return sent.error;
  if (sent.response.status === 416) {
    sent.cancel();
    const length = unsatisfiedLength(sent.response);
    if (length === null) return 'unexpected answer';
    return length < log.end ? logReplaced() : '';
  }
  const span = replySpan(sent.response);
  if (!span) return unexpected(sent);
  if (span.first !== from) {
    sent.cancel();
    return logReplaced();
  }
  if ((upTo ?? span.total) - log.end > TAIL_BYTES) {
    // Far more than a poll brings (the tab was hidden a long time): start again from the end.
    sent.cancel();
    return readTail();
  }
  const body = await readBytes(sent);
  if (!body.ok) return body.error;
  const held = body.bytes.subarray(0, log.end - from);
  if (log.tail ? !startsWith(body.bytes, log.tail) : !readsAsHeld(held)) return logReplaced();
  log.tail = held;
  appendLines(takeBytes(body.bytes.subarray(held.length)));
  return '';
}

/* Following the log: the panel pushes new lines as server-sent events, read here from a fetch
   so the stream can start right after the last whole line held (Last-Event-ID) and be watched
   for silence. Polling with ranges stands in while the panel refuses a stream or the open last
   line cannot be named. */

// Where a stream would start: after the last whole line held; null while the open last line
// is also a first line that starts mid-line (one longer than a whole read), which has no start
// to name.
function streamFrom() {
  if (log.lines.length === 1 && log.lines[0].open && log.head.length > 0) return null;
  return log.end - log.partial.length;
}

function isEventStream(response) {
  return response.ok && (response.headers.get('Content-Type') || '').startsWith('text/event-stream');
}

// Reads an event stream as its bytes come: the panel ends every line with a line feed, a blank
// line ends an event and a line that starts with ":" is a comment.
function eventParser(onEvent) {
  const text = new TextDecoder();
  let rest = '';
  let event = { type: '', id: '', data: [] };
  return (chunk) => {
    const data = rest + text.decode(chunk, { stream: true });
    let start = 0;
    for (let end = data.indexOf('\n'); end !== -1; start = end + 1, end = data.indexOf('\n', start)) {
      const line = data.slice(start, end);
      if (line === '') {
        if (event.data.length > 0) onEvent(event);
        event = { type: '', id: '', data: [] };
        continue;
      }
      if (line[0] === ':') continue;
      const colon = line.indexOf(':');
      const field = colon === -1 ? line : line.slice(0, colon);
      let value = colon === -1 ? '' : line.slice(colon + 1);
      if (value[0] === ' ') value = value.slice(1);
      if (field === 'data') event.data.push(value);
      else if (field === 'event') event.type = value;
      else if (field === 'id') event.id = value;
    }
    rest = data.slice(start);
  };
}

// How long a refusal of the stream asks the page to wait before it asks again.
function retryAfter(response) {
  const seconds = Number(response.headers.get('Retry-After'));
  return Number.isFinite(seconds) && seconds > 0 ? Math.min(seconds, 300) * 1000 : STREAM_RETRY_MS;
}

// Takes the lines the panel pushes until the stream ends, passing them on to the other tabs. A
// file the panel says was replaced is read anew from its end, as on opening. Resolves to how it
// went: { opened } once the stream had begun, { refused } when the panel would not give one
// (the log was polled instead), { rotated }, and what went wrong in `problem`, or ''.
async function followStream(from) {
  const sent = await send(LOG_URL, {
    headers: { Accept: 'text/event-stream', 'Last-Event-ID': String(from) },
    quietMs: STREAM_QUIET_MS,
  });
  if (!sent.ok) return { problem: sent.error };
  if (!isEventStream(sent.response)) {
    // Refused (every stream taken, a proxy that does not pass them): poll for a while.
    log.streamAfter = Date.now() + retryAfter(sent.response);
    sent.cancel();
    return { refused: true, problem: await readNew() };
  }
  const file = log.file;
  let rotated = false;
  let told = false;
  const take = eventParser((event) => {
    if (rotated || file !== log.file) return;
    if (event.type === 'rotated') {
      rotated = true;
      sent.cancel();
    } else if (event.type === '') {
      const start = streamFrom();
      const end = Number(event.id);
      takeStreamed(event.data, end);
      tell({ kind: 'lines', from: start, end, texts: event.data });
      told = true;
    }
  });
  log.stream = sent;
  goLive();
  logAnswered();
  const body = await sent.read((chunk) => {
    told = false;
    take(chunk);
    if (rotated) return;
    logAnswered();
    if (!told) tellStatus(); // a comment: the stream is still there
  });
  // No longer live; the leader says what comes next.
  log.stream = null;
  log.live = false;
  if (rotated) {
    tell({ kind: 'rotated' });
    return { rotated: true, problem: await logReplaced() };
  }
  return { opened: true, problem: body.ok ? '' : body.error };
}

// The stream begins, for this tab and those it leads.
function goLive() {
  log.live = true;
  log.reconnecting = false;
  showLogState();
  tellStatus();
}

function setReconnecting(reconnecting) {
  log.reconnecting = reconnecting;
  showLogState();
  tellStatus();
}

const logDue = lateness(
  () => (log.live ? HEARTBEAT_MS : LOG_EVERY_MS) + LATE_AFTER_MS,
  () => {
    log.late = true;
    showLogState();
  },
);

// Offers the whole log for saving, or not, as it can be read or not.
function offerSaving(offered) {
  for (const link of document.querySelectorAll('.save-log')) link.hidden = !offered;
}

// Says how current the view is: "live" only while lines can arrive, "reconnecting…" while a
// dropped stream is asked for again, else when the panel last answered.
function showLogState() {
  const updated = $('log-updated');
  const late = log.late && !log.reconnecting;
  if (late) updated.dataset.late = 'true';
  else delete updated.dataset.late;
  if (log.reconnecting) updated.textContent = 'reconnecting…';
  else if (late) updated.textContent = `not updated since ${clock(log.answeredAt)}`;
  else updated.textContent = log.live ? 'live' : `updated ${clock(log.answeredAt)}`;
}

// The panel said something about the log: what is shown is current.
function logAnswered() {
  if ($('log-message').classList.contains('error')) showMessage('log-message', '', false);
  offerSaving(true);
  log.answeredAt = new Date();
  log.late = false;
  logDue();
  showLogState();
}

// What came of reading the log: nothing went wrong, or `problem` did.
function report(problem) {
  if (!problem) {
    logAnswered();
    return;
  }
  // Keep what is shown: an old log is more use than an empty view. A log that cannot be read
  // cannot be saved either.
  showMessage('log-message', `Could not read the log: ${problem}`, true);
  offerSaving(false);
  log.late = true;
  showLogState();
}

/* The log among the tabs of this browser. One tab leads (tabs.js): it alone follows the stream,
   and tells the others over a channel what it reads: { kind: 'lines', from, end, texts } for the
   lines from byte `from` to byte `end`, { kind: 'rotated' } and { kind: 'status', live,
   reconnecting }; a tab that opens says { kind: 'hello' } for the leader's status. Every tab
   reads the end of the log itself when it opens, and polls by itself while the leader has no
   stream. So the tabs hold one stream between them, however many there are. */

const tabs = {
  leading: false,
  channel: null,
  leader: { live: false, reconnecting: false }, // what the leader last said
};

function tell(message) {
  tabs.channel?.postMessage(message);
}

function tellStatus() {
  if (tabs.leading) tell({ kind: 'status', live: log.live, reconnecting: log.reconnecting });
}

function heard({ data }) {
  if (data.kind === 'hello') tellStatus();
  else if (tabs.leading) return; // the stream brings this tab what another leader might say
  else if (data.kind === 'status') leaderSays(data);
  else inTurn(() => takeRelayed(data));
}

// The leader's stream began, dropped or came back: this tab shows the same, and polls by itself
// while the leader has none.
function leaderSays({ live, reconnecting }) {
  const had = tabs.leader.live || tabs.leader.reconnecting;
  tabs.leader = { live, reconnecting };
  log.live = live;
  log.reconnecting = reconnecting;
  if (live) logAnswered();
  else showLogState();
  if (had && !live && !reconnecting) wakeLog();
}

// Takes what the leader passed on. A tab that does not hold the log up to where the lines begin
// (it opened meanwhile, or fell behind) first reads the bytes in between itself, or, when it holds
// some of the lines already, reads up to their end instead; so every line is held once.
async function takeRelayed(message) {
  if (tabs.leading || log.file === 0) return;
  if (message.kind === 'rotated') {
    report(await logReplaced());
    return;
  }
  const { from, end, texts } = message;
  const at = streamFrom() ?? log.end;
  if (end <= at) return;
  if (at !== from) {
    const problem = await readNew(from > at ? from : end);
    if (problem || streamFrom() !== from) {
      report(problem);
      return;
    }
  }
  takeStreamed(texts, end);
  logAnswered();
}

// Log work of this tab, one piece at a time, so that what the leader passes on never lands in the
// middle of a read.
let logTurn = Promise.resolve();
function inTurn(fn) {
  const run = logTurn.then(fn);
  logTurn = run.catch((err) => console.error(err));
  return run;
}

let wakeLog = () => {};

// Waits ms, or less should wakeLog be called meanwhile.
function logPause(ms) {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    wakeLog = () => {
      clearTimeout(timer);
      resolve();
    };
  });
}

// The log's road in this tab, for as long as it is open. The leader follows the stream for every
// tab, seen or not; a tab reads for itself only while it is seen.
async function runLog() {
  for (;;) {
    let wait = LOG_EVERY_MS;
    try {
      wait = await inTurn(logStep);
    } catch (err) {
      console.error(err);
    }
    await logPause(wait);
  }
}

// One step of the log's road; resolves to the ms until the next.
async function logStep() {
  if (document.hidden && !tabs.leading) return LOG_EVERY_MS;
  if (log.file === 0) {
    report(await readTail());
    return log.file === 0 ? LOG_EVERY_MS : 0;
  }
  if (tabs.leading) return lead();
  // The leader passes the lines on while it has a stream.
  if (!tabs.leader.live && !tabs.leader.reconnecting) report(await readNew());
  return LOG_EVERY_MS;
}

const reconnect = { since: 0, droppedAt: 0, tries: 0 };

// Follows the stream from the last whole line held, or polls while the panel refuses it. A
// stream that drops is asked for again at once and then now and then, "reconnecting…" meanwhile;
// only a stream that has not come back within RECONNECT_MS is told as an error. One that keeps
// dropping as soon as it comes is asked for less and less often.
async function lead() {
  const from = streamFrom();
  if (from === null || Date.now() < log.streamAfter) {
    // Polls serve this tab alone (the others poll for themselves meanwhile): not while hidden.
    if (!document.hidden) report(await readNew());
    return LOG_EVERY_MS;
  }
  const outcome = await followStream(from);
  if (!tabs.leading) return 0;
  if (outcome.rotated) {
    report(outcome.problem);
    return 0;
  }
  const now = Date.now();
  if (outcome.opened) {
    if (now - reconnect.droppedAt > RECONNECT_MS) reconnect.tries = 0;
    reconnect.since = reconnect.droppedAt = now;
  }
  if (reconnect.since && !outcome.refused && now - reconnect.since < RECONNECT_MS) {
    setReconnecting(true);
    return RECONNECT_STEPS_MS[Math.min(reconnect.tries++, RECONNECT_STEPS_MS.length - 1)];
  }
  reconnect.since = 0;
  log.reconnecting = false;
  report(outcome.problem);
  tellStatus();
  return LOG_EVERY_MS;
}

// This tab took the lead: the stream is its to follow now. When the leader before had one, its
// going is a drop like any other, reconnected calmly.
function takeLead() {
  if (tabs.leader.live || tabs.leader.reconnecting) reconnect.since = reconnect.droppedAt = Date.now();
  tabs.leading = true;
  tabs.leader = { live: false, reconnecting: false };
  log.live = false;
  wakeLog();
}

// Another tab took the lead at the same time and keeps it.
function giveUpLead() {
  tabs.leading = false;
  log.stream?.cancel();
}

let earlierBusy = false;

// Fetches the lines before the first one held and puts them above it.
async function showEarlier() {
  if (earlierBusy || log.dropped || log.start === 0) return;
  earlierBusy = true;
  const button = $('earlier');
  button.setAttribute('aria-busy', 'true');
  // The line being read stays where it is, however many lines come above it.
  log.following = false;
  log.anchor = lineInView();
  showFollowing();
  const file = log.file;
  const end = log.start;
  const from = Math.max(0, end - TAIL_BYTES);
  const problem = await readBefore(file, from, end);
  if (problem) {
    log.anchor = null;
    showMessage('log-message', `Could not read earlier lines: ${problem}`, true);
  }
  button.removeAttribute('aria-busy');
  earlierBusy = false;
}

async function readBefore(file, from, end) {
  const sent = await send(LOG_URL, logRequest(`${from}-${end - 1}`));
  if (!sent.ok) return sent.error;
  const span = replySpan(sent.response);
  if (!span || span.first !== from || span.last !== end - 1) return unexpected(sent);
  const body = await readBytes(sent);
  if (!body.ok) return body.error;
  if (file !== log.file) return '';
  let data = body.bytes;
  if (log.head.length > 0) {
    // A first line that may start mid-line is taken off and split again behind the bytes before it.
    data = joinBytes([data, log.head]);
    eraseLine(log.lines.shift());
    log.unrendered = Math.max(0, log.unrendered - 1);
  } else if (data.at(-1) !== LINE_FEED) {
    // The byte before a whole held line is the line feed that ends the one before it; anything
    // else means the file changed under the view; the next poll reloads it.
    return 'the log file changed meanwhile';
  }
  const cut = firstWholeLine(data, from);
  const lines = splitLines(data.subarray(cut));
  // The line taken off was the open last one too.
  if (lines.at(-1).open) log.partial = data.slice(data.length - lines.at(-1).bytes);
  log.start = from + cut;
  log.lines = lines.concat(log.lines);
  log.unrendered += lines.length;
  holdCutLine(data, from, cut);
  keepWithinLimit();
  filterFrom(0);
  renderEarlier();
  afterChange();
  return '';
}

// Saves the whole file as the browser's download. A plain link would get the JSON form.
async function saveLog(event) {
  event.preventDefault();
  showMessage('log-message', 'Saving the whole log…', false);
  const problem = await downloadLog();
  if (problem) showMessage('log-message', `Could not save the log: ${problem}`, true);
  else showMessage('log-message', 'Saved the whole log as latest.log.', false);
}

// Fetches the whole file and hands it to the browser as latest.log. Resolves to what went
// wrong, or ''.
async function downloadLog() {
  const sent = await send(LOG_URL, logRequest());
  if (!sent.ok) return sent.error;
  if (!replySpan(sent.response)) return unexpected(sent);
  const body = await sent.read();
  if (!body.ok) return body.error;
  const link = document.createElement('a');
  link.href = URL.createObjectURL(new Blob(body.chunks, { type: 'text/plain' }));
  link.download = 'latest.log';
  link.click();
  setTimeout(() => URL.revokeObjectURL(link.href), 60000);
  return '';
}

/* ---- panel log level ---- */

let currentLevel = '';
let levelBusy = false;
// The last change of the selector came from a key that walks the list (an arrow, a letter):
// on a closed selector each step is a change, so the choice waits for Enter or for focus to
// leave.
let levelWalked = false;
const WALKING_KEYS = new Set(['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Home', 'End', 'PageUp', 'PageDown']);

async function loadLevel() {
  const reply = await request(LEVEL_URL);
  const body = reply.ok ? parseJSON(reply.text) : undefined;
  if (body && typeof body.level === 'string') {
    currentLevel = body.level;
    $('level').value = currentLevel;
  } else {
    showMessage('level-message', `Could not read the level: ${reply.ok ? 'unexpected answer' : reply.error}`, true);
  }
  $('level').disabled = false;
}

async function putLevel(wanted) {
  const reply = await request(LEVEL_URL, {
    method: 'PUT',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ level: wanted }),
  });
  const body = parseJSON(reply.text);
  document.dispatchEvent(new Event('panel:acted'));
  if (reply.ok && body && typeof body.level === 'string') {
    currentLevel = body.level;
    showNote('level-message', `Level set to ${currentLevel}`);
    return true;
  }
  const reason = body && typeof body.error === 'string' ? body.error : reply.error || 'unexpected answer';
  showMessage('level-message', `Could not set the level: ${reason}`, true);
  return false;
}

// Sends the selector's choice unless it is the level already set. The selector stays usable
// (and focused) while a change is sent; a choice made meanwhile is sent when the one before it
// is done.
async function commitLevel() {
  levelWalked = false;
  const select = $('level');
  if (select.value === currentLevel && !$('level-message').classList.contains('error')) showMessage('level-message', '', false);
  if (levelBusy || select.value === currentLevel || currentLevel === '') return;
  levelBusy = true;
  let wanted;
  do {
    wanted = select.value;
  } while ((await putLevel(wanted)) && select.value !== wanted && !levelWalked);
  if (!levelWalked) select.value = currentLevel;
  levelBusy = false;
}

function levelKey(event) {
  if (event.key === 'Enter') {
    commitLevel();
  } else if (event.key === 'Escape' && levelWalked) {
    levelWalked = false;
    $('level').value = currentLevel;
    showMessage('level-message', '', false);
  } else if (WALKING_KEYS.has(event.key) || (event.key.length === 1 && event.key !== ' ')) {
    levelWalked = true;
  }
}

function levelChanged() {
  if (!levelWalked) {
    commitLevel();
    return;
  }
  showMessage('level-message', `Enter sets ${$('level').value}, as does leaving the list; Escape keeps ${currentLevel}`, false);
}

/* ---- wiring ---- */

let refreshInfo = checkInfo;

document.addEventListener('DOMContentLoaded', () => {
  $('start').addEventListener('click', () => setRunning(true));
  $('stop').addEventListener('click', () => setRunning(false));
  $('level').addEventListener('keydown', levelKey);
  $('level').addEventListener('change', levelChanged);
  $('level').addEventListener('blur', commitLevel);
  $('filter').addEventListener('input', filterLater);
  $('earlier').addEventListener('click', showEarlier);
  for (const link of document.querySelectorAll('.save-log')) link.addEventListener('click', saveLog);
  $('log').addEventListener('scroll', scrolled);
  // Neither a new size of the view (rotation, resize) nor lines that turn out taller than
  // estimated once drawn may leave a following view behind.
  const resized = new ResizeObserver(keepFollowing);
  resized.observe($('log'));
  resized.observe($('lines'));
  $('follow').addEventListener('click', () => {
    log.following = true;
    keepFollowing();
    $('log').focus();
  });
  updateButtons();
  infoDue();
  logDue();
  refreshInfo = poll(checkInfo, infoEvery);
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) wakeLog();
  });
  // One channel and one leader for the panel at this address, apart from a panel elsewhere on
  // the same origin.
  const logName = `hearthpanel-log:${new URL(LOG_URL, document.baseURI).pathname}`;
  if (typeof BroadcastChannel === 'function') {
    tabs.channel = new BroadcastChannel(logName);
    tabs.channel.onmessage = heard;
    tell({ kind: 'hello' });
    leadAmongTabs(logName, { onLead: takeLead, onResign: giveUpLead });
  } else {
    tabs.leading = true;
  }
  runLog();
  loadLevel();
});
