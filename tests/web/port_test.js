// The web console on a real port: a stand-alone simulated box sending raw CAN as fast as the
// line carries it, reached through a link that stands for the box's device name. The console
// must keep its stream to the browser bounded, tell when the box goes away, and take it up
// again when a box is back under that name.
'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { test, before, after } = require('node:test');
const harness = require('./harness');

const { WAIT } = harness;

let box, tool, url, token, browser, page, dir, link;

// A frame round every millisecond is more than a 921600-baud line holds.
const startBox = () => harness.startSimbox(['--can-period', '1']);

function pointLink(target) {
  const next = `${link}.next`;
  fs.symlinkSync(target, next);
  fs.renameSync(next, link);
}

// The console's event stream as a plain client sees it: the updates that arrive in `ms`.
function collectUpdates(ms) {
  return new Promise((resolve, reject) => {
    const u = new URL(url);
    const updates = [];
    let buffer = '';
    const req = http.get({ host: u.hostname, port: u.port, path: '/api/events',
      headers: { 'X-Mivo-Token': token } }, res => {
      res.setEncoding('utf8');
      res.on('data', d => {
        buffer += d;
        let end;
        while ((end = buffer.indexOf('\n\n')) >= 0) {
          const event = buffer.slice(0, end);
          buffer = buffer.slice(end + 2);
          if (event.startsWith('data: ')) updates.push(JSON.parse(event.slice(6)));
        }
      });
    });
    req.on('error', reject);
    setTimeout(() => { req.destroy(); resolve(updates); }, ms);
  });
}

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'mivo-web-port-'));
  link = path.join(dir, 'box');
  let p;
  ({ box, path: p } = await startBox());
  pointLink(p);
  ({ tool, url, token } = await harness.startWeb(['--port', link, '--baud', '921600']));
  browser = await harness.launchBrowser();
  page = await browser.newPage();
  await page.goto(url);
});

after(() => harness.finish({ browser, tools: [tool], boxes: [box], dir }));

test('at line rate the stream sends at most ten updates a second, each identifier once', async () => {
  await page.waitForFunction(() => document.querySelectorAll('#can-table-0 tbody tr').length === 4 &&
    document.querySelectorAll('#can-table-1 tbody tr').length === 0, WAIT);
  const seconds = 3;
  const updates = await collectUpdates(seconds * 1000);
  assert.ok(updates.length >= 2, `${updates.length} updates`);
  // The first is the whole state; at most one more every 100 ms.
  assert.ok(updates.length <= seconds * 10 + 1, `${updates.length} updates in ${seconds} s`);
  const frames = updates[updates.length - 1].counters.frames - updates[0].counters.frames;
  // A plain build keeps up with the line (over 4000 frames a second); a sanitizer build on a
  // loaded machine may not, but even then each update must stand for many frames, or the
  // limit of ten a second would show nothing.
  const least = process.env.MIVO_SANITIZED ? 100 * seconds : 1000 * (seconds - 1);
  assert.ok(frames > least, `only ${frames} frames went through`);
  for (const u of updates) {
    const keys = u.can.map(r => `${r.port}:${r.extended}:${r.id}`);
    assert.equal(new Set(keys).size, keys.length);
    assert.ok(u.can.length <= 4);
  }
  assert.equal(await page.$$eval('#can-table-0 tbody tr', rows => rows.length), 4);
});

test('at line rate the log fills: the page and the download say what was left out', async () => {
  // Full, and frames already left out (the moment it fills, none is).
  await page.waitForFunction(() => document.getElementById('log-info').classList.contains('full') &&
    /; [1-9]\d* earlier frames are left out\.$/.test(document.getElementById('log-info').textContent), WAIT);
  assert.match(await page.$eval('#log-info', e => e.textContent),
    /^The logs hold the newest 20000 of at most 20000 frames of both ports since .*; \d+ earlier frames are left out\.$/);
  const res = await fetch(`${new URL(url).origin}/api/candump?port=0`, { headers: { 'X-Mivo-Token': token } });
  const lines = (await res.text()).trim().split('\n');
  assert.equal(Number(res.headers.get('x-mivo-log-frames')), lines.length);
  assert.ok(Number(res.headers.get('x-mivo-log-left-out')) > 0);
  assert.match(res.headers.get('x-mivo-log-holds'), /earlier frames of can0 are left out \(the console keeps the newest 20000 frames of both ports; start it with --log FILE to keep all\)$/);
});

test('the page tells when the box went away and when it is back', async () => {
  await page.waitForFunction(() => document.getElementById('box-status').textContent === 'connected', WAIT);
  await harness.stop(box, 'SIGTERM');
  await page.waitForFunction(() => document.getElementById('box-status').textContent.startsWith('the box went away'), WAIT);
  assert.equal(await page.$eval('#box-status', e => e.className), 'status bad');
  await harness.shot(page, 'box-gone');

  let p;
  ({ box, path: p } = await startBox());
  pointLink(p);
  await page.waitForFunction(() => document.getElementById('box-status').textContent.startsWith('the box is back'), WAIT);
  assert.match(await page.$eval('#box-status', e => e.textContent),
    /^the box is back \(.*\): the same box \(SKU MIVO-SIM, firmware 1\.4\.2 \(year 26, week 51\)\), its modes set again$/);
  // Traffic flows again: the port is in raw CAN mode once more and the counts go on.
  // (The row may be missing for a moment: the stream starts again with the whole state.)
  const before = await (await page.waitForFunction(() => {
    const n = Number(document.querySelector('#can-table-0 tr[data-id="123"] td:nth-child(4)')?.textContent);
    return n > 0 && n;
  }, WAIT)).jsonValue();
  await page.waitForFunction(n => Number(document.querySelector('#can-table-0 tr[data-id="123"] td:nth-child(4)')?.textContent) > n + 100, WAIT, before);
});

test('another box at the same path keeps its own modes, and the page says so', async () => {
  await harness.stop(box, 'SIGTERM');
  await page.waitForFunction(() => document.getElementById('box-status').textContent.startsWith('the box went away'), WAIT);
  let p;
  ({ box, path: p } = await harness.startSimbox(['--can-period', '1', '--fw-revision', '9']));
  pointLink(p);
  await page.waitForFunction(() => document.getElementById('box-status').textContent.startsWith('another box'), WAIT);
  assert.match(await page.$eval('#box-status', e => e.textContent),
    /^another box is at .*box \(SKU MIVO-SIM, firmware 1\.9\.2 \(year 26, week 51\); it was SKU MIVO-SIM, firmware 1\.4\.2 \(year 26, week 51\)\): its modes are left as they are$/);
  // The console had set can1 to J1939; this box runs raw CAN on both, and the page shows it.
  await page.waitForFunction(() => document.getElementById('mode-1').value === '0', WAIT);
  // The box's CAN error report, decoded into words in the Events list.
  box.kill('SIGUSR1');
  await page.waitForFunction(() => [...document.querySelectorAll('#events li.can_error')].some(li =>
    /  can0: the box reports error warning, \d+ transmit and \d+ receive errors \(last error code \d\)$/.test(li.textContent)), WAIT);
});

test('an address it cannot have ends the tool with one line saying why', () => {
  const taken = new URL(url).host;
  // A bad address is a bad command line (2); one that is taken fails as the tool runs (1).
  for (const [listen, status, why] of [['127.0.0.1', 2, /--listen wants HOST:PORT/], ['nonsense', 2, /--listen wants HOST:PORT/],
    ['127.0.0.1:http', 2, /not a port number/], [taken, 1, /cannot listen on 127\.0\.0\.1:\d+: Address already in use/],
    ['127.0.0.256:8080', 1, /cannot listen on 127\.0\.0\.256:8080: \S/]]) {
    const r = spawnSync(harness.MIVO, ['web', '--simulate', '--listen', listen], { encoding: 'utf8', timeout: 60000 });
    assert.equal(r.status, status, `${listen}: ${r.stderr}`);
    const errors = r.stderr.split('\n').filter(l => l && !l.startsWith('mivo: trying'));
    assert.equal(errors.length, 1, r.stderr);
    assert.match(errors[0], why);
  }
});
