// History page: past assessments listed, compared and shown in place of the
// current analysis.
"use strict";

let historyAssets = [];
let historyAsset = null;      // name of the asset whose assessments are listed
let historyRows = [];
let historyFill = 0;          // generation of the list, so lookups for an older one stop
const selectedIds = new Set(); // assessments ticked for comparison
const ROW_HEIGHT = parseFloat(styleValue("list-row-height")); // px, as the style sheet fixes it
const modeCache = new Map();  // assessment id to its leading mode

function rememberCurrent(data) {
  pageState.rememberAnswer(data);
  pageState.setViewedAssessment(null);
  showViewBar();
}

function exportPath(kind) {
  const viewing = pageState.viewedAssessment();
  return viewing ? "/api/assessments/" + viewing.id + "/export/" + kind : "/api/export/" + kind;
}

function showViewBar() {
  const viewing = pageState.viewedAssessment();
  const bar = $("viewBar");
  bar.hidden = !viewing;
  $("viewText").textContent = viewing
    ? "Viewing assessment #" + viewing.id + " of " + viewing.asset + " from " + viewing.time : "";
}

async function fetchAssessment(id) {
  const res = await api("/api/assessments/" + id);
  const stored = parseJson(await res.text());
  if (stored.result.failure_modes.length) modeCache.set(stored.id, stored.result.failure_modes[0].mode);
  return stored;
}

async function openAssessment(id) {
  try {
    // Only the rows the charts draw travel, however long the history.
    const res = await api("/api/assessments/" + id + "?width=" + viewWidth());
    const stored = parseJson(await res.text());
    if (stored.result.failure_modes.length) modeCache.set(stored.id, stored.result.failure_modes[0].mode);
    pageState.showResult(stored.result, stored.view);
    pageState.setViewedAssessment({ id: stored.id, asset: stored.asset_name, time: stored.generated_at });
    // Everything but the result stays as the current answer left it.
    render(Object.assign({}, pageState.currentAnswer() || { preview: [] }, { result: stored.result }));
    renderCoverage(null);  // the banner speaks of the current telemetry only
    showViewBar();
    fillMode(stored.id);
    showPage("dashboard");
  } catch (err) {
    toast(errorText(err));
  }
}

function backToCurrent() {
  pageState.setViewedAssessment(null);
  showViewBar();
  const current = pageState.currentAnswer();
  if (current) {
    pageState.showResult(current.result, current.view);
    render(current);
    renderCoverage(current.coverage);
  }
}

function pct(v, digits) {
  return typeof v === "number" ? (v * 100).toFixed(digits) + "%" : "—";
}

// ---- the fleet view: every asset of the library with its latest outlook ----

// Columns of the asset list: the key each sorts by and how its cell reads.
const FLEET_COLUMNS = [
  { key: "name", cell: a => a.name },
  { key: "assessments", cell: a => String(a.assessments), num: true },
  { key: "last_status", cell: a => a.last_status || "—" },
  { key: "last_risk", cell: a => pct(a.last_risk, 1), num: true },
  { key: "leading_mode", cell: a => a.leading_mode || (a.assessments ? "none" : "—") },
  { key: "days_to_critical", cell: a => typeof a.days_to_critical === "number" ? a.days_to_critical.toFixed(1) : (a.assessments ? "N/A" : "—"), num: true },
  { key: "last_generated_at", cell: a => humanTime(a.last_generated_at), title: a => a.last_generated_at || "" },
];
const STATUS_RANK = { CRITICAL: 3, ALERT: 2, WATCH: 1, NORMAL: 0 };
let fleetSort = null;  // { key, descending }; null: the library's own order

function fleetValue(asset, key) {
  if (key === "last_status") return asset.last_status ? STATUS_RANK[asset.last_status] ?? -1 : null;
  const value = asset[key];
  return value === undefined ? null : value;
}

// Assets without a value go last whichever way the column is sorted.
function compareFleet(a, b) {
  const x = fleetValue(a, fleetSort.key);
  const y = fleetValue(b, fleetSort.key);
  if (x === null || y === null) return x === null ? (y === null ? 0 : 1) : -1;
  const order = typeof x === "string" ? x.localeCompare(y) : x - y;
  return fleetSort.descending ? -order : order;
}

// The risks of the latest assessments as a small line, 0 to 1 bottom to top.
function trendSvg(risks) {
  const ns = "http://www.w3.org/2000/svg";
  const svg = document.createElementNS(ns, "svg");
  svg.setAttribute("class", "trend");
  svg.setAttribute("viewBox", "0 0 80 20");
  svg.setAttribute("width", "80");
  svg.setAttribute("height", "20");
  svg.setAttribute("role", "img");
  svg.setAttribute("aria-label", risks.length ? `Risk over ${risks.length} assessments` : "No assessments");
  if (risks.length) {
    const step = risks.length > 1 ? 78 / (risks.length - 1) : 0;
    const points = risks.map((r, i) => `${(1 + i * step).toFixed(1)},${(19 - 18 * Math.min(Math.max(r, 0), 1)).toFixed(1)}`);
    const line = document.createElementNS(ns, risks.length > 1 ? "polyline" : "circle");
    if (risks.length > 1) {
      line.setAttribute("points", points.join(" "));
    } else {
      const [x, y] = points[0].split(",");
      line.setAttribute("cx", x);
      line.setAttribute("cy", y);
      line.setAttribute("r", "2");
    }
    svg.append(line);
  }
  return svg;
}

function drawFleet() {
  const filter = $("histStatusFilter").value;
  let shown = historyAssets.filter(a => !filter || (filter === "none" ? !a.last_status : a.last_status === filter));
  if (fleetSort) shown = [...shown].sort(compareFleet);
  const body = $("histAssets");
  body.replaceChildren();
  for (const a of shown) {
    const tr = el("tr");
    tr.dataset.name = a.name;
    tr.classList.toggle("chosen", a.name === historyAsset);
    for (const column of FLEET_COLUMNS) {
      const td = el("td", column.num ? "num" : "", column.cell(a));
      if (column.title) td.title = column.title(a);
      if (column.key === "last_status" && a.last_status) td.classList.add("status-" + a.last_status.toLowerCase());
      tr.append(td);
    }
    const trend = el("td", "trendcell");
    trend.append(trendSvg(a.risk_trend || []));
    tr.append(trend);
    body.append(tr);
  }
  $("histShown").textContent = `${shown.length} of ${historyAssets.length} assets`;
  for (const th of document.querySelectorAll("#histAssetHead th[data-key]")) {
    const sorted = fleetSort && fleetSort.key === th.dataset.key;
    th.setAttribute("aria-sort", sorted ? (fleetSort.descending ? "descending" : "ascending") : "none");
  }
}

function sortFleetBy(key) {
  fleetSort = fleetSort && fleetSort.key === key ? { key, descending: !fleetSort.descending }
                                                 : { key, descending: key !== "name" && key !== "days_to_critical" };
  drawFleet();
}

async function loadHistory() {
  try {
    const res = await api("/api/assets");
    historyAssets = parseJson(await res.text());
    drawFleet();
    if (!historyAssets.some(a => a.name === historyAsset)) {
      historyAsset = historyAssets.length ? historyAssets[0].name : null;
    }
    await loadAssessments();
  } catch (err) {
    toast(errorText(err));
  }
}

function chosenAsset() {
  return historyAssets.find(a => a.name === historyAsset) || null;
}

async function loadAssessments() {
  for (const tr of $("histAssets").children) tr.classList.toggle("chosen", tr.dataset.name === historyAsset);
  $("compareCard").hidden = true;
  const asset = chosenAsset();
  $("histTitle").textContent = asset ? "Assessments of " + asset.name : "Assessments";
  historyRows = [];
  if (asset) {
    const res = await api("/api/assessments?asset=" + encodeURIComponent(asset.name) + "&limit=10000");
    historyRows = parseJson(await res.text());
  }
  fillRows();
  drawHistoryChart();
  // The list carries no leading mode; the newest few are looked up quietly.
  const generation = historyFill;
  for (const row of historyRows.slice(0, 12)) {
    if (generation !== historyFill) return;
    if (!modeCache.has(row.id)) {
      try { await fetchAssessment(row.id); } catch (ignored) { return; }
    }
    fillMode(row.id);
  }
}

function historyRow(row) {
  const tr = el("tr");
  tr.dataset.id = row.id;
  const pick = el("input");
  pick.type = "checkbox";
  pick.className = "pick";
  pick.checked = selectedIds.has(row.id);
  pick.setAttribute("aria-label", "Compare assessment #" + row.id);
  const check = el("td");
  check.append(pick);
  const open = el("button", "", "Open");
  open.type = "button";
  open.className = "open";
  const action = el("td");
  action.append(open);
  const mode = el("td", "mode", modeCache.has(row.id) ? modeCache.get(row.id) : "—");
  // The listing carries no leading mode; it is known once the assessment has
  // been read (the newest few are read at once, any other when opened).
  if (!modeCache.has(row.id)) mode.title = "Open or compare this assessment to read its leading mode";
  const time = el("td", "", humanTime(row.generated_at));
  time.title = row.generated_at;
  tr.append(check, el("td", "num", "#" + row.id), time, el("td", "", row.status),
            el("td", "num", pct(row.risk, 1)), mode, action);
  return tr;
}

// Only the rows in view (and a margin) exist in the document; spacer rows of
// the right height stand for the others, so ten thousand rows cost no more to
// show or scroll than forty.
function fillRows() {
  historyFill++;
  selectedIds.clear();
  $("histRows").closest(".tableframe").scrollTop = 0;
  drawVisibleRows();
}

function spacerRow(height) {
  const tr = el("tr", "spacer");
  const td = el("td");
  td.colSpan = 7;
  td.style.height = height + "px";
  tr.append(td);
  return tr;
}

function drawVisibleRows() {
  const body = $("histRows");
  const frame = body.closest(".tableframe");
  const n = historyRows.length;
  const first = Math.min(n, Math.max(0, Math.floor(frame.scrollTop / ROW_HEIGHT) - 10));
  const last = Math.min(n, first + Math.ceil((frame.clientHeight || 570) / ROW_HEIGHT) + 20);
  const rows = [];
  if (first > 0) rows.push(spacerRow(first * ROW_HEIGHT));
  for (let i = first; i < last; i++) {
    const tr = historyRow(historyRows[i]);
    tr.classList.toggle("alt", i % 2 === 1);
    rows.push(tr);
  }
  if (last < n) rows.push(spacerRow((n - last) * ROW_HEIGHT));
  body.replaceChildren(...rows);
}

function fillMode(id) {
  const tr = $("histRows").querySelector('tr[data-id="' + id + '"]');
  if (tr && modeCache.has(id)) tr.querySelector("td.mode").textContent = modeCache.get(id);
}

function drawHistoryChart() {
  const asset = chosenAsset();
  const risks = historyRows.map(r => r.risk * 100).reverse();  // oldest first, as time runs
  const lines = asset ? [asset.alert_threshold * 100, asset.critical_threshold * 100] : [];
  drawLine("histChart", [{ values: risks, color: palette.CYAN, name: "Risk %" }], { min: 0, max: 100, lines });
}

function compareLine(label, a, b, text, change) {
  const tr = el("tr");
  tr.append(el("td", "", label), el("td", "num", text(a)), el("td", "num", text(b)));
  const delta = change ? change(a, b) : null;
  const cell = el("td", "num", delta === null ? (text(a) === text(b) ? "—" : "changed") : delta.text);
  if (delta && delta.value > 0) cell.classList.add("up");
  if (delta && delta.value < 0) cell.classList.add("down");
  tr.append(cell);
  return tr;
}

function signed(value, digits, suffix) {
  if (!Number.isFinite(value)) return { text: "—", value: 0 };
  return { text: (value >= 0 ? "+" : "") + value.toFixed(digits) + suffix, value };
}

async function compareSelected() {
  const ids = [...selectedIds].sort((x, y) => x - y);
  if (ids.length !== 2) {
    toast("Select two assessments to compare");
    return;
  }
  try {
    const [a, b] = await Promise.all(ids.map(fetchAssessment));
    const ra = a.result, rb = b.result;
    const head = el("tr");
    head.append(el("th", "", ""), el("th", "", "#" + a.id + " · " + a.generated_at),
                el("th", "", "#" + b.id + " · " + b.generated_at), el("th", "", "Change"));
    $("compareHead").replaceChildren(head);
    const points = (x, y) => signed((y - x) * 100, 1, " pts");
    const days = r => r.forecast.predicted_days_to_critical;
    const rows = [
      compareLine("Status", ra.status, rb.status, v => v),
      compareLine("Risk", ra.latest_risk, rb.latest_risk, v => pct(v, 1), points),
      compareLine("Anomaly", ra.latest_anomaly, rb.latest_anomaly, v => pct(v, 1), points),
      compareLine("Days to critical", days(ra), days(rb),
                  v => fixed(v, 1),
                  (x, y) => (typeof x === "number" && typeof y === "number" ? signed(y - x, 1, " days") : null)),
    ];
    const modes = ra.failure_modes.map(m => m.mode);
    for (const m of rb.failure_modes) if (!modes.includes(m.mode)) modes.push(m.mode);
    for (const name of modes) {
      const pa = ra.failure_modes.find(m => m.mode === name);
      const pb = rb.failure_modes.find(m => m.mode === name);
      rows.push(compareLine(name, pa ? pa.probability : null, pb ? pb.probability : null, v => pct(v, 1),
                            (x, y) => (x === null || y === null ? null : points(x, y))));
    }
    $("compareRows").replaceChildren(...rows);
    $("compareCard").hidden = false;
  } catch (err) {
    toast(errorText(err));
  }
}

async function deleteChosenAsset() {
  const asset = chosenAsset();
  if (!asset) {
    toast("Choose an asset first");
    return;
  }
  if (!window.confirm("Delete asset " + asset.name + " and its " + asset.assessments + " stored assessments?")) return;
  try {
    const res = await api("/api/assets/delete", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ name: asset.name })
    });
    const done = parseJson(await res.text());
    const viewing = pageState.viewedAssessment();
    if (viewing && viewing.asset === asset.name) backToCurrent();
    historyAsset = null;
    toast("Deleted " + done.deleted + " and " + done.assessments + " assessments");
    await loadHistory();
  } catch (err) {
    toast(errorText(err));
  }
}

$("btnBackCurrent").addEventListener("click", backToCurrent);
$("btnHistRefresh").addEventListener("click", loadHistory);
$("btnCompare").addEventListener("click", compareSelected);
$("btnDeleteAsset").addEventListener("click", deleteChosenAsset);

for (const link of document.querySelectorAll('.nav a[data-page="history"]')) {
  link.addEventListener("click", event => {
    event.preventDefault();
    showPage(link.dataset.page);
    loadHistory();
  });
}
for (const th of document.querySelectorAll("#histAssetHead th[data-key]")) {
  th.querySelector("button").addEventListener("click", () => sortFleetBy(th.dataset.key));
}
$("histStatusFilter").addEventListener("change", drawFleet);
$("histAssets").addEventListener("click", event => {
  const tr = event.target.closest("tr");
  if (!tr || tr.dataset.name === historyAsset) return;
  historyAsset = tr.dataset.name;
  loadAssessments().catch(err => toast(errorText(err)));
});
let scrollPending = false;
$("histRows").closest(".tableframe").addEventListener("scroll", () => {
  if (scrollPending) return;
  scrollPending = true;
  requestAnimationFrame(() => {
    scrollPending = false;
    drawVisibleRows();
  });
});
$("histRows").addEventListener("change", event => {
  const box = event.target.closest("input.pick");
  if (!box) return;
  const id = Number(box.closest("tr").dataset.id);
  if (box.checked) selectedIds.add(id);
  else selectedIds.delete(id);
});
$("histRows").addEventListener("click", event => {
  const tr = event.target.closest("tr");
  if (!tr) return;
  if (event.target.closest("button.open")) openAssessment(Number(tr.dataset.id));
});
window.addEventListener("resize", () => {
  if ($("history").classList.contains("active")) requestAnimationFrame(drawHistoryChart);
});
