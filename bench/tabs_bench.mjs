// Opens TABS tabs of the panel's page in one browser profile, for each page given (the page as
// it is and the one of the reference, say), and prints side by side how many showed the state,
// how many log streams they held, and how soon a line written then showed in every one.
// Run by tabs_load.sh, which starts the panel; see there for the settings.
//
//   node tabs_bench.mjs BASE_URL LOG_FILE STATIC_LINK NAME=DIR...
import fs from 'node:fs';
import path from 'node:path';
import { chromium, launchOptionsOr, pagesFrom } from './browser.mjs';

const launchOptions = launchOptionsOr('tabs_load');
const [base, logFile, staticLink, ...pageArgs] = process.argv.slice(2);
const pages = pagesFrom(pageArgs);
const tabs = Number(process.env.TABS || 10);
const waitMs = Number(process.env.TABS_WAIT_SECONDS || 20) * 1000;
const settleMs = Number(process.env.TABS_SETTLE_SECONDS || 15) * 1000;

async function until(check, ms) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await check()) return true;
    await new Promise((r) => setTimeout(r, 50));
  }
  return false;
}

for (const p of pages) {
  fs.rmSync(staticLink, { force: true });
  fs.symlinkSync(p.dir, staticLink);
  fs.writeFileSync(logFile, '[12:00:00] [Server thread/INFO]: Done\n');
  const context = await chromium.launchPersistentContext(fs.mkdtempSync(path.join(path.dirname(logFile), 'profile-')), launchOptions);
  let streams = 0;
  context.on('request', (r) => (r.headers().accept || '').includes('text/event-stream') && streams++);
  const open = [];
  for (let i = 0; i < tabs; i++) {
    const page = await context.newPage();
    await page.goto(`${base}/ui/`);
    open.push(page);
  }
  const known = async () => (await Promise.all(open.map((t) => t.locator('#state').getAttribute('data-state')))).filter((s) => s === 'running').length;
  // Past the first checks, once every tab has asked for its log (a poll, then a stream) and had
  // time to see a check go unanswered.
  await new Promise((r) => setTimeout(r, settleMs));
  const showing = await known();
  const line = `[12:00:01] [Server thread/INFO]: written at ${Date.now()}`;
  const written = Date.now();
  fs.appendFileSync(logFile, `${line}\n`);
  const inAll = async () => (await Promise.all(open.map((t) => t.locator('#log .line').last().textContent().catch(() => '')))).every((t) => t === line);
  const shown = await until(inAll, waitMs);
  const took = shown ? `${Date.now() - written} ms` : `not within ${waitMs / 1000} s`;
  console.log(`${p.name}: ${showing} of ${tabs} tabs showed the state after ${settleMs / 1000} s; ${streams} log streams asked for; a line written showed in every tab: ${took}`);
  await context.close();
}
