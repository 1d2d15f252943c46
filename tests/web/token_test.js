// The console's token: where it comes from, where it shows, and what the cookie may not do.
// A second listener on another port of the same host, opened in the same browser, gets the
// console's cookie (browsers keep cookies per host, not per port) and tries to command with it.
'use strict';

const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { test, before, after } = require('node:test');
const harness = require('./harness');

const { WAIT } = harness;

let tool, url, origin, token, browser;

before(async () => {
  ({ tool, url, origin, token } = await harness.startWeb(['--simulate']));
  browser = await harness.launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  await harness.stopTool(tool);
});

test('the page takes the token out of its address and still commands after a reload', async () => {
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitForFunction(() => document.querySelectorAll('#can-table-0 tbody tr').length >= 1, WAIT);
  assert.equal(page.url(), `${origin}/`);
  const history = await page.evaluate(() => location.href);
  assert.ok(!history.includes('token'), history);
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll('#can-table-0 tbody tr').length >= 1, WAIT);
  await page.select('#mode-0', '1');
  await page.waitForFunction(() => [...document.querySelectorAll('#events li')].some(li => li.textContent.includes('can0') && li.textContent.includes('OBD-II')), WAIT);
  await page.close();
});

test('the cookie a listener on another port gets lets it read, never command', async () => {
  const seen = [];
  const other = http.createServer((req, res) => {
    seen.push(req.headers.cookie || '');
    res.setHeader('Content-Type', 'text/html');
    res.end('<!doctype html><title>another listener</title>');
  });
  await new Promise(r => other.listen(0, '127.0.0.1', r));
  try {
    const page = await browser.newPage();
    await page.goto(url);
    await page.waitForFunction(() => document.querySelectorAll('#can-table-0 tbody tr').length >= 1, WAIT);
    await page.goto(`http://127.0.0.1:${other.address().port}/`);
    await page.close();
  } finally {
    other.close();
  }
  const cookie = seen.find(c => c.includes('mivo_'));
  assert.ok(cookie, `the browser sent ${JSON.stringify(seen)}`);
  const value = cookie.split('=')[1];
  assert.notEqual(value, token);
  const command = headers => fetch(`${origin}/api/mode`, { method: 'POST', body: '{"port":0,"mode":0}',
    headers: { 'Content-Type': 'application/json', ...headers } });
  for (const [what, headers] of [['as the token', { 'X-Mivo-Token': value }], ['as the cookie', { Cookie: cookie }],
    ['both', { Cookie: cookie, 'X-Mivo-Token': value }]]) {
    assert.equal((await command(headers)).status, 401, what);
  }
  // It reads, and the page it gets holds no token to command with.
  const info = await fetch(`${origin}/api/info`, { headers: { Cookie: cookie } });
  assert.equal(info.status, 200);
  // A page opened with the cookie alone says that it cannot command.
  const page = await browser.newPage();
  await page.goto(`${origin}/`);
  await page.waitForFunction(() => [...document.querySelectorAll('#events li.error')].some(li => li.textContent.includes('this page has no token')), WAIT);
  await page.close();
  const html = await fetch(`${origin}/`, { headers: { Cookie: cookie } });
  assert.equal(html.status, 200);
  assert.equal(html.headers.get('set-cookie'), null);
  assert.ok(!(await html.text()).includes(token));
});

test('a paused log\'s "until" must be a time', async () => {
  const candump = until => fetch(`${origin}/api/candump?port=0&until=${until}`, { headers: { 'X-Mivo-Token': token } });
  for (const bad of ['nan', 'inf', '-inf', '1e300', '-1', '12abc', '']) {
    const res = await candump(encodeURIComponent(bad));
    assert.equal(res.status, 400, bad);
    assert.match((await res.json()).error, /not a time/, bad);
  }
  assert.equal((await candump(String(Date.now() / 1000))).status, 200);
});

// Starts `mivo web` with `args` and `env` until it prints its address; its output lines.
async function firstLines(args, env) {
  const { child, match } = await harness.startUntil(harness.MIVO, ['web', '--simulate', '--listen', '127.0.0.1:0', ...args],
    /console at .*\n/, env);
  const line = match[0].trim();
  await harness.stopTool(child);
  return { line, stderr: child.stderrText() };
}

test('the token comes from a file, the environment or --token (warned), and a weak one is refused', async () => {
  const { token: chosen, file } = harness.makeToken();
  for (const [what, args, env, warned] of [
    ['file', ['--token-file', file], {}, false],
    ['environment', [], { MIVO_WEB_TOKEN: chosen }, false],
    ['flag', ['--token', chosen], {}, true],
  ]) {
    const { line, stderr } = await firstLines(args, env);
    // Not on a terminal: the line names where the token is and does not show it.
    assert.ok(!line.includes(chosen), `${what}: ${line}`);
    assert.match(line, what === 'environment' ? /the token of \$MIVO_WEB_TOKEN/ : what === 'file' ? /the token of \/.*token\)/ : /the token of --token/, what);
    assert.equal(/--token shows the token to every user/.test(stderr), warned, `${what}: ${stderr}`);
  }
  const weak = [['short', 'abc123'], ['15 characters', 'a'.repeat(15)], ['markup', `${'a'.repeat(16)}"><script>`], ['space', `${'a'.repeat(16)} b`]];
  for (const [what, value] of weak) {
    const r = spawnSync(harness.MIVO, ['web', '--simulate', '--listen', '127.0.0.1:0', '--token', value], { encoding: 'utf8', timeout: 60000 });
    assert.equal(r.status, 2, `${what}: ${r.stderr}`);
    assert.match(r.stderr, /must be 16 or more letters, digits, '_' or '-'/, what);
  }
  const r = spawnSync(harness.MIVO, ['web', '--simulate', '--token-file', path.join(os.tmpdir(), 'no-such-mivo-token')], { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 2, r.stderr);
  assert.match(r.stderr, /cannot read the token file/);
});

test('a made-up token is shown with the address only on a terminal, else kept in a file only the user reads', async () => {
  const { child: quiet, match } = await harness.startUntil(harness.MIVO, ['web', '--simulate', '--listen', '127.0.0.1:0'],
    /console at (http:\/\/\S+\/) .*token in (\S+),/, { MIVO_WEB_TOKEN: '' });
  const file = match[2];
  try {
    assert.equal(fs.statSync(file).mode & 0o777, 0o600);
    const made = fs.readFileSync(file, 'utf8').trim();
    assert.match(made, /^[0-9a-f]{32}$/);
    assert.ok(!match[0].includes(made));
    const res = await fetch(`${match[1]}api/info`, { headers: { 'X-Mivo-Token': made } });
    assert.equal(res.status, 200);
  } finally {
    await harness.stopTool(quiet);
  }
  // The file lasts as long as the console.
  assert.equal(fs.existsSync(file), false, `${file} left behind`);

  // Through a terminal (script gives the tool one): the address carries the token.
  const child = spawn('script', ['-qec', `${harness.MIVO} web --simulate --listen 127.0.0.1:0`, '/dev/null'],
    { stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, MIVO_WEB_TOKEN: '' } });
  let out = '';
  const printed = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`nothing printed: ${out}`)), 60000);
    child.stdout.on('data', d => {
      out += d;
      const m = out.match(/console at (http:\/\/\S+\/\?token=([0-9a-f]{32}))/);
      if (m) { clearTimeout(timer); resolve(m); }
    });
  });
  const res = await fetch(printed[1].replace(/\?token=.*/, 'api/info'), { headers: { 'X-Mivo-Token': printed[2] } });
  assert.equal(res.status, 200);
  child.stdin.write('\x03');  // Ctrl-C on the terminal
  await new Promise(r => child.once('exit', r));
});
