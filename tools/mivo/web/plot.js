// Line plots on a canvas: time along x (the last `span` seconds, or less while the data is
// younger), one or more series of [time, value] points, the value range following the data.
// The canvas takes the width its box gives it; ticks fall on round values and round seconds; a
// pause in a series much longer than its usual spacing is drawn as a gap.
'use strict';

// The smallest of `steps` (times `unit`) that cuts `range` into at most `most` parts.
function roundStep(range, most, steps = [1, 2, 5, 10]) {
  const raw = range / most;
  const magnitude = Math.pow(10, Math.floor(Math.log10(raw)));
  return steps.map(m => m * magnitude).find(s => s >= raw);
}

function drawPlot(canvas, series, options) {
  const ctx = canvas.getContext('2d');
  const shown = Math.round(canvas.clientWidth);
  if (shown > 0 && canvas.width !== shown) canvas.width = shown;
  const w = canvas.width, h = canvas.height;
  const left = 56, right = 8, top = 8, bottom = 20;
  ctx.clearRect(0, 0, w, h);
  ctx.font = '11px system-ui, sans-serif';

  let newest = -Infinity, first = Infinity;
  for (const s of series) {
    if (!s.points.length) continue;
    newest = Math.max(newest, s.points[s.points.length - 1][0]);
    first = Math.min(first, s.points[0][0]);
  }
  if (!isFinite(newest)) {
    ctx.fillStyle = '#6a7483';
    ctx.fillText('no data yet', left + 8, top + 16);
    return;
  }
  const span = Math.max(5, Math.min(options.span || 30, Math.ceil(newest - first)));
  const oldest = newest - span;
  let low = Infinity, high = -Infinity;
  for (const s of series) {
    for (const [t, v] of s.points) {
      if (t < oldest) continue;
      low = Math.min(low, v);
      high = Math.max(high, v);
    }
  }
  if (options.min !== undefined) low = Math.min(low, options.min);
  if (high - low < 1e-9) { high += 1; low -= 1; }
  const pad = (high - low) * 0.08;
  low -= pad; high += pad;
  const x = t => left + (t - oldest) / span * (w - left - right);
  const y = v => top + (high - v) / (high - low) * (h - top - bottom);

  // Grid and labels: about four steps of a round size.
  const step = roundStep(high - low, 4);
  ctx.strokeStyle = '#e4e7ec';
  ctx.fillStyle = '#6a7483';
  ctx.lineWidth = 1;
  ctx.textAlign = 'right';
  for (let v = Math.ceil(low / step) * step; v <= high; v += step) {
    ctx.beginPath();
    ctx.moveTo(left, y(v) + 0.5);
    ctx.lineTo(w - right, y(v) + 0.5);
    ctx.stroke();
    ctx.fillText(Number(v.toFixed(6)).toString(), left - 4, y(v) + 4);
  }
  // Time ticks at round seconds before the newest point, as many as the width holds.
  const seconds = roundStep(span, Math.max(2, Math.floor((w - left - right) / 70)), [1, 2, 5, 10]);
  ctx.textAlign = 'center';
  for (let ago = seconds; ago < span; ago += seconds) {
    ctx.fillText(`-${Number(ago.toFixed(3))} s`, x(newest - ago), h - 5);
  }
  ctx.textAlign = 'right';
  ctx.fillText('now', w - right, h - 5);

  for (const s of series) {
    const points = s.points.filter(([t]) => t >= oldest);
    // A gap: five times the series' average spacing, and at least a second.
    const gap = points.length > 1 ? Math.max(1, 5 * (points[points.length - 1][0] - points[0][0]) / (points.length - 1)) : Infinity;
    ctx.strokeStyle = s.color;
    ctx.lineWidth = 1.6;
    ctx.beginPath();
    let last = null;
    for (const [t, v] of points) {
      if (last !== null && t - last <= gap) ctx.lineTo(x(t), y(v)); else ctx.moveTo(x(t), y(v));
      last = t;
    }
    ctx.stroke();
  }
  // Legend.
  ctx.textAlign = 'left';
  let lx = left + 6;
  for (const s of series) {
    if (!s.label) continue;
    ctx.fillStyle = s.color;
    ctx.fillRect(lx, top + 4, 10, 3);
    ctx.fillText(s.label, lx + 14, top + 10);
    lx += 24 + ctx.measureText(s.label).width;
  }
}
