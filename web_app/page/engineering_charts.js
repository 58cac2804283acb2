// Charts page: the four engineering charts and a watched well's other
// channels, redrawn with the health chart when the window changes size.
"use strict";

function renderCharts(r, zoomed) {
  if (!zoomed) {
    pageState.setZoom(null);
    $("btnZoomReset").hidden = true;
  }
  const shown = pageState.zoom() || { result: r, view: pageState.view() };
  const s = shown.result.series;
  const view = shown.view;
  // Alarm episodes shade the time axes; a zoom's rows carry the full result's episodes.
  const shade = alarmSpans(Object.assign({}, shown.result, { alarms: r.alarms || shown.result.alarms }));
  drawLine("chart1", [
    { values: s.risk, scale: 100, color: palette.CYAN, name: "Risk" },
    { values: s.anomaly, scale: 100, color: styleValue("muted"), name: "Anomaly" }
  ], { min: 0, max: 100, lines: [bandPercent("ALERT"), bandPercent("CRITICAL")], view, shade });
  for (const [id, lines] of Object.entries(channelCharts))
    drawLine(id, lines.map(l => ({ values: s[l.series], scale: l.scale, color: l.color, name: l.name })), { view, shade });
  const top = r.failure_modes.slice(0, 7);
  drawBars("chart4", top.map(m => modeLabel(m.mode)), top.map(m => m.probability * 100));
  // A zoom's stored rows hold no other channels: it brings them read from the well.
  const zoom = pageState.zoom();
  const extra = zoom ? zoom.extra : pageState.extraSeries(r) && { series: pageState.extraSeries(r), view: pageState.view() };
  const names = extra ? Object.keys(extra.series) : [];
  $("extraCard").hidden = !names.length;
  if (names.length) {
    const color = k => EXTRA_COLORS[k % EXTRA_COLORS.length];
    // The well's readings come in a view of their own, so a zoom's episodes
    // are placed at those readings' instants.
    const spans = zoom ? alarmSpans({ timestamps: extra.timestamps, alarms: r.alarms || shown.result.alarms }) : shade;
    drawLine("chartExtra", names.map((name, k) => ({ values: extra.series[name], color: color(k), name })),
             { view: extra.view, shade: spans });
  }
}

const EXTRA_COLORS = [palette.CYAN, palette.TEAL, palette.AMBER, palette.RED, palette.NAVY, palette.GRAY];

let resizePending = false;
window.addEventListener("resize", () => {
  if (resizePending) return;
  resizePending = true;
  requestAnimationFrame(() => {
    resizePending = false;
    const shown = pageState.result();
    if (!shown) return;
    renderCharts(shown, true);
    const zoom = pageState.zoom();
    drawHealth(zoom ? zoom.result : shown, zoom ? zoom.view : pageState.view());
  });
});

// Where the rows of a range of what the charts show are read, up to the
// query's own parameters: the stored assessment History opened, else the
// current analysis's; a followed well's refresh is stored in none, and its
// rows are read from the session's result while it is the current one.
function rangeSource(data) {
  const viewed = pageState.viewedAssessment();
  if (viewed) return "/api/assessments/" + viewed.id + "?";
  const view = data ? data.view : pageState.view();
  if (view && view.assessment) return "/api/assessments/" + view.assessment + "?";
  if (data && data.live && view) {
    return "/api/live/wells/" + encodeURIComponent(data.live.id) + "/view?analysis=" +
      encodeURIComponent(data.result.generated_at) + "&";
  }
  return null;
}

// The current answer when it is what the charts show.
function shownAnswer() {
  const current = pageState.currentAnswer();
  return current && current.result === pageState.result() ? current : null;
}

// The instants at plot fractions a and b of what the charts show now.
function rangeAt(a, b) {
  const shown = pageState.zoom() || { result: pageState.result(), view: pageState.view() };
  const times = shown.result.timestamps;
  const view = shown.view;
  const rows = view ? view.rows : times.length;
  const start = view ? view.start || 0 : 0;
  const position = i => (view ? view.index[i] : start + i);
  const lo = start + a * (rows - 1), hi = start + b * (rows - 1);
  let first = times.length - 1, last = 0;
  for (let i = 0; i < times.length; i++) if (position(i) >= lo) { first = i; break; }
  for (let i = times.length - 1; i >= 0; i--) if (position(i) <= hi) { last = i; break; }
  if (last <= first) return null;
  return [times[first], times[last]];
}

async function zoomCharts(a, b) {
  const range = rangeAt(a, b);
  if (range) await zoomChartsTo(range[0], range[1]);
}

// Every chart zoomed to the rows from `from` to `to` (to the end when null).
async function zoomChartsTo(from, to) {
  const source = rangeSource(shownAnswer());
  if (!source) return;
  try {
    const res = await api(source + "width=" + viewWidth() + "&from=" +
      encodeURIComponent(from) + (to ? "&to=" + encodeURIComponent(to) : ""));
    const stored = parseJson(await res.text());
    const shown = pageState.result();
    const extra = await zoomExtras(pageState.extraWell(shown), pageState.extraSeries(shown), stored);
    if (pageState.result() !== shown) return;  // another result came meanwhile
    showZoom(stored, extra);
  } catch (err) {
    toast(errorText(err));
  }
}

// A watched well's other channels (`series` names them) over the rows of a
// zoom (`stored`), read from the well's stored readings for the same
// instants: {series, view, timestamps}, or null without a well or when they
// cannot be read.
async function zoomExtras(well, series, stored) {
  const names = Object.keys(series || {});
  const times = stored.result.timestamps;
  if (!well || !names.length || !times.length) return null;
  try {
    const res = await api("/api/live/wells/" + encodeURIComponent(well) + "/history?width=" + viewWidth() +
      "&from=" + encodeURIComponent(times[0]) + "&to=" + encodeURIComponent(times[times.length - 1]));
    const read = parseJson(await res.text());
    const picked = {};
    for (const name of names) if (read.series[name]) picked[name] = read.series[name];
    return { series: picked, view: read.view, timestamps: read.timestamps };
  } catch (ignored) {
    return null;
  }
}

// The view of the range the charts are zoomed to, read for the assessment of
// a new answer (`data`) that replaces the shown one; null when the charts
// are not zoomed or the range cannot be read.
async function zoomedAnswer(data) {
  const zoom = pageState.zoom();
  const source = data.view ? rangeSource(data) : null;
  if (!zoom || !source) return null;
  const times = zoom.result.timestamps;
  if (!times.length) return null;
  try {
    const res = await api(source + "width=" + viewWidth() + "&from=" +
      encodeURIComponent(times[0]) + "&to=" + encodeURIComponent(times[times.length - 1]));
    return parseJson(await res.text());
  } catch (ignored) {
    return null;
  }
}

// Draws a zoomed view read by zoomedAnswer, as a drag across a chart would,
// with the well's other channels read by zoomExtras when there are any.
function showZoom(stored, extra) {
  pageState.setZoom({ result: stored.result, view: stored.view, extra: extra || null });
  $("btnZoomReset").hidden = false;
  renderCharts(stored.result, true);
  drawHealth(stored.result, stored.view);
}

function resetZoom() {
  const shown = pageState.result();
  pageState.setZoom(null);
  $("btnZoomReset").hidden = true;
  if (!shown) return;
  renderCharts(shown);
  drawHealth(shown);
}

// A drag across a line chart's plot chooses the range to zoom to.
for (const id of lineCharts) {
  const canvas = $(id);
  let from = null;
  canvas.addEventListener("pointerdown", event => { from = event.offsetX; });
  canvas.addEventListener("pointerup", event => {
    if (from === null) return;
    const pw = plotWidth(canvas.clientWidth);
    const a = Math.max(0, Math.min(1, (Math.min(from, event.offsetX) - PLOT.left) / pw));
    const b = Math.max(0, Math.min(1, (Math.max(from, event.offsetX) - PLOT.left) / pw));
    from = null;
    if ((b - a) * pw >= 4) zoomCharts(a, b);
  });
}
$("btnZoomReset").addEventListener("click", resetZoom);
