// The canvas charts: a line chart and a bar chart of percentages, drawn in
// CSS pixels and sharp on high-density screens.
"use strict";

const FONT = "10px Segoe UI";

// The margins, in CSS pixels, between a line chart's canvas and its plot:
// the value labels on the left, the legend above, the time note below.
const PLOT = { left: 45, right: 18, top: 22, bottom: 30 };
const plotWidth = canvasWidth => canvasWidth - PLOT.left - PLOT.right;

// The values the style sheet keeps as custom properties (the page's own
// colours, the list's row height), as its root element has them.
const rootStyle = getComputedStyle(document.documentElement);
const styleValue = name => rootStyle.getPropertyValue("--" + name).trim();

function setupCanvas(id) {
  const canvas = $(id);
  const w = canvas.clientWidth || 700;
  const h = canvas.clientHeight || 300;
  const r = window.devicePixelRatio || 1;
  canvas.width = w * r;
  canvas.height = h * r;
  const ctx = canvas.getContext("2d");
  ctx.setTransform(r, 0, 0, r, 0, 0);
  return { ctx, w, h };
}

// The rows of one series worth drawing at a plot width. When the series has
// many more points than the plot has pixel columns, each column keeps its
// first, lowest, highest and last point only (and a missing value, which
// breaks the line): the stroke covers the same pixels as the full polyline
// while the drawing stays proportional to the plot width. Worked out once per
// series and width, however often the charts are drawn.
const picksCache = new WeakMap();
function picksFor(values, pw, view) {
  let byWidth = picksCache.get(values);
  if (!byWidth) {
    byWidth = new Map();
    picksCache.set(values, byWidth);
  }
  let picks = byWidth.get(pw);
  if (!picks) {
    picks = columnPicks(values, pw, view);
    byWidth.set(pw, picks);
  }
  return picks;
}

// The rows of a series in an M4 view (the server's answer to a view request)
// lie at their positions in the whole span of `view.rows` rows; the columns
// are worked out from those positions, so the picks among the kept rows are
// the picks among all rows, and the drawing is the same.
function rowPosition(view) {
  if (!view) return i => i;
  const start = view.start || 0;
  return i => view.index[i] - start;
}

function columnPicks(values, pw, view) {
  const n = values.length;
  const rows = view ? view.rows : n;
  const at = rowPosition(view);
  const columns = Math.max(1, Math.ceil(pw));
  if (rows <= columns * 4) return Uint32Array.from({ length: n }, (_, i) => i);
  const step = pw / Math.max(1, rows - 1);
  const picks = [];
  let i = 0;
  while (i < n) {
    const column = Math.floor(step * at(i));
    let first = -1, last = -1, lo = -1, hi = -1, gap = false;
    let j = i;
    for (; j < n && Math.floor(step * at(j)) === column; j++) {
      const v = values[j];
      if (!Number.isFinite(v)) { gap = true; break; }
      if (first < 0) first = j;
      last = j;
      if (lo < 0 || v < values[lo]) lo = j;
      if (hi < 0 || v > values[hi]) hi = j;
    }
    if (first >= 0) {
      let previous = -1;
      for (const k of [first, Math.min(lo, hi), Math.max(lo, hi), last]) {
        if (k !== previous) picks.push(k);
        previous = k;
      }
    }
    if (gap) { picks.push(j); j++; }
    i = j;
  }
  return Uint32Array.from(picks);
}

// Traces one series through its picked rows as a polyline; a missing value
// breaks the line.
function traceSeries(ctx, values, scale, picks, xOf, yOf) {
  let drawing = false;
  for (const i of picks) {
    // A NaN arrives as null, which a product would turn into 0.
    const v = typeof values[i] === "number" ? values[i] * scale : NaN;
    if (!Number.isFinite(v)) { drawing = false; continue; }
    const x = xOf(i);
    const y = yOf(v);
    if (drawing) ctx.lineTo(x, y);
    else { ctx.moveTo(x, y); drawing = true; }
  }
}

function drawLine(id, sets, opt) {
  const o = opt || {};
  const { ctx, w, h } = setupCanvas(id);
  const pw = plotWidth(w);
  const ph = h - PLOT.top - PLOT.bottom;
  // Every column's lowest and highest point is picked, so the picks hold the
  // extremes of the whole series.
  let lo = Infinity, hi = -Infinity;
  for (const s of sets) {
    const scale = s.scale === undefined ? 1 : s.scale;
    for (const i of picksFor(s.values, pw, o.view)) {
      const v = typeof s.values[i] === "number" ? s.values[i] * scale : NaN;
      if (!Number.isFinite(v)) continue;
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
  }
  if (lo > hi) { lo = 0; hi = 1; }
  const min = o.min !== undefined ? o.min : lo;
  const max = o.max !== undefined ? o.max : hi;

  ctx.clearRect(0, 0, w, h);
  ctx.font = FONT;
  ctx.lineWidth = 1;
  for (let i = 0; i <= 4; i++) {
    const y = PLOT.top + ph * i / 4;
    ctx.strokeStyle = styleValue("line");
    ctx.beginPath();
    ctx.moveTo(PLOT.left, y);
    ctx.lineTo(w - PLOT.right, y);
    ctx.stroke();
    ctx.fillStyle = styleValue("muted");
    ctx.fillText((max - (max - min) * i / 4).toFixed(0), 5, y + 3);
  }
  const at = rowPosition(o.view);
  if (o.shade && o.shade.length) {
    // Behind the lines: the rows each alarm episode covers.
    const n = o.view ? o.view.rows : (sets[0] ? sets[0].values.length : 0);
    const step = pw / Math.max(1, n - 1);
    for (const [first, last, severity] of o.shade) {
      ctx.fillStyle = severity === "CRITICAL" ? palette.RED + "26" : palette.AMBER + "33";
      const x0 = PLOT.left + step * at(first);
      ctx.fillRect(x0, PLOT.top, Math.max(2, PLOT.left + step * at(last) - x0), ph);
    }
  }
  for (const v of o.lines || []) {
    const y = PLOT.top + ph * (1 - (v - min) / (max - min));
    ctx.strokeStyle = v >= bandPercent("CRITICAL") ? palette.RED : palette.AMBER;
    ctx.lineWidth = 1;
    ctx.setLineDash([5, 4]);
    ctx.beginPath();
    ctx.moveTo(PLOT.left, y);
    ctx.lineTo(w - PLOT.right, y);
    ctx.stroke();
    ctx.setLineDash([]);
  }
  const span = Math.max(max - min, 1e-9);
  sets.forEach((s, j) => {
    const n = o.view ? o.view.rows : s.values.length;
    const step = pw / Math.max(1, n - 1);
    ctx.strokeStyle = s.color;
    ctx.lineWidth = j === 0 ? 2.3 : 1.3;
    ctx.lineJoin = "round";
    ctx.beginPath();
    const scale = s.scale === undefined ? 1 : s.scale;
    traceSeries(ctx, s.values, scale, picksFor(s.values, pw, o.view), i => PLOT.left + step * at(i), v => PLOT.top + ph * (1 - (v - min) / span));
    ctx.stroke();
    ctx.fillStyle = s.color;
    ctx.fillRect(PLOT.left + 110 * j, 8, 12, 3);
    ctx.fillStyle = "#435466";
    ctx.fillText(s.name, 61 + 110 * j, 12);
  });
  ctx.fillStyle = styleValue("muted");
  ctx.fillText("time →", w - 55, h - 7);
}

function drawBars(id, names, values) {
  const { ctx, w, h } = setupCanvas(id);
  const left = Math.min(210, 0.42 * w);
  const ph = (h - 35) / names.length;
  const tw = w - left - 25;
  ctx.clearRect(0, 0, w, h);
  ctx.font = FONT;
  names.forEach((name, i) => {
    const y = 12 + i * ph;
    const v = values[i];
    const bw = tw * v / 100;
    ctx.fillStyle = "#435466";
    ctx.fillText(String(name), 5, y + 0.55 * ph);
    ctx.fillStyle = "#e8eef3";
    ctx.fillRect(left, y, tw, 0.45 * ph);
    ctx.fillStyle = v >= bandPercent("CRITICAL") ? palette.RED : v >= bandPercent("ALERT") ? palette.AMBER : palette.CYAN;
    ctx.fillRect(left, y, bw, 0.45 * ph);
    ctx.fillStyle = "#435466";
    ctx.fillText(v.toFixed(0) + "%", Math.min(w - 28, left + bw + 4), y + 0.38 * ph);
  });
}
