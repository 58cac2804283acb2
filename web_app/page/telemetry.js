// Telemetry page: the chosen CSV file (uploaded as it is when chosen),
// the preview table, the sample download, and the field import with its
// coverage banner.
"use strict";

// Every chosen file goes to the server as it is, with the upload's progress
// shown; the page never reads it, so its size is bounded by the server only.
// Several files chosen at once are one well's history in parts (a year as
// twelve monthly files): they go up one after the other, in name order, and
// the analysis reads them as one history.
function handleFiles(chosen) {
  const files = Array.from(chosen || []).sort((a, b) => (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  if (files.length === 0) return;
  const bytes = files.reduce((sum, file) => sum + file.size, 0);
  const name = files.length === 1 ? files[0].name : files.length + " files";
  const size = (bytes / 1024).toFixed(1) + " KB";
  const upload = files.length === 1 ? uploadFile(files[0]) : (async () => {
    const ids = [];
    for (const file of files) ids.push(await uploadFile(file));
    return ids;
  })();
  pageState.chooseUpload(upload, name);
  $("dataSummary").textContent = "Uploading " + name + " \u00b7 " + size;
  upload.then(id => {
    if (pageState.source().upload !== upload) return;
    progress("");
    $("dataSummary").textContent = "Selected " + name + " \u00b7 " + size;
    toast((files.length === 1 ? "CSV" : files.length + " CSV files") + " loaded. Run analysis when ready.");
    showPage("telemetry");
    inspectUpload(id);
  }, err => {
    if (pageState.source().upload !== upload) return;
    progress("");
    pageState.chooseDemo();
    toast("The file could not be uploaded: " + errorText(err));
  });
}

function renderPreview(rows) {
  const body = $("previewRows");
  body.replaceChildren();
  for (const row of rows) {
    const tr = el("tr");
    for (const cell of row) tr.append(el("td", "", String(cell)));
    body.append(tr);
  }
}

async function downloadSample() {
  try {
    const res = await api("/api/sample");
    saveBlob(await res.blob(), "Ravolith-Sample-ESP-Telemetry.csv");
  } catch (err) {
    toast(errorText(err));
  }
}

for (const id of ["csvFile", "csvFile2"]) {
  $(id).addEventListener("change", event => {
    const input = event.target;
    handleFiles(input.files);
    // Lets the same file be chosen again after switching back to the demo.
    input.value = "";
  });
}

$("btnSample").addEventListener("click", downloadSample);

// A chosen file is inspected at once; its suggested import goes with every
// analysis of that file until the user applies another choice.
let inspection = null;
let inspectionRun = 0;

const TIME_FORMAT_LABELS = {
  "iso": "ISO-8601 (2013-06-01 00:05:00)",
  "epoch_s": "Epoch seconds",
  "epoch_ms": "Epoch milliseconds",
  "excel_days": "Excel serial days",
  "%Y/%m/%d %H:%M[:%S]": "2013/06/01 00:05[:00]",
  "%d.%m.%Y %H:%M[:%S]": "01.06.2013 00:05[:00]",
  "%m/%d/%Y %I:%M[:%S] %p": "06/01/2013 12:05[:00] AM (month first)",
  "%m/%d/%Y %H:%M[:%S]": "06/01/2013 00:05[:00] (month first)",
  "%d/%m/%Y %H:%M[:%S]": "01/06/2013 00:05[:00] (day first)"
};

async function inspectUpload(id) {
  const run = ++inspectionRun;
  pageState.setImportChoice(null);
  inspection = null;
  try {
    const asset = collect("f_", assetDefaults);
    const res = await api("/api/inspect", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      // The expected rate tells a rate column in m³/h or L/s from one in bpd.
      body: JSON.stringify({ upload: id, asset_name: asset.asset_name, expected_bep_rate_bpd: asset.expected_bep_rate_bpd })
    });
    const answer = parseJson(await res.text());
    if (run !== inspectionRun) return;
    inspection = answer;
    if (answer.remembered) useRemembered(answer);
    pageState.setImportChoice(answer.import);
    renderImport();
  } catch (err) {
    if (run !== inspectionRun) return;
    $("importCard").hidden = false;
    $("importDialect").textContent = "The file could not be inspected: " + errorText(err);
    $("importRows").replaceChildren();
  }
}

// The asset's earlier mapping for a file of the same shape replaces the
// suggestion, in the table as in the import sent.
function useRemembered(answer) {
  const remembered = answer.remembered;
  for (const column of answer.columns) {
    if (column.device && column.device !== remembered.device) continue;
    const mapping = remembered.columns[column.source];
    column.channel = mapping ? mapping.channel : null;
    if (!mapping) continue;
    column.unit = mapping.unit;
    const u = (answer.units[mapping.channel] || []).find(x => x.unit === mapping.unit);
    if (u) { column.factor = u.factor; column.offset = u.offset; }
  }
  answer.import = remembered;
}

function delimiterName(d) { return d === "\t" ? "tab" : "\u201c" + d + "\u201d"; }

function chosenDevice() {
  return inspection.devices.length > 1 ? $("importDevice").value : inspection.import.device;
}

function renderImport() {
  const d = inspection.dialect;
  $("importCard").hidden = false;
  let dialect = "Delimiter " + delimiterName(d.delimiter) + " \u00b7 decimal " + delimiterName(d.decimal) +
    " \u00b7 " + d.header_rows + (d.header_rows === 1 ? " header row" : " header rows");
  if (d.device_row !== null) dialect += " \u00b7 devices in row " + (d.device_row + 1);
  if (d.unit_row !== null) dialect += " \u00b7 units in row " + (d.unit_row + 1);
  $("importDialect").textContent = dialect;

  const deviceSelect = $("importDevice");
  deviceSelect.replaceChildren();
  for (const name of inspection.devices) deviceSelect.append(el("option", "", name));
  deviceSelect.value = inspection.import.device;
  $("importDeviceField").hidden = inspection.devices.length < 2;

  const formatSelect = $("importFormat");
  formatSelect.replaceChildren();
  for (const [format, label] of Object.entries(TIME_FORMAT_LABELS)) {
    const option = el("option", "", label);
    option.value = format;
    formatSelect.append(option);
  }
  formatSelect.value = inspection.import.time_format;
  const t = inspection.time;
  let note = t ? "Time column \u201c" + t.column + "\u201d" + (t.first ? ", first " + t.first : "") : "No time column found.";
  if (t && t.ambiguous) note += ". Day and month both fit every row: choose day first or month first.";
  if (inspection.remembered) note += " The mapping remembered for this asset is in use.";
  $("importTimeNote").textContent = note;
  renderImportRows();
}

function unitOptions(channel, column) {
  const units = (inspection.units[channel] || []).slice();
  if (column.channel === channel && column.unit && !units.some(u => u.unit === column.unit))
    units.push({ unit: column.unit, factor: column.factor, offset: column.offset });
  return units;
}

function renderImportRows() {
  const device = chosenDevice();
  const rows = $("importRows");
  rows.replaceChildren();
  const channels = Object.keys(inspection.units);
  for (const column of inspection.columns) {
    if (column.device && column.device !== device) continue;
    const tr = el("tr");
    tr.dataset.source = column.source;
    tr.append(el("td", "", column.source));
    tr.append(el("td", "", column.samples.map(v => (v === null ? "\u2014" : String(v))).join(", ")));
    const channelSelect = el("select");
    channelSelect.setAttribute("aria-label", "Channel of " + column.source);
    channelSelect.append(el("option", "", "(not used)"));
    channelSelect.options[0].value = "";
    for (const name of channels) channelSelect.append(el("option", "", name));
    channelSelect.value = column.channel || "";
    const unitSelect = el("select");
    unitSelect.setAttribute("aria-label", "Unit of " + column.source);
    const converted = el("td");
    const fillUnits = () => {
      unitSelect.replaceChildren();
      for (const u of unitOptions(channelSelect.value, column)) unitSelect.append(el("option", "", u.unit));
      if (channelSelect.value === column.channel && column.unit) unitSelect.value = column.unit;
      unitSelect.disabled = !channelSelect.value;
    };
    const showConverted = () => {
      const u = unitOptions(channelSelect.value, column).find(x => x.unit === unitSelect.value);
      const sample = column.samples.find(v => v !== null);
      const own = (inspection.units[channelSelect.value] || [])[0];
      converted.textContent = u && sample !== undefined
        ? (sample * u.factor + u.offset).toFixed(3) + " " + own.unit : "";
    };
    fillUnits();
    showConverted();
    channelSelect.addEventListener("change", () => { fillUnits(); showConverted(); });
    unitSelect.addEventListener("change", showConverted);
    const cellChannel = el("td");
    cellChannel.append(channelSelect);
    const cellUnit = el("td");
    cellUnit.append(unitSelect);
    tr.append(cellChannel, cellUnit, converted, el("td", "warn", column.warning || ""));
    rows.append(tr);
  }
}

function applyImport() {
  if (!inspection) return;
  const columns = {};
  for (const tr of $("importRows").querySelectorAll("tr")) {
    const [channel, unit] = tr.querySelectorAll("select");
    if (channel.value) columns[tr.dataset.source] = { channel: channel.value, unit: unit.value };
  }
  pageState.setImportChoice(Object.assign({}, inspection.import, {
    device: chosenDevice(),
    time_format: $("importFormat").value,
    columns
  }));
  toast("Import applied. Run analysis when ready.");
}

function renderCoverage(coverage) {
  const warnings = coverage && Array.isArray(coverage.warnings) ? coverage.warnings : [];
  for (const id of ["coverageBanner", "coverageBanner2"]) {
    const box = $(id);
    box.replaceChildren();
    for (const text of warnings) line(box, text);
    box.hidden = warnings.length === 0;
  }
}

$("importDevice").addEventListener("change", renderImportRows);
$("btnImportApply").addEventListener("click", applyImport);
