// Dashboard page and the analysis flow: the request, and the one path that
// shows an analysis answer on every page.
"use strict";

const PART_GREY = "#829bb0";

// Lets the indication show before a long piece of work blocks the page.
function nextFrame() {
  return new Promise(resolve => requestAnimationFrame(() => setTimeout(resolve, 0)));
}

async function analyze() {
  const main = $("main");
  main.classList.add("busy");
  try {
    const { demo, upload } = pageState.source();
    const choice = pageState.importChoice();
    const fields = {
      asset: collectAsset(),
      thresholds: collect("l_", limitDefaults),
      demo,
      ...(!demo && choice ? { import: choice } : {})
    };
    if (!demo && upload) fields.upload = await upload;
    else fields.csv = "";
    fields.view = { width: viewWidth() };
    $("btnCancel").hidden = false;
    const text = await sendAnalysis(JSON.stringify(fields));
    progress("Drawing…");
    await nextFrame();
    const data = parseJson(text);
    pageState.takeAnswer(data);
    rememberCurrent(data);
    render(data);
    renderCoverage(data.coverage);
    toast("Analysis complete and stored locally");
  } catch (err) {
    toast("Analysis failed: " + errorText(err));
  } finally {
    progress("");
    $("btnCancel").hidden = true;
    main.classList.remove("busy");
  }
}

function loadDemo() {
  pageState.chooseDemo();
  return analyze();
}

// Where the CRITICAL, ALERT and WATCH bands of risk begin, from the engine's
// own table (filled in when the page text is built); the charts mark them in
// percent.
const riskBands = __RISK_BANDS__;
const bandPercent = status => Math.round(riskBands[status] * 1e4) / 100;

function riskColor(v) {
  if (v >= riskBands.CRITICAL) return "#e45858";
  if (v >= riskBands.WATCH) return "#f4b942";
  return "#25a962";
}

// The eight modes with the part of the downhole drawing each lights and the
// short label for where the whole name does not fit, from the engine's own
// table (filled in when the page text is built).
const failureModes = __MODE_TABLE__;

const modeEntry = modeName => failureModes.find(m => m.mode === modeName);

function highlightedPart(modeName) {
  const mode = modeEntry(modeName);
  return mode ? mode.part : "pump";
}

// A name the table does not know has no label to shorten to; it shows whole
// rather than cut at a guess.
function modeLabel(modeName) {
  const mode = modeEntry(modeName);
  return mode ? mode.label : String(modeName);
}

function line(parent, text, bold) {
  if (parent.childNodes.length) parent.append(el("br"));
  parent.append(bold ? el("b", "", text) : document.createTextNode(text));
}

function drawHealth(r, view) {
  drawLine("riskChart", [
    { values: r.series.risk, scale: 100, color: "#0693e3", name: "Hybrid risk" },
    { values: r.series.anomaly, scale: 100, color: "#66778a", name: "PCA anomaly" }
  ], { min: 0, max: 100, lines: [bandPercent("ALERT"), bandPercent("CRITICAL")], view: view === undefined ? pageState.view() : view });
}

function render(data) {
  const r = data.result;
  refreshAlarmCount();
  const c = riskColor(r.latest_risk);
  const lead = r.failure_modes[0];

  const status = $("mStatus");
  status.textContent = r.status;
  status.style.color = c;
  const riskText = (r.latest_risk * 100).toFixed(0) + "%";
  $("mRisk").textContent = riskText;
  const days = r.forecast.predicted_days_to_critical;
  $("mDays").textContent = fixed(days, 0);
  $("mMode").textContent = lead.mode;
  $("mMode").title = lead.mode;
  $("mQuality").textContent = fixed(r.data_quality_pct, 0) + "%";

  const svgRisk = $("svgRisk");
  svgRisk.textContent = riskText;
  svgRisk.setAttribute("fill", c);
  const svgStatus = $("svgStatus");
  svgStatus.textContent = r.status;
  svgStatus.setAttribute("fill", c);
  $("svgMode").textContent = modeLabel(lead.mode);
  const target = highlightedPart(lead.mode);
  for (const part of document.querySelectorAll("#downhole [data-part]")) {
    part.setAttribute("fill", PART_GREY);
  }
  document.querySelector('#downhole [data-part="' + target + '"]').setAttribute("fill", c);

  const box = $("alertBox");
  box.replaceChildren();
  line(box, r.asset_name + " · " + r.status, true);
  if (r.alerts.length) for (const a of r.alerts) line(box, "• " + a);
  else line(box, "• No alert threshold is currently exceeded.");
  line(box, "");
  line(box, "Leading evidence", true);
  for (const ev of lead.evidence) line(box, "• " + ev);

  drawHealth(r);
  renderModes(r);
  renderPreview(data.preview);
  renderForecast(r);
  renderCharts(r);

  const select = $("sensParameter");
  select.replaceChildren();
  for (const name of pageState.columns()) {
    const option = el("option", "", name);
    option.value = name;
    select.append(option);
  }
  if (pageState.columns().includes("gas_volume_fraction_pct")) select.value = "gas_volume_fraction_pct";

  $("dataSummary").textContent = r.sample_count.toLocaleString() + " rows · " + pageState.columns().length +
    " sensor columns · data quality " + fixed(r.data_quality_pct, 1) + "%";
}

$("btnDemo").addEventListener("click", loadDemo);
$("btnAnalyze").addEventListener("click", analyze);
$("btnApply").addEventListener("click", analyze);
$("btnCancel").addEventListener("click", abortAnalysis);
