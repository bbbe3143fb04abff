// The browser-test harness: starts the real program on a described machine in a temporary
// folder, opens its launch address in headless Chromium and gives tests ways to call commands
// and to change the machine while the program runs.
import { spawn } from 'node:child_process';
import http from 'node:http';
import { mkdir, mkdtemp, readFile, rename, rm, utimes, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { chromium } from 'playwright-core';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const program = process.env.HOLVANTA_PROGRAM ?? path.join(repo, 'build/backend/holvanta-backup');
const browserPath = process.env.CHROMIUM ?? '/usr/bin/chromium';

// Debian's Chromium, headless, without a sandbox (tests may run as root), and with nothing
// that reaches the network on its own.
const browserFlags = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// The program looks at its description again at its next use of the machine once 50 ms have
// passed since its last look, so any use 100 ms after a change sees the change.
const descriptionSettles = 100;

// Where the clocks of the program and of the page start: Wednesday, December 9, 2026, 10:00 AM
// in New York, ten hours from the daily 8 PM backup and from midnight, so no test meets a
// change of day or a scheduled backup, whatever the time it runs at.
export const START = Date.UTC(2026, 11, 9, 15, 0);

// Ann's PC: C: with her folders, E: a USB drive.
export function annPc() {
  const ann = 'C:\\Users\\Ann';
  return {
    drives: [
      { letter: 'C', host: 'C', kind: 'fixed', label: 'Windows' },
      { letter: 'E', host: 'E', kind: 'removable', label: 'Backup' },
    ],
    known_folders: {
      Profile: ann,
      Desktop: `${ann}\\Desktop`,
      Documents: `${ann}\\Documents`,
      Pictures: `${ann}\\Pictures`,
      Music: `${ann}\\Music`,
      Videos: `${ann}\\Videos`,
      Downloads: `${ann}\\Downloads`,
      RoamingAppData: `${ann}\\AppData\\Roaming`,
      LocalAppData: `${ann}\\AppData\\Local`,
    },
    env: { SystemDrive: 'C:', USERNAME: 'Ann', COMPUTERNAME: 'ANN-PC' },
  };
}

// The room of a drive described without one, so no test reads the disk it runs on.
const givenRoom = { total: 256e9, free: 128e9 };

// Written whole and renamed into place, so the program never reads half a description.
async function writeDescription(file, pc) {
  const drives = pc.drives?.map((d) => ('total' in d || 'free' in d ? d : { ...d, ...givenRoom }));
  await writeFile(`${file}.new`, JSON.stringify({ ...pc, drives }, null, 2));
  await rename(`${file}.new`, file);
}

function firstLine(stream, ms) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: stream });
    const timer = setTimeout(() => reject(new Error(`no address within ${ms} ms`)), ms);
    lines.once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
    lines.once('close', () => reject(new Error('the program ended before printing its address')));
  });
}

// Stands in for Chromium when the program opens its own window: hands the test its arguments
// and stays, as the window's process does, until the program has ended.
const fakeChromium = `#!/bin/sh
printf '%s\\n' "$@" > "\${0%/*}/handed.part"
mv "\${0%/*}/handed.part" "\${0%/*}/handed"
exec tail --pid=$PPID -f /dev/null
`;

// A fake Chromium first on PATH, a desktop to open on and private folders in `dir`: the
// environment the program opens its window in.
async function windowEnvironment(dir) {
  const bin = path.join(dir, 'bin');
  const run = path.join(dir, 'run');
  await mkdir(bin);
  await mkdir(run, { mode: 0o700 });
  await writeFile(path.join(bin, 'chromium'), fakeChromium, { mode: 0o700 });
  return {
    PATH: `${bin}:${process.env.PATH}`,
    DISPLAY: ':hv-test',
    XDG_RUNTIME_DIR: run,
    XDG_CACHE_HOME: path.join(dir, 'cache'),
    HOLVANTA_NO_WINDOW: '',
  };
}

// The arguments the program started its window with, polled for until it has.
async function handedArguments(dir, ms) {
  const giveUp = performance.now() + ms;
  for (;;) {
    try {
      return (await readFile(path.join(dir, 'bin', 'handed'), 'utf8')).split('\n').slice(0, -1);
    } catch (error) {
      if (error.code !== 'ENOENT' || performance.now() > giveUp) throw error;
    }
    await sleep(10);
  }
}

export class App {
  constructor(fields) {
    Object.assign(this, fields);
  }

  // Calls a command through the page's channel, as the page does: the command's value, or an
  // Error whose message is the command's error text.
  async call(name, args = {}) {
    const settled = await this.page.evaluate(
      ([n, a]) => window.holvanta.invoke(n, a).then((ok) => ({ ok }), (error) => ({ error })),
      [name, args],
    );
    if ('error' in settled) throw new Error(settled.error);
    return settled.ok;
  }

  // POST /invoke/<name> with the page's session: { status, body }. Each call goes on a new
  // connection, closed after its answer: the program closes a kept-alive connection after 3 s
  // without a request, and a call sent on one just then would meet a hang-up (playwright's own
  // request client keeps idle connections for good, whatever the server announces).
  async invoke(name, args = {}) {
    const session = (await this.context.cookies(this.origin)).map((c) => `${c.name}=${c.value}`);
    const data = JSON.stringify(args);
    const { status, text } = await new Promise((resolve, reject) => {
      const request = http.request(
        `${this.origin}/invoke/${name}`,
        {
          method: 'POST',
          agent: false,
          headers: {
            Cookie: session.join('; '),
            'Content-Type': 'application/json',
            'Content-Length': Buffer.byteLength(data),
          },
        },
        (response) => {
          const chunks = [];
          response.on('data', (chunk) => chunks.push(chunk));
          response.on('end', () =>
            resolve({ status: response.statusCode, text: Buffer.concat(chunks).toString('utf8') }),
          );
          response.on('error', reject);
        },
      );
      request.on('error', reject);
      request.end(data);
    });
    return { status, body: JSON.parse(text) };
  }

  // Edits the described machine (`change` gets the description to change in place) and makes
  // the program look at it: a file copy under way uses no other part of the machine, and would
  // not notice a new copy rate on its own.
  async changePc(change) {
    change(this.pc);
    await writeDescription(this.pcFile, this.pc);
    await sleep(descriptionSettles);
    await this.invoke('drives');
  }

  async pullOut(letter) {
    await this.changePc((pc) => {
      pc.drives.find((d) => d.letter === letter).present = false;
    });
  }

  // Puts a drive back, or adds a new one (a removable drive in <dir>/<letter>).
  async plugIn(letter, drive = {}) {
    await this.changePc((pc) => {
      const known = pc.drives.find((d) => d.letter === letter);
      if (known) known.present = true;
      else pc.drives.push({ letter, host: letter, kind: 'removable', label: '', ...drive });
    });
  }

  // Paces every file write of the program to this many bytes per second (0: full speed).
  async setCopyRate(bytesPerSecond) {
    await this.changePc((pc) => {
      pc.copy_bytes_per_second = bytesPerSecond;
    });
  }

  // The program's time now, as Unix ms: its clock started at START and runs at the real pace.
  now() {
    return START + (performance.now() - this.startedAt);
  }

  // The host file behind a Windows path on one of the described drives.
  host(winPath) {
    const drive = this.pc.drives.find((d) => d.letter === winPath[0].toUpperCase());
    return path.join(this.dir, drive.host, ...winPath.slice(3).split('\\').filter(Boolean));
  }

  // Writes a file changed at the program's time now.
  async write(winPath, content) {
    const file = this.host(winPath);
    await mkdir(path.dirname(file), { recursive: true });
    await writeFile(file, content);
    const changed = this.now() / 1000;
    await utimes(file, changed, changed);
  }

  async read(winPath) {
    return readFile(this.host(winPath), 'utf8');
  }

  // The calls the page has made so far through its channel, oldest first.
  callsOf(name) {
    return this.calls.filter((c) => c.name === name);
  }

  // Saves a screenshot of the page when HOLVANTA_SHOTS names a folder (to look at by hand).
  async shot(name) {
    const folder = process.env.HOLVANTA_SHOTS;
    if (!folder) return;
    await mkdir(folder, { recursive: true });
    await this.page.screenshot({ path: path.join(folder, `${name}.png`) });
  }

  async close() {
    await this.browser.close();
    const ended = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.kill('SIGTERM');
    await ended;
    await rm(this.dir, { recursive: true, force: true });
  }
}

// Starts the program on `pc` with the test-only commands, and opens its page in a 1280 x 800
// window. `tz` puts the program and the browser in that time zone. Both clocks start at START;
// the page's is playwright's (`page.clock`), so a test can pause it and run its timers.
// Without a window the program prints its launch address and the browser opens that; with
// `window` it starts a fake Chromium, and the browser opens the page that one was handed
// (`handed`: its arguments).
export async function startApp({ pc = annPc(), tz, window = false } = {}) {
  const zone = tz ? { TZ: tz } : {};
  const dir = await mkdtemp(path.join(tmpdir(), 'hv-e2e-'));
  const pcFile = path.join(dir, 'pc.json');
  await writeDescription(pcFile, pc);
  const startedAt = performance.now();
  const child = spawn(program, [], {
    env: {
      ...process.env,
      HOLVANTA_PC: pcFile,
      HOLVANTA_NO_WINDOW: '1',
      HOLVANTA_TEST_COMMANDS: '1',
      HOLVANTA_TEST_CLOCK: String(START),
      ...zone,
      ...(window ? await windowEnvironment(dir) : {}),
    },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  process.once('exit', () => child.kill('SIGKILL'));
  const handed = window ? await handedArguments(dir, 15000) : undefined;
  const address = window
    ? handed.find((arg) => arg.startsWith('--app=')).slice('--app='.length)
    : await firstLine(child.stdout, 15000);
  const browser = await chromium.launch({
    executablePath: browserPath,
    headless: true,
    args: browserFlags,
    env: { ...process.env, ...zone },
  });
  const context = await browser.newContext({
    viewport: { width: 1280, height: 800 },
    ...(tz ? { timezoneId: tz } : {}),
  });
  await context.clock.install({ time: START + (performance.now() - startedAt) });
  const page = await context.newPage();
  // Generous, for a busy machine: waits end as soon as what they wait for is there.
  page.setDefaultTimeout(30000);
  // Every call the page makes through its channel, in the order they left.
  const calls = [];
  page.on('request', (request) => {
    if (request.method() !== 'POST' || new URL(request.url()).pathname !== '/call') return;
    const { name, args } = request.postDataJSON();
    calls.push({ name, args });
  });
  // Anything the page reports as broken, a blocked script or style among it.
  const pageErrors = [];
  page.on('console', (message) => {
    if (message.type() === 'error') pageErrors.push(message.text());
  });
  page.on('pageerror', (error) => pageErrors.push(error.message));
  await page.goto(address);
  // The launch answer sets the session and refreshes to the page (a launch file's refresh to
  // the launch address comes first).
  await page.waitForURL((url) => url.pathname === '/index.html');
  return new App({
    startedAt,
    dir,
    pc,
    pcFile,
    child,
    address,
    handed,
    origin: new URL(page.url()).origin,
    browser,
    context,
    page,
    pageErrors,
    calls,
  });
}
