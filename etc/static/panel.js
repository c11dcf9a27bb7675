'use strict';

// Relative to /ui/, so the page keeps working behind a proxy that mounts the panel under a prefix.
const STATUS_URL = '../minecraft-status';
const LOG_URL = '../minecraft-log';
const LEVEL_URL = '../logger';

const STATUS_EVERY_MS = 5000;
const LOG_EVERY_MS = 5000;
// A hung request must end as a failure, not leave the page waiting forever.
const REQUEST_TIMEOUT_MS = 15000;

const $ = (id) => document.getElementById(id);

// One round trip. Never throws: the result says whether it worked, and the reply text when not.
async function request(url, options = {}) {
  let response;
  try {
    response = await fetch(url, {
      cache: 'no-store',
      credentials: 'same-origin',
      signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
      ...options,
    });
  } catch (err) {
    const reason = err && err.name === 'TimeoutError' ? 'no answer from the panel' : 'network error';
    return { ok: false, status: 0, text: '', error: reason };
  }
  const text = await response.text().catch(() => '');
  const result = { ok: response.ok, status: response.status, text, error: '' };
  if (!response.ok) result.error = text.trim() || `HTTP ${response.status}`;
  return result;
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

// Runs fn now and then every `every` ms, one run at a time; while the tab is hidden it waits.
// A call during a run asks for one more run right after it, so the caller gets fresh data.
function poll(fn, every) {
  let timer = 0;
  let busy = false;
  let again = false;
  const run = async () => {
    if (busy) {
      again = true;
      return;
    }
    clearTimeout(timer);
    if (!document.hidden) {
      busy = true;
      do {
        again = false;
        try {
          await fn();
        } catch (err) {
          console.error(err);
        }
      } while (again);
      busy = false;
    }
    timer = setTimeout(run, every);
  };
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) run();
  });
  run();
  return run;
}

/* ---- game server state and start/stop ---- */

const STATE_TEXT = { running: 'Running', stopped: 'Stopped', unknown: 'Unknown', checking: 'Checking…' };
let serverState = 'checking';
let actionBusy = false;

function showState(state, note) {
  serverState = state;
  const box = $('state');
  if (box.dataset.state !== state) {
    box.dataset.state = state;
    $('state-text').textContent = STATE_TEXT[state];
  }
  $('checked').textContent = note;
  updateButtons();
}

function updateButtons() {
  // Unknown leaves both enabled: the operator must still be able to act when the check fails.
  $('start').disabled = actionBusy || serverState === 'running';
  $('stop').disabled = actionBusy || serverState === 'stopped';
}

async function checkStatus() {
  const reply = await request(STATUS_URL);
  const at = clock(new Date());
  const body = reply.ok ? parseJSON(reply.text) : undefined;
  if (body && typeof body.status === 'boolean') {
    showState(body.status ? 'running' : 'stopped', `checked ${at}`);
    return;
  }
  // A failed check says nothing about the server, so it must never read as stopped.
  const reason = reply.ok ? 'unexpected answer' : reply.error;
  showState('unknown', `check failed ${at}: ${reason}`);
}

async function setRunning(run) {
  const verb = run ? 'Start' : 'Stop';
  if (!run && !window.confirm('Stop the Minecraft server? Players on it will be disconnected.')) return;
  actionBusy = true;
  updateButtons();
  const message = $('action-message');
  message.className = 'message';
  message.textContent = run ? 'Starting…' : 'Stopping…';
  const reply = await request(STATUS_URL, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ status: run }),
  });
  if (reply.ok) {
    message.textContent = `${run ? 'Started' : 'Stopped'} at ${clock(new Date())}.`;
  } else {
    message.className = 'message error';
    message.textContent = `${verb} failed: ${reply.error}`;
  }
  actionBusy = false;
  updateButtons();
  await refreshStatus();
}

/* ---- game server log ---- */

// following: the view sticks to the newest line until the operator scrolls away from it.
const logView = { text: '', lastLineStart: 0, following: true };
const ERROR_LINE = /\b(ERROR|SEVERE|FATAL)\b|Exception|^\s+at |^Caused by:/;
const WARN_LINE = /\bWARN(ING)?\b/;

function lineClass(line) {
  if (ERROR_LINE.test(line)) return 'line error';
  if (WARN_LINE.test(line)) return 'line warn';
  return 'line';
}

function filterText() {
  return $('filter').value.toLowerCase();
}

function makeLine(text, filter) {
  const line = text.endsWith('\r') ? text.slice(0, -1) : text;
  const el = document.createElement('div');
  el.className = lineClass(line);
  // Log text is the game's and its players': always a text node, never markup.
  el.textContent = line;
  el.hidden = filter !== '' && !line.toLowerCase().includes(filter);
  return el;
}

function isAtBottom(el) {
  return el.scrollHeight - el.scrollTop - el.clientHeight < 8;
}

// Shows the log text, touching only the lines that changed while the file just grew.
function renderLog(text) {
  const box = $('log');
  let from = 0;
  if (logView.text !== '' && text.startsWith(logView.text)) {
    if (text.length === logView.text.length) return;
    // The previous last line may have been cut mid-write: redraw it with the rest.
    from = logView.lastLineStart;
    if (box.lastChild && !logView.text.endsWith('\n')) box.lastChild.remove();
  } else {
    box.replaceChildren();
  }
  const filter = filterText();
  const fragment = document.createDocumentFragment();
  let start = from;
  while (start < text.length) {
    const end = text.indexOf('\n', start);
    const stop = end === -1 ? text.length : end;
    fragment.appendChild(makeLine(text.slice(start, stop), filter));
    if (end === -1) {
      logView.lastLineStart = start;
      start = text.length;
    } else {
      start = end + 1;
      logView.lastLineStart = start;
    }
  }
  box.appendChild(fragment);
  logView.text = text;
  updateCount();
  keepFollowing();
}

function keepFollowing() {
  const box = $('log');
  if (logView.following) box.scrollTop = box.scrollHeight;
  $('follow').hidden = logView.following;
}

function applyFilter() {
  const filter = filterText();
  for (const el of $('log').children) {
    el.hidden = filter !== '' && !el.textContent.toLowerCase().includes(filter);
  }
  updateCount();
  logView.following = true;
  keepFollowing();
}

function updateCount() {
  const lines = $('log').children;
  const total = lines.length;
  let shown = total;
  if (filterText() !== '') {
    shown = 0;
    for (const el of lines) if (!el.hidden) shown++;
  }
  $('log-count').textContent = shown === total ? `${total} lines` : `${shown} of ${total} lines`;
}

async function refreshLog() {
  const reply = await request(LOG_URL);
  const body = reply.ok ? parseJSON(reply.text) : undefined;
  const message = $('log-message');
  if (body && typeof body.log === 'string') {
    message.textContent = '';
    renderLog(body.log);
    return;
  }
  // Keep what is shown: an old log is more use than an empty view.
  message.className = 'message error';
  message.textContent = `Could not read the log: ${reply.ok ? 'unexpected answer' : reply.error}`;
}

/* ---- panel log level ---- */

let currentLevel = '';

function showLevelMessage(text, isError) {
  const message = $('level-message');
  message.className = isError ? 'message error' : 'message';
  message.textContent = text;
}

async function loadLevel() {
  const reply = await request(LEVEL_URL);
  const body = reply.ok ? parseJSON(reply.text) : undefined;
  if (body && typeof body.level === 'string') {
    currentLevel = body.level;
    $('level').value = currentLevel;
    showLevelMessage(`Current level: ${currentLevel}`, false);
  } else {
    showLevelMessage(`Could not read the level: ${reply.ok ? 'unexpected answer' : reply.error}`, true);
  }
  $('level').disabled = false;
}

async function changeLevel() {
  const select = $('level');
  const wanted = select.value;
  select.disabled = true;
  const reply = await request(LEVEL_URL, {
    method: 'PUT',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ level: wanted }),
  });
  const body = parseJSON(reply.text);
  if (reply.ok && body && typeof body.level === 'string') {
    currentLevel = body.level;
    showLevelMessage(`Level set to ${currentLevel}`, false);
  } else {
    const reason = body && typeof body.error === 'string' ? body.error : reply.error || 'unexpected answer';
    showLevelMessage(`Could not set the level: ${reason}`, true);
  }
  select.value = currentLevel;
  select.disabled = false;
}

/* ---- wiring ---- */

let refreshStatus = checkStatus;

document.addEventListener('DOMContentLoaded', () => {
  $('start').addEventListener('click', () => setRunning(true));
  $('stop').addEventListener('click', () => setRunning(false));
  $('level').addEventListener('change', changeLevel);
  $('filter').addEventListener('input', applyFilter);
  $('log').addEventListener('scroll', () => {
    logView.following = isAtBottom($('log'));
    $('follow').hidden = logView.following;
  });
  // A taller or narrower view (rotation, resize) must not leave a following view behind.
  new ResizeObserver(keepFollowing).observe($('log'));
  $('follow').addEventListener('click', () => {
    logView.following = true;
    keepFollowing();
    $('log').focus();
  });
  updateButtons();
  refreshStatus = poll(checkStatus, STATUS_EVERY_MS);
  poll(refreshLog, LOG_EVERY_MS);
  loadLevel();
});
