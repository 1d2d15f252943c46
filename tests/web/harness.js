// What the browser tests of the web console share: starting `mivo web`, the system's headless
// chromium, and the screenshots. MIVO names the tool, MIVO_SIMBOX the stand-alone simulated
// box, SHOTS the folder for the screenshots (ctest sets them).
'use strict';

const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const puppeteer = require('puppeteer-core');

const MIVO = process.env.MIVO || 'mivo';
const SIMBOX = process.env.MIVO_SIMBOX || 'mivo-simbox';
const SHOTS = process.env.SHOTS || path.join(os.tmpdir(), 'mivo-web-shots');
// Generous for the sanitizer builds; the main paths take a few seconds.
const WAIT = { timeout: 30000 };

// Runs `program args` until its standard output shows `pattern`; the process and the match.
function startUntil(program, args, pattern, env) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
    let out = '', err = '';
    child.stderrText = () => err;
    const timer = setTimeout(() => reject(new Error(`${program}: nothing like ${pattern}:\n${out}\n${err}`)), 60000);
    child.stderr.on('data', d => { err += d; });
    child.stdout.on('data', d => {
      out += d;
      const m = out.match(pattern);
      if (m) {
        clearTimeout(timer);
        resolve({ child, match: m });
      }
    });
    child.on('exit', code => reject(new Error(`${program} ended (${code}):\n${out}\n${err}`)));
  });
}

// A token of the console's kind and a file that holds it (only for this user).
function makeToken(dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mivo-token-'))) {
  const token = crypto.randomBytes(18).toString('base64url');
  const file = path.join(dir, 'token');
  fs.writeFileSync(file, `${token}\n`, { mode: 0o600 });
  profiles.push(dir);
  return { token, file };
}

// `mivo web` on a free loopback port, its token from a file; the process, the console's
// address with the token (as a user opens it), its origin and the token. `env` adds to the
// tool's environment.
async function startWeb(args, env) {
  const { token, file } = makeToken();
  const { child, match } = await startUntil(MIVO,
    ['web', ...args, '--listen', '127.0.0.1:0', '--token-file', file],
    /console at (https?:\/\/\S+\/)/, env);
  return { tool: child, url: `${match[1]}?token=${token}`, origin: new URL(match[1]).origin, token };
}

// A stand-alone simulated box; the process and its terminal's path.
async function startSimbox(args) {
  const { child, match } = await startUntil(SIMBOX, args, /^(\/dev\/\S+)$/m);
  return { box: child, path: match[1] };
}

// Ends a process the test started and waits for it; its exit status (null when a signal ended it).
async function stop(child, signal = 'SIGINT') {
  if (!child) return null;
  if (child.exitCode === null && child.signalCode === null) {
    const ended = new Promise(r => child.once('exit', r));
    child.kill(signal);
    await ended;
  }
  return child.exitCode;
}

// Ends `mivo web` as Ctrl-C does: it must stop cleanly (a sanitizer's report would fail it).
async function stopTool(tool) {
  if (!tool) return;
  const status = await stop(tool);
  if (status !== 0) throw new Error(`mivo web ended with ${status}:\n${tool.stderrText()}`);
}

// The end of a test file: the browser closed, each console stopped cleanly (checked), each
// simulated box ended and the folder removed, whatever failed first.
async function finish({ browser, tools = [], boxes = [], dir }) {
  if (browser) await browser.close();
  try {
    for (const tool of tools) await stopTool(tool);
  } finally {
    for (const box of boxes) await stop(box, 'SIGTERM');
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  }
}

const profiles = [];
process.on('exit', () => { for (const p of profiles) fs.rmSync(p, { recursive: true, force: true }); });

// The system's chromium, headless, with a fresh profile; `home` is its HOME (where it looks
// for the certificates the user trusts).
function launchBrowser({ home } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'mivo-chromium-'));
  profiles.push(profile);
  const args = ['--headless=new', '--disable-gpu', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--no-first-run', `--user-data-dir=${profile}`];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return puppeteer.launch({
    executablePath: execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim(),
    args,
    env: home ? { ...process.env, HOME: home } : process.env,
    defaultViewport: { width: 1280, height: 900 },
  });
}

// The whole page, or the part `clip` gives.
function shot(page, name, clip) {
  fs.mkdirSync(SHOTS, { recursive: true });
  return page.screenshot({ path: path.join(SHOTS, `${name}.png`), ...(clip ? { clip } : { fullPage: true }) });
}

module.exports = { MIVO, WAIT, makeToken, startUntil, startWeb, finish, startSimbox, stop, stopTool, launchBrowser, shot };
