// The console over HTTPS: a certificate authority made here with openssl and trusted in the
// certificate store of a headless chromium's user; the page and its event stream work through
// it, while plain HTTP to the port, and a console whose certificate that authority did not sign,
// fail. The command lines that would serve the token in the clear are refused.
'use strict';

const assert = require('node:assert/strict');
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const os = require('node:os');
const path = require('node:path');
const { test, before, after } = require('node:test');
const harness = require('./harness');

const { WAIT } = harness;

let dir, home, console1, other, browser;

const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });

// An authority NAME.ca.pem and a server certificate NAME.pem (key NAME.key) it signed for
// localhost and 127.0.0.1.
function authority(name) {
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', `/CN=${name} test authority`,
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign',
    '-keyout', `${name}.ca.key`, '-out', `${name}.ca.pem`);
  openssl('req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=localhost', '-keyout', `${name}.key`, '-out', `${name}.csr`);
  fs.writeFileSync(path.join(dir, `${name}.ext`), 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n');
  openssl('x509', '-req', '-in', `${name}.csr`, '-CA', `${name}.ca.pem`, '-CAkey', `${name}.ca.key`, '-CAcreateserial',
    '-days', '2', '-extfile', `${name}.ext`, '-out', `${name}.pem`);
  return { cert: path.join(dir, `${name}.pem`), key: path.join(dir, `${name}.key`), ca: path.join(dir, `${name}.ca.pem`) };
}

let ours, theirs;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mivo-web-tls-'));
  ours = authority('ours');
  theirs = authority('theirs');
  // Chromium on Linux trusts what its user's NSS store holds.
  home = path.join(dir, 'home');
  const store = `sql:${path.join(home, '.pki', 'nssdb')}`;
  fs.mkdirSync(path.join(home, '.pki', 'nssdb'), { recursive: true });
  execFileSync('certutil', ['-d', store, '-N', '--empty-password']);
  execFileSync('certutil', ['-d', store, '-A', '-t', 'C,,', '-n', 'mivo test authority', '-i', ours.ca]);
  console1 = await harness.startWeb(['--simulate', '--tls-cert', ours.cert, '--tls-key', ours.key]);
  other = await harness.startWeb(['--simulate', '--tls-cert', theirs.cert, '--tls-key', theirs.key]);
  browser = await harness.launchBrowser({ home });
});

after(() => harness.finish({ browser, tools: [console1 && console1.tool, other && other.tool], dir }));

test('over HTTPS the page loads and its event stream fills the tables; the cookie is Secure, HSTS is sent', async () => {
  assert.match(console1.url, /^https:\/\/127\.0\.0\.1:\d+\/\?token=/);
  const page = await browser.newPage();
  const response = await page.goto(console1.url);
  assert.equal(response.status(), 200);
  assert.equal(response.headers()['strict-transport-security'], 'max-age=31536000');
  await page.waitForFunction(() => document.querySelectorAll('#can-table-0 tbody tr').length >= 4, WAIT);
  // A command from the page goes through as well.
  await page.select('#mode-0', '1');
  await page.waitForFunction(() => [...document.querySelectorAll('#events li')].some(li => li.textContent.includes('can0') && li.textContent.includes('OBD-II')), WAIT);
  const cookies = await page.cookies();
  assert.equal(cookies.length, 1);
  assert.ok(cookies[0].secure && cookies[0].httpOnly, JSON.stringify(cookies[0]));
  await page.close();
});

test('plain HTTP to the TLS port and a certificate of another authority fail', async () => {
  const u = new URL(console1.origin);
  const plain = await new Promise(resolve => {
    http.get({ host: u.hostname, port: u.port, path: '/api/info', timeout: 10000 },
      res => { res.resume(); resolve(`answered ${res.statusCode}`); })
      .on('error', e => resolve(e.code || e.message)).on('timeout', function () { this.destroy(new Error('timeout')); });
  });
  assert.ok(!plain.startsWith('answered'), plain);

  // A client that trusts our authority refuses the other console, in node and in chromium.
  const o = new URL(other.origin);
  const refused = await new Promise(resolve => {
    https.get({ host: o.hostname, port: o.port, path: '/api/info', ca: fs.readFileSync(ours.ca),
      headers: { 'X-Mivo-Token': other.token } }, res => { res.resume(); resolve(`answered ${res.statusCode}`); })
      .on('error', e => resolve(e.code));
  });
  assert.match(refused, /UNABLE_TO_VERIFY|SELF_SIGNED|CERT/);
  const page = await browser.newPage();
  await assert.rejects(page.goto(other.url), /ERR_CERT_AUTHORITY_INVALID/);
  await page.close();
  // The console itself is fine for a client that trusts its own authority.
  const status = await new Promise((resolve, reject) => {
    https.get({ host: o.hostname, port: o.port, path: '/api/info', ca: fs.readFileSync(theirs.ca),
      headers: { 'X-Mivo-Token': other.token } }, res => { res.resume(); resolve(res.statusCode); }).on('error', reject);
  });
  assert.equal(status, 200);
});

test('command lines that would serve the token in the clear, or cannot serve HTTPS, are refused', () => {
  const run = args => spawnSync(harness.MIVO, ['web', '--simulate', ...args], { encoding: 'utf8', timeout: 60000 });
  const cases = [
    [['--listen', '0.0.0.0:0'], 2, /listening on 0\.0\.0\.0:0 without TLS would send the console's token in the clear: give --tls-cert and --tls-key, or --insecure-http/],
    [['--listen', '192.0.2.1:8080'], 2, /without TLS/],
    [['--tls-cert', ours.cert], 2, /--tls-cert and --tls-key go together/],
    [['--tls-cert', path.join(dir, 'missing.pem'), '--tls-key', ours.key], 1, /cannot read .*missing\.pem: No such file/],
    [['--tls-cert', ours.cert, '--tls-key', theirs.key], 1, /does not belong to the certificate/],
    [['--tls-cert', path.join(dir, 'ours.ext'), '--tls-key', ours.key], 1, /not a PEM certificate/],
  ];
  for (const [args, status, why] of cases) {
    const r = run(args);
    assert.equal(r.status, status, `${args.join(' ')}: ${r.stderr}`);
    assert.match(r.stderr, why, args.join(' '));
  }
  // Told to, it goes on with a warning (here it ends at the missing box, before it listens).
  const r = spawnSync(harness.MIVO, ['web', '--port', path.join(dir, 'no-box'), '--baud', '921600',
    '--listen', '0.0.0.0:0', '--insecure-http'], { encoding: 'utf8', timeout: 60000 });
  assert.equal(r.status, 1, r.stderr);
  assert.match(r.stderr, /warning: plain HTTP on 0\.0\.0\.0:0: the token travels in the clear/);
});
