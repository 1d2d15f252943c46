#!/usr/bin/env node
// The web console at line rate: the server's CPU and memory with one event stream (the
// baseline) and with 16, then the page's renderer in headless Chromium, in its CAN view and in
// its Trace view. Prints the figures side by side; it asserts nothing.
//
// Usage: node bench/web_console_cpu.js MIVO MIVO_SIMBOX [SECONDS]
// (puppeteer-core comes from tests/web: run `npm ci` there first.)
//
// A mivo-simbox sends a round of vehicle frames every millisecond, more than the serial line
// carries, so the line runs full. The server's share is its CPU time over the run; the page's
// is the renderer's main-thread task time (the browser's own Performance metrics) and the CPU
// time of the renderer processes, both per second of the run.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const { execFileSync } = require('node:child_process');
const path = require('node:path');

const [, , mivo, simbox, secondsArg] = process.argv;
if (!mivo || !simbox) {
  console.error('usage: node bench/web_console_cpu.js MIVO MIVO_SIMBOX [SECONDS]');
  process.exit(2);
}
process.env.MIVO = path.resolve(mivo);
process.env.MIVO_SIMBOX = path.resolve(simbox);
const harness = require(path.join(__dirname, '..', 'tests', 'web', 'harness.js'));
const SECONDS = Number(secondsArg || 20);
const CLOCK = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / CLOCK;  // utime + stime
}

function rssKiB(pid) {
  return Number(fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/)[1]);
}

// The processes below `pid` whose command line holds `marker`.
function descendants(pid, marker) {
  const found = [];
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      let parent = Number(stat.split(') ')[1].split(' ')[1]);
      const cmdline = fs.readFileSync(`/proc/${entry}/cmdline`, 'utf8');
      for (let depth = 0; depth < 4 && parent > 1; depth++) {
        if (parent === pid) {
          if (cmdline.includes(marker)) found.push(Number(entry));
          break;
        }
        parent = Number(fs.readFileSync(`/proc/${parent}/stat`, 'utf8').split(') ')[1].split(' ')[1]);
      }
    } catch {
      // gone meanwhile
    }
  }
  return found;
}

const sleep = ms => new Promise(r => setTimeout(r, ms));

// An event stream read as a script would; its updates, bytes and the newest frame count.
function openStream(origin, token) {
  const s = { updates: 0, bytes: 0, frames: 0, buffer: '' };
  s.request = http.get(`${origin}/api/events`, { headers: { 'X-Mivo-Token': token } }, res => {
    res.setEncoding('utf8');
    res.on('data', chunk => {
      s.bytes += chunk.length;
      s.buffer += chunk;
      let end;
      while ((end = s.buffer.indexOf('\n\n')) >= 0) {
        const event = s.buffer.slice(0, end);
        s.buffer = s.buffer.slice(end + 2);
        if (!event.startsWith('data: ')) continue;
        s.updates++;
        const m = event.match(/"frames":(\d+)/);
        if (m) s.frames = Number(m[1]);
      }
    });
  });
  s.request.on('error', () => {});
  return s;
}

// The server with `count` streams open for SECONDS after two seconds to settle.
async function measureServer(tool, origin, token, count) {
  const streams = Array.from({ length: count }, () => openStream(origin, token));
  await sleep(2000);
  const cpu0 = cpuSeconds(tool.pid), t0 = Date.now();
  const before = streams.map(s => ({ updates: s.updates, frames: s.frames }));
  let rssMax = 0;
  const rssStart = rssKiB(tool.pid);
  while (Date.now() - t0 < SECONDS * 1000) {
    await sleep(500);
    rssMax = Math.max(rssMax, rssKiB(tool.pid));
  }
  const took = (Date.now() - t0) / 1000;
  const cpu = cpuSeconds(tool.pid) - cpu0;
  const updates = streams.map((s, i) => (s.updates - before[i].updates) / took);
  const frames = (streams[0].frames - before[0].frames) / took;
  for (const s of streams) s.request.destroy();
  await sleep(500);
  return {
    what: `server, ${count} stream${count === 1 ? '' : 's'}`,
    cpu: 100 * cpu / took, frames, updates: Math.min(...updates), rss: `${rssStart} → ${rssMax} KiB`,
  };
}

// The page in one view for SECONDS after three seconds to settle.
async function measurePage(browser, page, tool, view) {
  await page.click(`.tab[data-view="${view}"]`);
  await sleep(3000);
  const cdp = await page.target().createCDPSession();
  await cdp.send('Performance.enable');
  const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics
    .map(m => [m.name, m.value]));
  const renderers = descendants(browser.process().pid, '--type=renderer');
  const rendererCpu = () => renderers.reduce((sum, pid) => {
    try { return sum + cpuSeconds(pid); } catch { return sum; }
  }, 0);
  const m0 = await metric(), r0 = rendererCpu(), s0 = cpuSeconds(tool.pid), t0 = Date.now();
  await sleep(SECONDS * 1000);
  const m1 = await metric(), r1 = rendererCpu(), s1 = cpuSeconds(tool.pid);
  const took = (Date.now() - t0) / 1000;
  const frames = await page.evaluate(() => document.getElementById('counters').textContent);
  return {
    what: `page, ${view} view`,
    task: 100 * (m1.TaskDuration - m0.TaskDuration) / took,
    script: 100 * (m1.ScriptDuration - m0.ScriptDuration) / took,
    layout: 100 * (m1.LayoutDuration + m1.RecalcStyleDuration - m0.LayoutDuration - m0.RecalcStyleDuration) / took,
    renderer: 100 * (r1 - r0) / took,
    server: 100 * (s1 - s0) / took,
    counters: frames,
  };
}

async function main() {
  const { box, path: pts } = await harness.startSimbox(['--can-period', '1']);
  let tool, browser;
  try {
    const web = await harness.startWeb(['--port', pts]);
    tool = web.tool;
    const rows = [];
    rows.push(await measureServer(tool, web.origin, web.token, 1));
    rows.push(await measureServer(tool, web.origin, web.token, 16));
    for (const r of rows) {
      console.log(`${r.what.padEnd(20)} CPU ${r.cpu.toFixed(1).padStart(5)} %  ` +
        `${Math.round(r.frames)} frames/s  ${r.updates.toFixed(1)} updates/s (slowest stream)  RSS ${r.rss}`);
    }
    browser = await harness.launchBrowser();
    const page = await browser.newPage();
    await page.goto(web.url);
    for (const view of ['can', 'trace']) {
      const r = await measurePage(browser, page, tool, view);
      console.log(`${r.what.padEnd(20)} renderer main thread ${r.task.toFixed(1)} % of a core ` +
        `(script ${r.script.toFixed(1)} %, style and layout ${r.layout.toFixed(1)} %), ` +
        `renderer processes ${r.renderer.toFixed(1)} %, server ${r.server.toFixed(1)} % (${r.counters})`);
    }
  } finally {
    if (browser) await browser.close();
    await harness.stop(tool);
    await harness.stop(box, 'SIGTERM');
  }
}

main().catch(e => {
  console.error(e);
  process.exit(1);
});
