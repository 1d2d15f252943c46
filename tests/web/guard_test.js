// The console under a flood from the network: connections that never finish a request, idle
// kept-alive ones, oversized and endless bodies, and more viewers than before. Real sockets
// against `mivo web --simulate`; the flood comes from another loopback address (127.0.0.2) than
// the user's (127.0.0.1).
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const { test, before, after } = require('node:test');
const harness = require('./harness');

let tool, origin, token, host, port;

before(async () => {
  ({ tool, origin, token } = await harness.startWeb(['--simulate']));
  ({ hostname: host, port } = new URL(origin));
});

after(async () => {
  await harness.stopTool(tool);
});

const rss = () => Number(fs.readFileSync(`/proc/${tool.pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]) * 1024;

// A raw connection from `from`; resolves once connected, `closed` once the server ends it.
function connect(from, first = '') {
  return new Promise((resolve, reject) => {
    const socket = net.connect({ host, port: Number(port), localAddress: from }, () => {
      if (first) socket.write(first);
      resolve(socket);
    });
    socket.received = '';
    socket.on('data', d => { socket.received += d; });
    socket.ended = new Promise(r => socket.on('close', r));
    socket.on('error', () => {});
    socket.once('error', reject);
  });
}

// One request as a user makes it, from 127.0.0.1 on a fresh connection; the status, or the error.
function info(timeout = 3000) {
  return new Promise(resolve => {
    const req = http.get({ host, port, path: '/api/info', agent: false, timeout, headers: { 'X-Mivo-Token': token } },
      res => { res.resume(); res.on('end', () => resolve(res.statusCode)); });
    req.on('timeout', () => req.destroy(new Error('no answer in time')));
    req.on('error', e => resolve(e.message));
  });
}

test('a hundred half-open connections leave the user answered, are capped per address and time out', async () => {
  // Half say nothing, half start a request line and stop.
  const flood = [];
  for (let i = 0; i < 100; i++) flood.push(await connect('127.0.0.2', i % 2 ? 'GET /api/info HTTP/1.1\r\nHost: x' : ''));
  // An idle kept-alive connection of the user's, after one answered request.
  const kept = await connect('127.0.0.1', `GET /api/info HTTP/1.1\r\nHost: ${host}:${port}\r\nX-Mivo-Token: ${token}\r\n\r\n`);
  // The user is answered while the flood is still open (its deadline is 5 s), and again.
  for (let i = 0; i < 3; i++) assert.equal(await info(), 200);
  const open = flood.filter(s => !s.destroyed && s.readyState === 'open').length;
  assert.ok(open <= 32, `${open} connections of one address still open`);
  // Within the deadline (and a margin) the server ends every one of them, and the idle one.
  const ended = Promise.all([...flood.map(s => s.ended), kept.ended]);
  const bound = new Promise((_, reject) => setTimeout(() => reject(new Error('connections left open')), 15000));
  await Promise.race([ended, bound]);
  assert.match(kept.received, /^HTTP\/1\.1 200 /);
});

test('every body is bounded: declared too large, chunked without end, or headers without end', async () => {
  const before = rss();
  const post = (headers, body) => new Promise(resolve => {
    const req = http.request({ host, port, path: '/api/settings', method: 'POST', agent: false,
      headers: { 'Content-Type': 'application/json', 'X-Mivo-Token': token, ...headers } },
    res => { let text = ''; res.on('data', d => { text += d; }); res.on('end', () => resolve(`${res.statusCode} ${text}`)); });
    req.on('error', e => resolve(e.code || e.message));
    body(req);
  });
  // A length above 64 KiB is refused before the body is read.
  assert.match(await post({ 'Content-Length': String(300 * 1024 * 1024) }, req => req.write('{')), /^413 .*larger than 64 KiB/);
  // A chunked body is cut off once it passes the bound: 20 MB offered.
  const chunk = Buffer.alloc(64 * 1024, 0x20);
  const chunked = await post({ 'Transfer-Encoding': 'chunked' }, req => {
    let sent = 0;
    const more = () => {
      while (sent < 320) {
        sent++;
        if (!req.write(chunk)) { req.once('drain', more); return; }
      }
      req.end();
    };
    req.on('error', () => {});
    more();
  });
  assert.match(chunked, /^413 |ECONNRESET|EPIPE/);
  // Without the token, endless headers end the connection too.
  const s = await connect('127.0.0.1', 'GET / HTTP/1.1\r\n');
  const filler = `X-Filler: ${'a'.repeat(4000)}\r\n`;
  for (let i = 0; i < 200 && !s.destroyed; i++) {
    s.write(filler);
    await new Promise(r => setImmediate(r));
  }
  await Promise.race([s.ended, new Promise((_, reject) => setTimeout(() => reject(new Error('headers read without end')), 10000))]);
  assert.ok(rss() - before < 8 * 1024 * 1024, `resident memory grew by ${rss() - before} bytes`);
  assert.equal(await info(), 200);
});

// An event stream as a script reads it: resolves with the request once the first update came.
function openStream() {
  return new Promise((resolve, reject) => {
    const req = http.get({ host, port, path: '/api/events', agent: false, headers: { 'X-Mivo-Token': token } }, res => {
      if (res.statusCode !== 200) reject(new Error(`status ${res.statusCode}`));
      res.on('data', d => { if (String(d).includes('data: ')) resolve(req); });
    });
    req.on('error', reject);  // after the first update, only the test's own destroy
  });
}

test('thirty-two viewers at once; the next page waits with a growing pause, says why, and comes in when one leaves', async () => {
  const streams = [];
  const browser = await harness.launchBrowser();
  try {
    // All at once, as scripts started together would.
    streams.push(...await Promise.all(Array.from({ length: 32 }, openStream)));
    const refused = await fetch(`${origin}/api/events`, { headers: { 'X-Mivo-Token': token } });
    assert.equal(refused.status, 503);
    assert.match((await refused.json()).error, /too many open consoles/);
    const page = await browser.newPage();
    await page.goto(`${origin}/?token=${token}`);
    const waiting = n => page.waitForFunction(s => document.getElementById('box-status').textContent ===
      `no connection to the console (too many open consoles): trying again in ${s} s`, harness.WAIT, n);
    await waiting(1);
    await waiting(4);  // the third try waits longer than the first two
    streams.pop().destroy();
    await page.waitForFunction(() => document.querySelectorAll('#can-table-0 tbody tr').length === 4 &&
      document.getElementById('box-status').textContent === 'connected', harness.WAIT);
  } finally {
    for (const s of streams) s.destroy();
    await browser.close();
  }
});
