// Telemetry page: the chosen CSV file (a large one streamed into the request),
// the preview table, the sample download, and the field import with its
// coverage banner.
"use strict";

// Files above this size are not read when chosen but streamed into the
// request when it is sent.
const LARGE_FILE_BYTES = 4 << 20;
const SLICE_BYTES = 8 << 20;

// The analysis request's body. A large file's text goes into the JSON string
// slice by slice, escaped byte by byte and handed to a Blob, which keeps its
// bytes outside the script heap: the tab never holds the text as a string,
// let alone its escaped and encoded copies. A file that is not UTF-8 is read
// as text instead, so that its bad bytes become U+FFFD as when read whole.
async function requestBody(fields) {
  const { demo, text, file: csvFile } = pageState.source();
  if (demo || !csvFile) return JSON.stringify(Object.assign(fields, { csv: text }));
  const head = JSON.stringify(fields);
  const parts = [head.slice(0, -1) + ',"csv":"'];
  const size = csvFile.size;
  let pending = new Uint8Array(0);  // an incomplete UTF-8 sequence carried to the next slice
  for (let at = 0; at < size; at += SLICE_BYTES) {
    const end = Math.min(size, at + SLICE_BYTES);
    let bytes = new Uint8Array(await csvFile.slice(at, end).arrayBuffer());
    if (pending.length) {
      const joined = new Uint8Array(pending.length + bytes.length);
      joined.set(pending);
      joined.set(bytes, pending.length);
      bytes = joined;
    }
    // A byte-order mark is not part of the text.
    const from = at === 0 && bytes[0] === 0xEF && bytes[1] === 0xBB && bytes[2] === 0xBF ? 3 : 0;
    const complete = utf8Prefix(bytes, from, end === size);
    if (complete < 0) return requestBodyFromText(fields, csvFile);
    parts.push(escapedJsonBytes(bytes, from, complete));
    pending = bytes.slice(complete);
    progress("Reading file… " + Math.floor(100 * end / size) + "%");
  }
  parts.push('"}');
  return new Blob(parts, { type: "application/json" });
}

async function requestBodyFromText(fields, file) {
  return JSON.stringify(Object.assign(fields, { csv: await fileText(file) }));
}

// The text of a file's bytes by the byte-order mark they start with: UTF-16
// as Excel's "Unicode Text" writes it, else UTF-8 (a UTF-8 mark dropped).
function decodeByMark(bytes) {
  const label = bytes[0] === 0xFF && bytes[1] === 0xFE ? "utf-16le"
    : bytes[0] === 0xFE && bytes[1] === 0xFF ? "utf-16be" : "utf-8";
  return new TextDecoder(label).decode(bytes);
}

async function fileText(blob) {
  return decodeByMark(new Uint8Array(await blob.arrayBuffer()));
}

// The end of the well-formed UTF-8 in bytes[from...]: all of it when `last`,
// else up to a sequence cut by the slice's end; -1 for bytes that are not UTF-8.
function utf8Prefix(bytes, from, last) {
  const n = bytes.length;
  let i = from;
  while (i < n) {
    const b = bytes[i];
    if (b < 0x80) { i++; continue; }
    let len, min;
    if (b >= 0xC2 && b <= 0xDF) { len = 2; min = 0x80; }
    else if (b >= 0xE0 && b <= 0xEF) { len = 3; min = 0x800; }
    else if (b >= 0xF0 && b <= 0xF4) { len = 4; min = 0x10000; }
    else return -1;
    if (i + len > n) {
      for (let k = i + 1; k < n; k++) if ((bytes[k] & 0xC0) !== 0x80) return -1;
      return last ? -1 : i;
    }
    let cp = b & (0xFF >> (len + 1));
    for (let k = 1; k < len; k++) {
      const c = bytes[i + k];
      if ((c & 0xC0) !== 0x80) return -1;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    i += len;
  }
  return i;
}

// bytes[from, to) written inside a JSON string: quote, backslash and the
// control characters escaped, everything else (UTF-8 included) as it is.
function escapedJsonBytes(bytes, from, to) {
  let extra = 0;
  for (let i = from; i < to; i++) {
    const b = bytes[i];
    if (b < 0x20) extra += b === 0x0A || b === 0x0D || b === 0x09 ? 1 : 5;
    else if (b === 0x22 || b === 0x5C) extra += 1;
  }
  if (extra === 0) return bytes.subarray(from, to);
  const out = new Uint8Array(to - from + extra);
  const HEX = "0123456789abcdef";
  let o = 0;
  for (let i = from; i < to; i++) {
    const b = bytes[i];
    if (b >= 0x20 && b !== 0x22 && b !== 0x5C) { out[o++] = b; continue; }
    out[o++] = 0x5C;
    if (b === 0x22 || b === 0x5C) out[o++] = b;
    else if (b === 0x0A) out[o++] = 0x6E;
    else if (b === 0x0D) out[o++] = 0x72;
    else if (b === 0x09) out[o++] = 0x74;
    else {
      out[o++] = 0x75; out[o++] = 0x30; out[o++] = 0x30;
      out[o++] = HEX.charCodeAt(b >> 4); out[o++] = HEX.charCodeAt(b & 15);
    }
  }
  return out;
}

function handleFile(file) {
  if (!file) return;
  const chosen = () => {
    $("dataSummary").textContent = "Selected " + file.name + " · " + (file.size / 1024).toFixed(1) + " KB";
    toast("CSV loaded. Run analysis when ready.");
    showPage("telemetry");
    const source = pageState.source();
    if (!source.file) inspectCsv(source.text);
  };
  if (file.size > LARGE_FILE_BYTES) {
    pageState.chooseFile(file);
    chosen();
    // Inspection reads only the head of a file; the complete lines of its
    // first slice are more than enough.
    fileText(file.slice(0, LARGE_FILE_BYTES)).then(head => {
      if (pageState.source().file === file) inspectCsv(head.slice(0, head.lastIndexOf("\n") + 1));
    });
    return;
  }
  fileText(file).then(text => {
    pageState.chooseText(text);
    chosen();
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
    handleFile(input.files && input.files[0]);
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

// The server looks at no more than the header rows and 2,000 data rows, so
// only those travel: a file of hundreds of megabytes is inspected at once.
function headOf(text, lines) {
  let at = 0;
  for (let n = 0; n < lines; n++) {
    const next = text.indexOf("\n", at);
    if (next < 0) return text;
    at = next + 1;
  }
  return text.slice(0, at);
}

async function inspectCsv(text) {
  const run = ++inspectionRun;
  pageState.setImportChoice(null);
  inspection = null;
  try {
    const res = await api("/api/inspect", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ csv: headOf(text, 2004), asset_name: collect("f_", assetDefaults).asset_name })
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
