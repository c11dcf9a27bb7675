// What another site can make a visiting browser do to the panel, in headless Chromium against the
// real panel program: a page of a second origin that the test serves tries a form, a fetch, a
// beacon and a frame; a rebound name tries to read and write; and the page's own controls work
// under its Content-Security-Policy, directly and through the shipped nginx front.
import { test, before, after, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { chromiumOptions } from './browser.mjs';
import {
  explainTimeouts, freePort, launchPanel, makeWorkDir, requestOnce, setPanelLevel, startFront, stopPanel, until, writeFakeSystemctl,
} from './harness.mjs';

const panelBin = path.resolve(process.env.PANEL_BIN || '');
const user = 'operator';
const pass = 'hearth-test-pass';
const authorization = `Basic ${Buffer.from(`${user}:${pass}`).toString('base64')}`;

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'hearthpanel-safety-'));
const calls = path.join(tmp, 'systemctl-calls');
const state = path.join(tmp, 'unit-state');
const logFile = path.join(tmp, 'latest.log');
const binDir = path.join(tmp, 'bin');
let output = '';
explainTimeouts(() => `output:\n${output}`);

const panels = {}; // name -> { child, port, base }
let unit; // the fake systemctl
let front;
let attacker; // the second origin's server
let attackerBase;
let browser;

// The panels, each its own program over the one fake systemctl:
//   open    the defaults: no credentials, any host name
//   named   no credentials, answering the name localhost only
//   fronted credentials, on 127.0.0.1 behind the nginx front, which it trusts for the client
const settings = {
  open: {},
  named: { ALLOWED_HOSTS: 'localhost' },
  fronted: {
    BASIC_AUTH_USER: user,
    BASIC_AUTH_PASS: pass,
    LISTEN_ADDRESS: '127.0.0.1',
    TRUSTED_PROXIES: '127.0.0.1',
    ALLOWED_HOSTS: 'panel.example.org',
  },
};

function unitCalls() {
  if (!fs.existsSync(calls)) return [];
  // The calls that change the unit: not the page's reading of its state.
  return fs.readFileSync(calls, 'utf8').split('\n').filter((l) => l && !/^(is-active|show) minecraft\b/.test(l));
}

// A page of another origin, as any site the operator visits could serve.
function serveAttacker() {
  return http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!doctype html><title>cat pictures</title><p>Nothing to see here.</p>');
  });
}

before(async () => {
  assert.ok(fs.existsSync(panelBin), `panel binary not found: ${panelBin} (set PANEL_BIN)`);
  unit = writeFakeSystemctl(binDir, { calls, state, failStart: path.join(tmp, 'fail-start') });
  fs.writeFileSync(logFile, '[10:00:00] [Server thread/INFO]: Done (3.2s)! For help, type "help"\n');
  for (const [name, env] of Object.entries(settings)) {
    const port = await freePort();
    const child = await launchPanel({
      bin: panelBin,
      cwd: makeWorkDir(path.join(tmp, name)),
      binDir,
      port,
      env: { LOG_LEVEL: 'info', HEARTHPANEL_TEST_LOG_PATH: logFile, ...env },
      onOutput: (d) => (output += d),
    });
    panels[name] = { child, port, base: `http://127.0.0.1:${port}` };
  }
  front = await startFront(path.join(tmp, 'front'), panels.fronted.port, (d) => (output += d));
  attacker = serveAttacker();
  await new Promise((resolve) => attacker.listen(0, '127.0.0.1', resolve));
  attackerBase = `http://127.0.0.1:${attacker.address().port}`;

  const options = chromiumOptions();
  browser = await chromium.launch({
    ...options,
    args: [
      ...options.args,
      `--host-resolver-rules=MAP panel.example.org ${front.address}, MAP rebind.example 127.0.0.1`,
      // The rebound panel stands for one on a public address, as a panel reachable by name is;
      // a loopback one the browser would guard as such.
      `--ip-address-space-overrides=127.0.0.1:${panels.named.port}=public`,
    ],
  });
});

// Every test starts from a stopped unit and every panel at level info, whatever an earlier one
// did or left; each makes the pages it uses afresh.
beforeEach(async () => {
  unit.reset();
  for (const [name, { base }] of Object.entries(panels)) {
    await setPanelLevel(base, 'info', settings[name].BASIC_AUTH_USER && authorization);
  }
});

after(async () => {
  await browser?.close().catch(() => {});
  attacker?.close();
  front?.child.kill();
  for (const { child } of Object.values(panels)) if (child.exitCode === null) child.kill('SIGKILL');
  fs.rmSync(tmp, { recursive: true, force: true });
});

// A fresh browser profile, as an operator's, knowing the credentials for origin when given.
async function newPage(origin) {
  const context = await browser.newContext({
    ignoreHTTPSErrors: true, // the front's certificate is the test's own
    ...(origin && { httpCredentials: { username: user, password: pass, origin } }),
  });
  const page = await context.newPage();
  return page;
}

// The statuses of the requests to the panel at target that the page makes while act runs.
async function statusesOf(page, target, act) {
  const seen = [];
  const onResponse = (r) => {
    if (r.url().startsWith(target) && r.request().method() !== 'GET') seen.push(r.status());
  };
  page.on('response', onResponse);
  try {
    await act();
    return seen;
  } finally {
    page.off('response', onResponse);
  }
}

// Every way another site has to send the panel a write, from the attacker's page; gives the
// statuses the panel answered, in the order sent.
async function attack(page, target) {
  await page.goto(`${attackerBase}/`);
  const form = async () => {
    // A form cannot send JSON, but text/plain comes close: the body is {"status":false,"x":"="}.
    const url = `${target}/minecraft-status`;
    const navigated = page.waitForURL(url);
    await page.evaluate((action) => {
      const f = document.createElement('form');
      f.method = 'POST';
      f.action = action;
      f.enctype = 'text/plain';
      const input = document.createElement('input');
      input.name = '{"status":false,"x":"';
      input.value = '"}';
      f.append(input);
      document.body.append(f);
      f.submit();
    }, url);
    await navigated;
    await page.goto(`${attackerBase}/`);
  };
  const fetchNoCors = async () => {
    const answered = page.waitForResponse((r) => r.url() === `${target}/minecraft-status`);
    await page.evaluate((url) => {
      const body = new Blob(['{"status":false}']); // no type: no Content-Type
      return fetch(url, { method: 'POST', mode: 'no-cors', credentials: 'include', body }).catch(() => {});
    }, `${target}/minecraft-status`);
    await answered;
  };
  const beacon = async () => {
    const answered = page.waitForResponse((r) => r.url() === `${target}/minecraft-status`);
    const url = `${target}/minecraft-status`;
    assert.ok(await page.evaluate((to) => navigator.sendBeacon(to, new Blob(['{"status":true}'])), url));
    await answered;
  };
  return statusesOf(page, target, async () => {
    await form();
    await fetchNoCors();
    await beacon();
  });
}

// Whether the panel's page, framed by the attacker's page, showed any of itself.
async function framed(page, target) {
  await page.goto(`${attackerBase}/`);
  const refused = page.waitForEvent('console', {
    predicate: (m) => /frame-ancestors|X-Frame-Options/.test(m.text()),
    timeout: 10000,
  });
  await page.evaluate((url) => {
    const frame = document.createElement('iframe');
    frame.src = url;
    document.body.append(frame);
  }, `${target}/ui/`);
  await refused;
  const frame = page.frames().find((f) => f !== page.mainFrame());
  return frame.$('#start').then((el) => el !== null).catch(() => false);
}

test('writes from another site are refused and the server is not touched', async () => {
  const before = unitCalls();
  for (const [name, origin] of [['open', undefined], ['fronted', panels.fronted.base]]) {
    // fronted: the credentials the browser holds for the panel, on the same host as the attacker.
    const page = await newPage(origin);
    try {
      assert.deepEqual(await attack(page, panels[name].base), [403, 403, 403], name);
      assert.equal(await framed(page, panels[name].base), false, `${name}: the page showed in a foreign frame`);
    } finally {
      await page.context().close();
    }
  }
  assert.deepEqual(unitCalls(), before);
});

test('a rebound name reads and changes nothing where the names are set', async () => {
  const { port, base } = panels.named;
  const rebound = `http://rebind.example:${port}`;
  const page = await newPage();
  try {
    // The name first pointed at the attacker's page; then it points at the panel.
    const attackerPage = '<!doctype html><title>rebound</title>';
    await page.route(`${rebound}/`, (route) => route.fulfill({ contentType: 'text/html', body: attackerPage }));
    await page.goto(`${rebound}/`);
    const replies = await page.evaluate(async () => {
      const json = { 'Content-Type': 'application/json' };
      const tries = [
        fetch('/minecraft-log'),
        fetch('/minecraft-status', { method: 'POST', headers: json, body: '{"status":false}' }),
        fetch('/logger', { method: 'PUT', headers: json, body: '{"level":"fatal"}' }),
      ];
      return Promise.all(tries.map(async (t) => {
        const r = await t;
        return [r.status, await r.text()];
      }));
    });
    const refused = [421, 'Misdirected Request: this server does not answer to that host name\n'];
    assert.deepEqual(replies, [refused, refused, refused]);
  } finally {
    await page.context().close();
  }
  const level = JSON.parse((await requestOnce(`${base}/logger`)).text);
  assert.deepEqual(level, { level: 'info' });
  // Under its own name the page works as ever.
  const own = await newPage();
  try {
    await own.goto(`http://localhost:${port}/ui/`);
    await until(async () => (await own.locator('#state').getAttribute('data-state')) === 'stopped', 'the state under localhost');
  } finally {
    await own.context().close();
  }
});

// The page at url: Start, then Stop (confirmed), then a new level, with no policy violation.
async function drivePage(url, credentialsOrigin) {
  const page = await newPage(credentialsOrigin);
  const violations = [];
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.violations = [...(window.violations || []), `${e.violatedDirective} ${e.blockedURI}`];
    });
  });
  page.on('console', (m) => {
    if (/Content Security Policy/i.test(m.text())) violations.push(m.text());
  });
  page.on('dialog', (d) => d.accept());
  const state = () => page.locator('#state').getAttribute('data-state');
  try {
    await page.goto(url);
    await until(async () => (await state()) === 'stopped', `"stopped" at ${url}`);
    await page.locator('#start').click();
    await until(async () => (await state()) === 'running', `"running" at ${url}`);
    await page.locator('#stop').click();
    await until(async () => (await state()) === 'stopped', `"stopped" again at ${url}`);
    await until(async () => await page.locator('#level').isEnabled(), 'the level selector');
    await page.locator('#level').selectOption('warn');
    await until(async () => /set to warn/.test(await page.locator('#level-message').textContent()), `the level at ${url}`);
    await page.locator('#level').selectOption('info');
    await until(async () => /set to info/.test(await page.locator('#level-message').textContent()), `the level back at ${url}`);
    violations.push(...(await page.evaluate(() => window.violations || [])));
    assert.deepEqual(violations, [], url);
    return page.url();
  } finally {
    await page.context().close();
  }
}

test("the page's own controls work under its policy, directly and through the TLS front", async () => {
  const before = unitCalls().length;
  await drivePage(`${panels.fronted.base}/ui/`, panels.fronted.base);
  await drivePage(`${front.origin}/ui/`, front.origin);
  // Below /mc/, reached as an operator types it: the front answers /mc/ui itself.
  assert.equal(await drivePage(`${front.origin}/mc/ui`, front.origin), `${front.origin}/mc/ui/`);
  assert.deepEqual(unitCalls().slice(before), Array(3).fill(['start minecraft', 'stop minecraft']).flat());
});

test('the panels exit 0 on SIGTERM', async () => {
  for (const { child } of Object.values(panels)) await stopPanel(child, () => output);
});
