// The backups card against the panel's test build, a backup folder the test fills as the backup
// program would, and a fake systemctl: the list, Back up now, Restore and Delete with their
// confirmations, and a job's progress and outcome.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { chromiumOptions } from './browser.mjs';
import { startTestPanel, until } from './harness.mjs';

const panelBin = path.resolve(process.env.PANEL_BIN || '');
const shotDir = process.env.SCREENSHOT_DIR;
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'hearthpanel-backups-ui-'));
const calls = path.join(tmp, 'systemctl-calls');
const backupDir = path.join(tmp, 'backups');
const older = '20260101T030000Z_scheduled';
const newer = '20260102T120000Z_manual';

let panel;
let context;
let page;
const confirms = [];
let answer = true; // what the operator answers the next confirmation

// A backup as the backup program leaves it: the archive and its metadata beside it.
function writeBackup(name, kind, size) {
  fs.writeFileSync(path.join(backupDir, `${name}.tar.zst`), Buffer.alloc(size, 1));
  const created = `${name.slice(0, 4)}-${name.slice(4, 6)}-${name.slice(6, 8)}T${name.slice(9, 11)}:${name.slice(11, 13)}:${name.slice(13, 15)}Z`;
  fs.writeFileSync(path.join(backupDir, `${name}.json`),
    JSON.stringify({ name, bytes: size, created, kind, sha256: 'a'.repeat(64), version: '1.20.4', worldBytes: size }));
}

function writeStatus(status) {
  fs.writeFileSync(path.join(backupDir, '.job.json'), JSON.stringify({
    job: 'create', name: '', state: 'running', step: '', bytesDone: 0, bytesTotal: 0, startedMs: Date.now(), stepStartedMs: 0,
    endedMs: 0, error: '', ...status,
  }));
}

// A job's lock, held as the backup program holds it while it runs, until released.
async function holdLock() {
  const child = spawn('python3', ['-c',
    'import fcntl,sys\nf=open(sys.argv[1],"a")\nfcntl.lockf(f,fcntl.LOCK_EX)\nprint("locked",flush=True)\nsys.stdin.read()',
    path.join(backupDir, '.lock')], { stdio: ['pipe', 'pipe', 'inherit'] });
  let said = '';
  child.stdout.on('data', (d) => (said += d));
  await until(() => said.includes('locked'), 'the lock to be held');
  return () => new Promise((resolve) => {
    child.once('exit', resolve);
    child.stdin.end();
  });
}

function recordedCalls() {
  return fs.existsSync(calls) ? fs.readFileSync(calls, 'utf8').trim().split('\n') : [];
}

function rows() {
  return page.$$eval('#backup-rows tr', (trs) => trs.map((tr) => [...tr.cells].slice(0, 4).map((c) => c.textContent)));
}

before(async () => {
  assert.ok(fs.existsSync(panelBin), `panel binary not found: ${panelBin} (set PANEL_BIN)`);
  fs.mkdirSync(backupDir);
  writeBackup(older, 'scheduled', 3 * 2 ** 20);
  writeBackup(newer, 'manual', 5 * 2 ** 20);
  panel = await startTestPanel({ bin: panelBin, tmp, logFile: path.join(tmp, 'latest.log'), env: { BACKUP_DIR: backupDir } });
  context = await chromium.launchPersistentContext(path.join(tmp, 'profile'), {
    ...chromiumOptions(),
    viewport: { width: 1280, height: 900 },
  });
  page = context.pages()[0] || (await context.newPage());
  page.on('dialog', async (dialog) => {
    confirms.push(dialog.message());
    if (answer) await dialog.accept();
    else await dialog.dismiss();
  });
  await page.goto(`${panel.base}/ui/`);
});

after(async () => {
  await context?.close().catch(() => {});
  await panel?.stop();
  fs.rmSync(tmp, { recursive: true, force: true });
});

test('the card lists the backups, newest first, with size, age and kind', async () => {
  await until(async () => (await rows()).length === 2, 'the list');
  const [first, second] = await rows();
  assert.deepEqual([first[0], first[1], first[3]], [newer, '5 MiB', 'manual']);
  assert.deepEqual([second[0], second[1], second[3]], [older, '3 MiB', 'scheduled']);
  assert.match(first[2], / ago$/);
  const href = await page.locator(`a[aria-label="Download ${newer}"]`).getAttribute('href');
  assert.equal(href, `../minecraft-backups/${newer}`);
});

test('Back up now starts the backup unit, and the card follows the job to its outcome', async () => {
  await page.click('#backup-now');
  await until(() => recordedCalls().includes('start --no-block hearthpanel-backup.service'), 'the backup unit to start');
  await until(async () => !(await page.locator('#backup-job').isHidden()), 'the job to show');
  assert.equal(await page.locator('#backup-now').getAttribute('aria-disabled'), 'true');

  const release = await holdLock();
  writeStatus({ name: '20260103T000000Z_manual', step: 'archiving', bytesDone: 50, bytesTotal: 100, stepStartedMs: Date.now() - 120000 });
  await until(async () => (await page.locator('#backup-progress').getAttribute('value')) === '50', 'the progress');
  assert.equal(await page.locator('#backup-progress').getAttribute('max'), '100');
  assert.match(await page.locator('#backup-step').textContent(), /^Backup 20260103T000000Z_manual: Archiving the world/);
  assert.equal(await page.locator('#backup-left').textContent(), 'about 2 min left');
  if (shotDir) {
    fs.mkdirSync(shotDir, { recursive: true });
    await page.locator('.backups-card').screenshot({ path: path.join(shotDir, 'backups-card.png') });
  }

  writeStatus({ name: '20260103T000000Z_manual', state: 'done', endedMs: Date.now() });
  await release();
  await until(async () => (await page.locator('#backup-message').textContent()).startsWith('Backup 20260103T000000Z_manual done'),
    'the outcome');
  assert.ok(await page.locator('#backup-job').isHidden());
  assert.equal(await page.locator('#backup-now').getAttribute('aria-disabled'), 'false');
});

test('Restore asks first, naming the backup and the stop and start of the server', async () => {
  answer = false;
  await page.click(`button[aria-label="Restore ${older}"]`);
  await until(() => confirms.length === 1, 'the confirmation');
  assert.match(confirms[0], new RegExp(`Restore backup ${older}\\?`));
  assert.match(confirms[0], /server will stop and start again/);
  assert.ok(!recordedCalls().some((c) => c.includes('hearthpanel-restore')), 'nothing started on No');

  answer = true;
  await page.click(`button[aria-label="Restore ${older}"]`);
  await until(() => recordedCalls().includes(`start --no-block hearthpanel-restore@${older}.service`), 'the restore unit');
  // The restore's job, as it shows once it ends.
  writeStatus({ job: 'restore', name: older, state: 'failed', error: 'not enough free space', endedMs: Date.now() });
  await until(async () => (await page.locator('#backup-message').textContent()).includes(`Restore of ${older} failed`),
    'the restore outcome');
  assert.match(await page.locator('#backup-message').getAttribute('class'), /error/);
});

test('Delete asks first and removes through its unit', async () => {
  await page.click(`button[aria-label="Delete ${older}"]`);
  await until(() => recordedCalls().includes(`start hearthpanel-delete@${older}.service`), 'the delete unit');
  assert.match(confirms.at(-1), new RegExp(`Delete backup ${older}\\?`));
  await until(async () => (await page.locator('#backup-message').textContent()) === `Deleted ${older}.`, 'the note');
});
