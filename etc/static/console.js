'use strict';

// The console: commands for the game sent through the panel and shown, with the game's reply,
// among the log's lines; and the record of who did what. Loaded after panel.js, whose helpers
// it uses ($, send, request, replyText, parseJSON, showMessage, poll, clock, dateAndTime,
// addOwnLines); panel.js tells of each answer about the server ("panel:info") and of each start,
// stop or level change it asked for ("panel:acted").

const COMMAND_URL = '../minecraft-command';
const ACTIVITY_URL = '../minecraft-activity';
// The operator's earlier commands, kept in this browser.
const HISTORY_KEY = 'hearthpanel.commands';
const HISTORY_MAX = 100;
const ACTIVITY_SHOWN = 20;
// Others' actions show within this; one's own at once.
const ACTIVITY_EVERY_MS = 15000;
// The panel gives a command 10 s for its turn and 10 s for the game's reply.
const COMMAND_QUIET_MS = 30000;
// How much of a reply a screen reader is given to speak.
const SPOKEN_CHARS = 300;

const ACTION_WORDS = { start: 'Start', stop: 'Stop', command: 'Command', 'log-level': 'Panel log level' };

/* ---- the command line ---- */

// at: the place in list while walking it with Up and Down, -1 when not; draft: what was typed
// before the walk began, given back when Down walks past the newest.
const commandHistory = { list: loadHistory(), at: -1, draft: '' };
let commandBusy = false;

function loadHistory() {
  try {
    const list = JSON.parse(localStorage.getItem(HISTORY_KEY) || '[]');
    return Array.isArray(list) ? list.filter((c) => typeof c === 'string').slice(-HISTORY_MAX) : [];
  } catch {
    return [];
  }
}

// The newest at the end, each command once.
function remember(command) {
  commandHistory.list = commandHistory.list.filter((c) => c !== command).concat(command).slice(-HISTORY_MAX);
  commandHistory.at = -1;
  commandHistory.draft = '';
  try {
    localStorage.setItem(HISTORY_KEY, JSON.stringify(commandHistory.list));
  } catch {
    // A browser that keeps nothing still has the list until the page is left.
  }
}

function putCommand(text) {
  const input = $('command');
  input.value = text;
  input.setSelectionRange(text.length, text.length);
}

function walkHistory(event) {
  if ((event.key !== 'ArrowUp' && event.key !== 'ArrowDown') || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
  const list = commandHistory.list;
  if (event.key === 'ArrowUp') {
    if (list.length === 0 || commandHistory.at === 0) return;
    event.preventDefault();
    if (commandHistory.at === -1) {
      commandHistory.draft = $('command').value;
      commandHistory.at = list.length;
    }
    commandHistory.at--;
    putCommand(list[commandHistory.at]);
  } else if (commandHistory.at !== -1) {
    event.preventDefault();
    commandHistory.at++;
    if (commandHistory.at < list.length) {
      putCommand(list[commandHistory.at]);
    } else {
      commandHistory.at = -1;
      putCommand(commandHistory.draft);
    }
  }
}

// The reply's lines as the log shows them; a reply may well be empty.
function replyLines(output) {
  const lines = output.replace(/\r\n?/g, '\n').split('\n');
  if (lines.length > 1 && lines.at(-1) === '') lines.pop();
  return output === '' ? ['(the game replied nothing)'] : lines;
}

async function sendCommand(event) {
  event.preventDefault();
  const command = $('command').value.trim();
  if (command === '') return;
  if (commandBusy) {
    showMessage('console-message', 'Waiting for the reply to the command before this one…', false);
    return;
  }
  commandBusy = true;
  $('send').setAttribute('aria-busy', 'true');
  remember(command);
  $('command').value = '';
  showMessage('console-message', '', false);
  addOwnLines([`> ${command}`], 'command');
  const reply = await request(COMMAND_URL, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ command }),
    quietMs: COMMAND_QUIET_MS,
  });
  const body = reply.ok ? parseJSON(reply.text) : undefined;
  if (body && typeof body.output === 'string') {
    addOwnLines(replyLines(body.output), 'reply');
    $('console-reply').textContent = `The game replied: ${body.output.slice(0, SPOKEN_CHARS) || 'nothing'}`;
  } else {
    const why = reply.ok ? 'unexpected answer' : reply.error;
    addOwnLines([`! ${why}`], 'refused');
    showMessage('console-message', `The command did not go through: ${why}`, true);
  }
  $('send').removeAttribute('aria-busy');
  commandBusy = false;
  refreshActivity();
}

// Off while server.properties leaves the game's console off, with what to set there.
function showConsoleState(state) {
  if (!state || typeof state.enabled !== 'boolean') return;
  const off = !state.enabled;
  $('command').disabled = off;
  $('send').disabled = off;
  $('console').classList.toggle('off', off);
  $('console-off').hidden = !off;
  $('console-off').textContent = off ? `The console is off. ${typeof state.reason === 'string' ? state.reason : ''}` : '';
}

/* ---- who did what ---- */

// The tag of the activity shown: the panel answers 304 while nothing was added.
let activityTag = '';
let refreshActivity = () => {};

function activityCell(text, className = '') {
  const td = document.createElement('td');
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

function whoDid(record) {
  if (typeof record.user !== 'string') return record.client;
  return `${record.user || '(no user name)'} at ${record.client}`;
}

function whatWasDone(record) {
  const action = ACTION_WORDS[record.action] || record.action;
  return typeof record.argument === 'string' ? `${action}: ${record.argument}` : action;
}

function whenDone(record) {
  const date = new Date(record.time);
  return Number.isNaN(date.getTime()) ? String(record.time) : dateAndTime(date);
}

function showActivity(records) {
  const valid = records.filter((r) => r && typeof r === 'object' && typeof r.action === 'string').slice(0, ACTIVITY_SHOWN);
  $('activity').replaceChildren(
    ...valid.map((r) => {
      const row = document.createElement('tr');
      const time = document.createElement('time');
      time.dateTime = String(r.time);
      time.textContent = whenDone(r);
      row.append(activityCell(''), activityCell(whoDid(r)), activityCell(whatWasDone(r)), activityCell(r.outcome, r.outcome === 'done' ? '' : 'failed'));
      row.firstChild.append(time);
      return row;
    }),
  );
  const latest = valid[0];
  $('activity-latest').textContent = latest ? `latest: ${whenDone(latest)}, ${whatWasDone(latest)}, ${latest.outcome}` : 'nothing yet';
}

async function loadActivity() {
  const sent = await send(ACTIVITY_URL, { headers: activityTag ? { 'If-None-Match': activityTag } : {} });
  if (!sent.ok) {
    showMessage('activity-message', `Could not read the activity: ${sent.error}`, true);
    return;
  }
  if (sent.response.status === 304) {
    sent.cancel();
    return;
  }
  const tag = sent.response.headers.get('ETag') || '';
  const reply = await replyText(sent);
  const body = reply.ok ? parseJSON(reply.text) : undefined;
  if (!body || !Array.isArray(body.activity)) {
    showMessage('activity-message', `Could not read the activity: ${reply.ok ? 'unexpected answer' : reply.error}`, true);
    return;
  }
  activityTag = tag;
  showMessage('activity-message', '', false);
  showActivity(body.activity);
}

document.addEventListener('DOMContentLoaded', () => {
  $('console').addEventListener('submit', sendCommand);
  $('command').addEventListener('keydown', walkHistory);
  $('command').addEventListener('input', () => {
    commandHistory.at = -1;
  });
  document.addEventListener('panel:info', (event) => showConsoleState(event.detail.console));
  document.addEventListener('panel:acted', () => refreshActivity());
  refreshActivity = poll(loadActivity, () => ACTIVITY_EVERY_MS);
});
