'use strict';

// The backups card. It stands on a few pieces of panel.js, loaded before it: request, parseJSON,
// showMessage, poll, offer, offered, bytes, duration, dateAndTime and $.

const BACKUPS_URL = '../minecraft-backups';
const BACKUPS_EVERY_MS = 10000;
// While a job runs its progress is read more often.
const BACKUP_JOB_EVERY_MS = 1000;

const KIND_LABEL = { manual: 'manual', scheduled: 'scheduled', 'before-restore': 'before restore' };
const STEP_LABEL = {
  saving: 'Holding the game’s saving',
  measuring: 'Measuring the world',
  archiving: 'Archiving the world',
  verifying: 'Checking the backup',
  stopping: 'Stopping the server',
  extracting: 'Unpacking the backup',
  swapping: 'Putting it in place',
};

// shownOutcome: the job whose outcome the message tells, so a later note (a delete) stays.
const backups = { job: null, busy: false, acting: false, shownOutcome: '', refresh: () => {} };

function jobRunning(job) {
  return job !== null && (job.state === 'running' || job.state === 'starting');
}

function jobTitle(job) {
  if (job.job === 'restore') return job.name ? `Restore of ${job.name}` : 'Restore';
  if (job.job === 'create') return job.name ? `Backup ${job.name}` : 'Backup';
  return 'A backup job';
}

function showJob(job) {
  const running = jobRunning(job);
  $('backup-job').hidden = !running;
  if (running) {
    const step = STEP_LABEL[job.step] || (job.state === 'starting' ? 'Starting' : 'Working');
    $('backup-step').textContent = `${jobTitle(job)}: ${step}…`;
    const progress = $('backup-progress');
    if (job.bytesTotal > 0) {
      progress.max = job.bytesTotal;
      progress.value = Math.min(job.bytesDone, job.bytesTotal);
      progress.setAttribute('aria-valuetext', `${bytes(job.bytesDone)} of ${bytes(job.bytesTotal)}`);
    } else {
      progress.removeAttribute('value'); // no estimate yet: indeterminate
    }
    $('backup-left').textContent =
      job.secondsLeft !== undefined ? `about ${duration(job.secondsLeft * 1000)} left` : '';
    showMessage('backup-message', '', false);
  } else if (job !== null && !backups.acting && `${job.job} ${job.name} ${job.ended}` !== backups.shownOutcome) {
    backups.shownOutcome = `${job.job} ${job.name} ${job.ended}`;
    const when = job.ended ? ` (${dateAndTime(new Date(job.ended))})` : '';
    if (job.state === 'done') showMessage('backup-message', `${jobTitle(job)} done${when}.`, false);
    if (job.state === 'failed') showMessage('backup-message', `${jobTitle(job)} failed${when}: ${job.error}`, true);
  }
}

function age(created) {
  return `${duration(Date.now() - Date.parse(created))} ago`;
}

function rowFor(b) {
  const row = document.createElement('tr');
  for (const text of [b.name, bytes(b.bytes), age(b.created), KIND_LABEL[b.kind] || b.kind]) {
    const cell = document.createElement('td');
    cell.textContent = text;
    row.append(cell);
  }
  row.cells[2].title = new Date(b.created).toLocaleString();
  const actions = document.createElement('td');
  actions.className = 'backup-actions';
  const download = document.createElement('a');
  download.href = `${BACKUPS_URL}/${encodeURIComponent(b.name)}`;
  download.download = `${b.name}.tar.zst`;
  download.textContent = 'Download';
  download.setAttribute('aria-label', `Download ${b.name}`);
  const restore = document.createElement('button');
  restore.type = 'button';
  restore.textContent = 'Restore';
  restore.setAttribute('aria-label', `Restore ${b.name}`);
  restore.addEventListener('click', () => restoreBackup(b.name, restore));
  const remove = document.createElement('button');
  remove.type = 'button';
  remove.className = 'danger';
  remove.textContent = 'Delete';
  remove.setAttribute('aria-label', `Delete ${b.name}`);
  remove.addEventListener('click', () => deleteBackup(b.name, remove));
  actions.append(download, restore, remove);
  row.append(actions);
  return row;
}

function showBackups(list) {
  const rows = $('backup-rows');
  rows.replaceChildren(...list.slice().reverse().map(rowFor)); // newest first
  $('no-backups').hidden = list.length > 0;
  $('backups-table').hidden = list.length === 0;
}

function updateBackupButtons() {
  const idle = !backups.busy && !backups.acting;
  offer($('backup-now'), idle);
  for (const button of document.querySelectorAll('#backup-rows button')) offer(button, idle);
}

async function checkBackups() {
  const reply = await request(BACKUPS_URL);
  const doc = reply.ok ? parseJSON(reply.text) : undefined;
  if (!doc) {
    showMessage('backup-message', `Could not read the backups: ${reply.error || 'not JSON'}`, true);
    return;
  }
  backups.job = doc.job;
  backups.busy = jobRunning(doc.job);
  showBackups(doc.backups);
  showJob(doc.job);
  updateBackupButtons();
}

// A write: while it is asked no other, and the job it starts shows at once.
async function backupWrite(url, method, asking, failed) {
  backups.acting = true;
  updateBackupButtons();
  showMessage('backup-message', asking, false);
  const reply = await request(url, { method });
  backups.acting = false;
  if (reply.ok) {
    showMessage('backup-message', '', false);
  } else {
    const why = reply.text.includes('running') ? 'a backup or restore is running' : reply.error;
    showMessage('backup-message', `${failed}: ${why}`, true);
  }
  backups.refresh();
  // The activity list shows one's own write at once.
  document.dispatchEvent(new Event('panel:acted'));
  return reply.ok;
}

function backUpNow() {
  if (!offered($('backup-now'))) return;
  backupWrite(BACKUPS_URL, 'POST', 'Starting a backup…', 'The backup did not start');
}

function restoreBackup(name, button) {
  if (!offered(button)) return;
  const sure = window.confirm(
    `Restore backup ${name}? The Minecraft server will stop and start again, and the world as it is now is kept as a before-restore backup.`);
  if (!sure) return;
  backupWrite(`${BACKUPS_URL}/${encodeURIComponent(name)}/restore`, 'POST', `Starting the restore of ${name}…`,
    'The restore did not start');
}

async function deleteBackup(name, button) {
  if (!offered(button)) return;
  if (!window.confirm(`Delete backup ${name}? It cannot be brought back.`)) return;
  if (await backupWrite(`${BACKUPS_URL}/${encodeURIComponent(name)}`, 'DELETE', `Deleting ${name}…`, 'Delete failed'))
    showMessage('backup-message', `Deleted ${name}.`, false);
}

document.addEventListener('DOMContentLoaded', () => {
  $('backup-now').addEventListener('click', backUpNow);
  backups.refresh = poll(checkBackups, () => (backups.busy || backups.acting ? BACKUP_JOB_EVERY_MS : BACKUPS_EVERY_MS));
});
