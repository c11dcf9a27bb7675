// What the browser tests share: free ports, bounded waits, the fake systemctl, the panel program
// and the nginx front of tests/deploy.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const axeSource = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function canConnect(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const socket = net.connect(port, host);
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

let explain = () => '';
// What a timed-out wait adds to its error, such as the output of the programs under test.
export function explainTimeouts(fn) {
  explain = fn;
}

// Polls check() until it returns a truthy value; bounded in time so a fault fails instead of hanging.
export async function until(check, what, timeoutMs = 12000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await check();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`timed out waiting for ${what}\n${explain()}`);
}

// A systemctl in binDir that records every call in calls and keeps the unit's state in state, as
// the tests' service manager; a start fails with status 5 while failStart exists. show gives the
// state and the lines of facts. A start or stop takes the seconds jobSeconds holds, in
// activating or deactivating meanwhile, and is carried out whether or not the caller waits for
// it, as systemd's jobs are.
// Gives reset(unitState), for a test to start from a unit of its own: the unit in unitState
// ("inactive" unless named), no call recorded, none of the files above that change the answers,
// and no job of an earlier test left to change the state later.
export function writeFakeSystemctl(binDir, { calls, state, failStart, facts = '/nonexistent', jobSeconds = '/nonexistent' }) {
  // Each reset starts a new era; a job begun in an earlier one ends without touching the state.
  const era = path.join(binDir, 'era');
  const script = `#!/bin/sh
echo "$*" >> '${calls}'
era=$(cat '${era}')
settle() {
  if [ "$(cat '${era}')" = "$era" ]; then echo "$1" > '${state}'; fi
}
job() {
  delay=$(cat '${jobSeconds}' 2>/dev/null || echo 0)
  if [ "$delay" != 0 ]; then
    echo "$2" > '${state}'
    (sleep "$delay"; settle "$1") </dev/null >/dev/null 2>&1 &
    sleep "$delay" >/dev/null
  fi
  settle "$1"
}
case "$1" in
  is-active) if [ "$(cat '${state}')" = active ]; then echo active; else cat '${state}'; exit 3; fi ;;
  show) echo "ActiveState=$(cat '${state}')"; cat '${facts}' 2>/dev/null ;;
  start) if [ -e '${failStart}' ]; then exit 5; fi; job active activating ;;
  stop) job inactive deactivating ;;
  *) exit 1 ;;
esac
`;
  fs.mkdirSync(binDir);
  fs.writeFileSync(path.join(binDir, 'systemctl'), script, { mode: 0o755 });
  let eras = 0;
  const reset = (unitState = 'inactive') => {
    fs.writeFileSync(era, `${++eras}\n`);
    for (const file of [calls, failStart, facts, jobSeconds]) if (file !== '/nonexistent') fs.rmSync(file, { force: true });
    fs.writeFileSync(state, `${unitState}\n`);
  };
  reset();
  return { reset };
}

// One HTTP request on a connection of its own, closed after the reply: a kept-alive one that
// the program under test has just timed out would fail the request. Gives { status, text }.
export function requestOnce(url, { method = 'GET', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const request = http.request(url, { method, headers, agent: false }, (reply) => {
      let text = '';
      reply.setEncoding('utf8');
      reply.on('data', (d) => (text += d));
      reply.on('end', () => resolve({ status: reply.statusCode, text }));
      reply.on('error', reject);
    });
    request.on('error', reject);
    request.end(body);
  });
}

// Sets the minimum level of the panel at base through its level endpoint, with authorization
// as the Authorization header when the panel asks for credentials.
export async function setPanelLevel(base, level, authorization) {
  const headers = { 'Content-Type': 'application/json', ...(authorization && { Authorization: authorization }) };
  const reply = await requestOnce(`${base}/logger`, { method: 'PUT', headers, body: JSON.stringify({ level }) });
  assert.equal(reply.status, 200, `setting the level ${level} at ${base}: ${reply.text}`);
}

// A working folder for the panel whose etc/static is the repository's page.
export function makeWorkDir(dir) {
  fs.mkdirSync(path.join(dir, 'etc'), { recursive: true });
  fs.symlinkSync(path.resolve(here, '../../etc/static'), path.join(dir, 'etc', 'static'));
  return dir;
}

// Starts the panel program BIN in cwd on port, with binDir first on PATH and env added to the
// test's own environment, and waits until it listens. Everything it writes goes to onOutput.
// The child it gives carries `exited`, a promise of its { code, signal }.
export async function launchPanel({ bin, cwd, binDir, port, env, onOutput }) {
  const child = spawn(bin, [], {
    cwd,
    stdio: ['ignore', 'pipe', 'pipe'],
    env: { ...process.env, PATH: `${binDir}:${process.env.PATH}`, PORT: String(port), ...env },
  });
  child.stdout.on('data', onOutput);
  child.stderr.on('data', onOutput);
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  await until(async () => child.exitCode === null && (await canConnect(port)), `the panel to listen on ${port}`);
  return child;
}

// Stops a child of launchPanel with SIGTERM and checks that it ends with status 0 in time.
export async function stopPanel(child, output) {
  child.kill('SIGTERM');
  const exit = await Promise.race([child.exited, new Promise((r) => setTimeout(() => r('timeout'), 15000))]);
  assert.deepEqual(exit, { code: 0, signal: null }, `panel output:\n${output()}`);
}

// The panel program for a test file of its own, in the temporary folder tmp: a fake systemctl
// whose unit state is in tmp/unit-state, a working folder with the page, and the panel on a free
// port reading logFile (made empty when missing), without credentials unless env sets them. A
// timed-out wait shows the panel's output. Gives { port, base, stateFile, child, start(), stop() }:
// start() starts it again on the same port after it was stopped or killed.
export async function startTestPanel({ bin, tmp, logFile, env = {} }) {
  const binDir = path.join(tmp, 'bin');
  const stateFile = path.join(tmp, 'unit-state');
  writeFakeSystemctl(binDir, { calls: path.join(tmp, 'systemctl-calls'), state: stateFile, failStart: path.join(tmp, 'fail-start') });
  const cwd = makeWorkDir(path.join(tmp, 'work'));
  fs.mkdirSync(path.dirname(logFile), { recursive: true });
  if (!fs.existsSync(logFile)) fs.writeFileSync(logFile, '');
  const port = await freePort();
  let output = '';
  explainTimeouts(() => `panel output:\n${output}`);
  const panel = {
    port,
    base: `http://127.0.0.1:${port}`,
    stateFile,
    child: null,
    async start() {
      panel.child = await launchPanel({
        bin,
        cwd,
        binDir,
        port,
        env: { LOG_LEVEL: 'info', HEARTHPANEL_TEST_LOG_PATH: logFile, BASIC_AUTH_USER: '', BASIC_AUTH_PASS: '', ...env },
        onOutput: (d) => (output += d),
      });
    },
    stop: () => stopPanel(panel.child, () => output),
    // For the end of a test file: a panel still running is killed.
    kill() {
      const child = panel.child;
      if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
    },
  };
  await panel.start();
  return panel;
}

// Runs the shipped nginx site in front of the panel on panelPort through tests/deploy/front.sh,
// with its files in dir. Gives the child, the address and HTTPS port it listens on, and the
// origin a browser that maps panel.example.org to that address sees.
export async function startFront(dir, panelPort, onOutput) {
  const child = spawn('bash', [path.resolve(here, '../deploy/front.sh'), dir, String(panelPort)], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let first = '';
  child.stdout.on('data', (d) => {
    first += d;
    onOutput(d);
  });
  child.stderr.on('data', onOutput);
  const line = await until(() => first.includes('\n') && first.slice(0, first.indexOf('\n')), 'the front to start');
  const [address, httpsPort] = line.split(' ');
  await until(() => canConnect(Number(httpsPort), address), 'the front to listen');
  const origin = httpsPort === '443' ? 'https://panel.example.org' : `https://panel.example.org:${httpsPort}`;
  return { child, address, origin };
}

// An HTTP proxy on a loopback port in front of the panel on panelPort, passing everything on, as a
// network between the page and the panel would. It can cut the log streams it carries (a drop),
// hold new ones unanswered (a network that does not come back at once), and refuse them with 503
// (a panel whose streams are all taken).
export async function startProxy(panelPort) {
  const streams = new Set(); // { res, upstream } of each stream carried
  const held = []; // streams asked for while holding, to be passed on
  let holding = false;
  let refusing = false;
  const pass = (req, res) => {
    const upstream = http.request({ host: '127.0.0.1', port: panelPort, path: req.url, method: req.method, headers: req.headers }, (reply) => {
      res.writeHead(reply.statusCode, reply.headers);
      res.flushHeaders(); // a stream's headers come before its first event
      reply.pipe(res);
      // A reply cut short upstream is cut short here too, as the panel's own would be.
      reply.on('close', () => reply.complete || res.destroy());
    });
    upstream.on('error', () => res.destroy());
    res.on('close', () => upstream.destroy());
    if (req.readableEnded) upstream.end();
    else req.pipe(upstream);
    return upstream;
  };
  const server = http.createServer((req, res) => {
    if (!(req.headers.accept || '').includes('text/event-stream')) return pass(req, res);
    if (refusing) return res.writeHead(503, { 'Content-Type': 'text/plain' }).end('too many log streams');
    if (holding) return held.push([req, res]);
    const stream = { res, upstream: pass(req, res) };
    streams.add(stream);
    res.on('close', () => streams.delete(stream));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    streams: () => streams.size,
    cutStreams() {
      for (const { res, upstream } of streams) {
        upstream.destroy();
        res.socket?.destroy();
      }
    },
    holdStreams(on) {
      holding = on;
      if (!on) for (const [req, res] of held.splice(0)) server.emit('request', req, res);
    },
    refuseStreams(on) {
      refusing = on;
    },
    close() {
      this.cutStreams();
      server.closeAllConnections();
      server.close();
    },
  };
}

// The game on a loopback port, answering every Server List Ping with its status.
export function startFakeGame(status) {
  const varInt = (v) => {
    const out = [];
    do {
      out.push((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
      v >>>= 7;
    } while (v);
    return Buffer.from(out);
  };
  const server = net.createServer((socket) => {
    let got = Buffer.alloc(0);
    socket.on('data', (d) => {
      got = Buffer.concat([got, d]);
      if (got.length < 22) return; // the handshake for 127.0.0.1 and the status request
      const json = Buffer.from(JSON.stringify(status));
      const body = Buffer.concat([varInt(0), varInt(json.length), json]);
      socket.end(Buffer.concat([varInt(body.length), body]));
    });
    socket.on('error', () => {});
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// What axe-core finds wrong on the page as it is now against WCAG 2.1 A and AA: one text for each
// rule broken, naming each element and what is wrong with it.
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof axe === 'object'))) await page.evaluate(axeSource);
  const result = await page.evaluate(() => axe.run(document, { runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'] } }));
  return result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => `${n.target.join(' ')} ${n.failureSummary}`).join('; ')}`);
}

// A page of its own for one test, so that nothing an earlier test did or left can reach it: a
// new context of browser (no cookies, cache, storage, credentials, open streams or dialogs of
// another), at viewport, with contextOptions such as httpCredentials passed on to
// browser.newContext. Every dialog's type is recorded in dialogs; a confirm is accepted, any
// other dismissed. Close the context when the test ends, passed or failed:
//   let opened;
//   beforeEach(async () => (opened = await freshPage(browser)));
//   afterEach(() => opened.context.close());
export async function freshPage(browser, { viewport = { width: 1280, height: 900 }, ...contextOptions } = {}) {
  const context = await browser.newContext({ viewport, ...contextOptions });
  const page = await context.newPage();
  const dialogs = [];
  page.on('dialog', async (dialog) => {
    dialogs.push(dialog.type());
    if (dialog.type() === 'confirm') await dialog.accept();
    else await dialog.dismiss();
  });
  return { context, page, dialogs };
}

// Reports every read of a file, by any process, through inotify (IN_ACCESS); Python's ctypes
// reaches the calls that Node.js does not offer.
const watchReadsScript = `
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(0)
if fd < 0 or libc.inotify_add_watch(fd, os.fsencode(sys.argv[1]), 0x1) < 0:
    sys.exit("inotify: " + os.strerror(ctypes.get_errno()))
print("watching", flush=True)
while os.read(fd, 4096):
    print("read", flush=True)
`;

// Counts the reads of file from now on, so that a test can wait until the program under test
// has looked at what the test just wrote: nothing else may read the file meanwhile. Gives
// { reads(), close() } once the watch is in place.
export async function watchReads(file) {
  const child = spawn('python3', ['-c', watchReadsScript, file], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stdout.on('data', (d) => (out += d));
  child.stderr.on('data', (d) => (err += d));
  await until(() => out.startsWith('watching\n') || child.exitCode !== null, `the reads of ${file} to be watched`);
  assert.ok(out.startsWith('watching\n'), `cannot watch the reads of ${file}: ${err}`);
  return {
    reads: () => out.split('\n').filter((l) => l === 'read').length,
    close: () => child.kill(),
  };
}

// The game's remote console (RCON) on a loopback port: logs in with `password` and answers each
// command with what answer(command) gives, in packets of at most 4,096 bytes as the game does.
// The server it gives lists the commands it ran in `commands`.
export function startFakeRcon(password, answer) {
  const packet = (id, type, body) => {
    const text = Buffer.from(body);
    const out = Buffer.alloc(14 + text.length);
    out.writeInt32LE(10 + text.length, 0);
    out.writeInt32LE(id, 4);
    out.writeInt32LE(type, 8);
    text.copy(out, 12);
    return out;
  };
  const commands = [];
  const server = net.createServer((socket) => {
    let got = Buffer.alloc(0);
    let loggedIn = false;
    socket.on('data', (d) => {
      got = Buffer.concat([got, d]);
      while (got.length >= 4 && got.length >= 4 + got.readInt32LE(0)) {
        const length = got.readInt32LE(0);
        const id = got.readInt32LE(4);
        const type = got.readInt32LE(8);
        const body = got.subarray(12, 4 + length - 2).toString();
        got = got.subarray(4 + length);
        if (type === 3) {
          loggedIn = body === password;
          socket.write(packet(loggedIn ? id : -1, 2, ''));
        } else if (type === 2 && loggedIn) {
          commands.push(body);
          const reply = Buffer.from(answer(body));
          let at = 0;
          do {
            socket.write(packet(id, 0, reply.subarray(at, at + 4096)));
            at += 4096;
          } while (at < reply.length);
        } else {
          socket.write(packet(type === 2 ? -1 : id, type === 2 ? 2 : 0, type === 2 ? '' : `Unknown request ${type.toString(16)}`));
        }
      }
    });
    socket.on('error', () => {});
  });
  server.commands = commands;
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}
