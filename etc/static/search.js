'use strict';

/* The search of the whole log file: the filter looks only at the lines the view holds, the panel
   runs this one over the file (GET /minecraft-log?search=). Each match is listed with its time;
   opening one reads the bytes around it and shows those lines, the match marked. */

// The bytes read on each side of a match opened.
const AROUND_BYTES = 8 * 1024;
// A time at the start of a stamp: "10:02:31", "10:02:31 INFO", "2026-12-25 10:02:31".
const STAMP_TIME = /^(?:\d{4}-\d{2}-\d{2}[ T])?(\d{1,2}:\d{2}:\d{2})/;

const search = {
  text: '', // what the matches shown were searched for
  next: null, // where a search further goes on from, while the last one stopped short
  asked: 0, // counts searches asked for, so that a late answer to an older one is dropped
};

function searchURL(text, from) {
  return `${LOG_URL}?search=${encodeURIComponent(text)}${from ? `&from=${from}` : ''}`;
}

function megabytes(n) {
  return `${(n / 1e6).toLocaleString('en', { maximumFractionDigits: 1 })} MB`;
}

// Runs a search from byte `from`, adding what it finds to the matches shown (a first search
// starts the list anew).
async function runSearch(text, from) {
  const asked = ++search.asked;
  const button = $('search-go');
  button.setAttribute('aria-busy', 'true');
  $('found-more').hidden = true;
  if (!from) {
    $('matches').replaceChildren();
    showAround(false);
  }
  $('found').hidden = false;
  showMessage('found-summary', 'Searching…', false);
  const reply = await request(searchURL(text, from));
  if (asked !== search.asked) return;
  button.removeAttribute('aria-busy');
  const found = reply.ok ? parseJSON(reply.text) : undefined;
  if (!found || !Array.isArray(found.matches)) {
    showMessage('found-summary', `Could not search the log: ${reply.ok ? 'unexpected answer' : reply.error}`, true);
    return;
  }
  search.text = text;
  search.next = found.complete ? null : found.end;
  for (const match of found.matches) $('matches').append(matchItem(match));
  const count = $('matches').childElementCount;
  const what = count === 0 ? `No line holds “${text}”` : `${count.toLocaleString('en')} ${count === 1 ? 'match' : 'matches'}`;
  showMessage('found-summary', found.complete ? `${what}.` : `${what} in the first ${megabytes(found.end)} of ${megabytes(found.size)}.`, false);
  $('found-more').hidden = found.complete;
}

// The time of a match: from the stamp of its entry, when it holds one.
function matchTime(stamp) {
  return STAMP_TIME.exec(stamp || '')?.[1] || '';
}

function matchItem(match) {
  const button = document.createElement('button');
  button.type = 'button';
  button.dataset.offset = String(match.offset);
  const time = document.createElement('time');
  time.textContent = matchTime(match.stamp) || '—';
  const line = document.createElement('span');
  line.className = 'match-line';
  markText(line, String(match.line), search.text);
  button.append(time, line);
  button.addEventListener('click', () => openAround(match));
  const item = document.createElement('li');
  item.append(button);
  return item;
}

// Puts text into el, with each place that holds `wanted` (in either case) marked. Log text is
// the game's and its players': text nodes only, never markup.
function markText(el, text, wanted) {
  const lower = text.toLowerCase();
  const needle = wanted.toLowerCase();
  // Lower case can change a text's length; then nothing is marked rather than the wrong part.
  if (lower.length !== text.length || needle === '') {
    el.textContent = text;
    return;
  }
  let at = 0;
  for (let hit = lower.indexOf(needle); hit !== -1; hit = lower.indexOf(needle, at)) {
    el.append(text.slice(at, hit));
    const mark = document.createElement('mark');
    mark.textContent = text.slice(hit, hit + needle.length);
    el.append(mark);
    at = hit + needle.length;
  }
  el.append(text.slice(at));
}

function showAround(shown) {
  $('around').hidden = !shown;
  $('matches').hidden = shown;
}

// Reads the log around a match and shows those lines, the match's own marked and in view.
async function openAround(match) {
  $('around').dataset.offset = String(match.offset);
  const from = Math.max(0, match.offset - AROUND_BYTES);
  const sent = await send(LOG_URL, logRequest(`${from}-${match.offset + AROUND_BYTES - 1}`));
  const problem = sent.ok ? await aroundLines(sent, from, match) : sent.error;
  if (problem) showMessage('found-summary', `Could not read the log around it: ${problem}`, true);
}

async function aroundLines(sent, from, match) {
  const span = replySpan(sent.response);
  if (!span || span.first !== from) return unexpected(sent);
  const body = await readBytes(sent);
  if (!body.ok) return body.error;
  const bytes = body.bytes;
  // Whole lines only: the first starts after a line feed (unless the read began the file), the
  // last ends with one (unless the read reached the file's end).
  const start = from === 0 ? 0 : bytes.indexOf(LINE_FEED) + 1;
  const atEnd = span.last === undefined || span.last + 1 >= span.total;
  const end = atEnd ? bytes.length : bytes.lastIndexOf(LINE_FEED) + 1;
  const box = $('around-lines');
  box.replaceChildren();
  let at = from + start;
  let hit = null;
  for (const line of splitLines(bytes.subarray(start, Math.max(start, end)))) {
    const el = document.createElement('div');
    el.className = line.className;
    el.textContent = line.text;
    if (at === match.offset) {
      el.classList.add('hit');
      hit = el;
    }
    at += line.bytes;
    box.append(el);
  }
  const time = matchTime(match.stamp);
  $('around-heading').textContent = time ? `Around ${time}` : 'Around the match';
  showAround(true);
  if (!hit) return 'the log file changed since the search';
  box.scrollTop += hit.getBoundingClientRect().top - box.getBoundingClientRect().top - (box.clientHeight - hit.offsetHeight) / 2;
  box.focus();
  return '';
}

document.addEventListener('DOMContentLoaded', () => {
  $('search').addEventListener('submit', (event) => {
    event.preventDefault();
    const text = $('search-text').value;
    if (text !== '') runSearch(text, 0);
  });
  $('found-more').addEventListener('click', () => {
    if (search.next !== null) runSearch(search.text, search.next);
  });
  $('found-close').addEventListener('click', () => {
    search.asked++;
    $('search-go').removeAttribute('aria-busy');
    $('found').hidden = true;
    $('search-text').focus();
  });
  $('around-back').addEventListener('click', () => {
    showAround(false);
    $('matches').querySelector(`[data-offset="${CSS.escape($('around').dataset.offset || '')}"]`)?.focus();
  });
});
