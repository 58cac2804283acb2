// Requests, answers and texts shared by every page: the session token, the
// request functions, reading an answer's JSON, notices, the progress line,
// downloads, and the small builders of text-only elements and table parts.
"use strict";

const TOKEN = "__TOKEN__";

function $(id) { return document.getElementById(id); }

// Builds an element whose content is plain text: server and file texts never
// pass through an HTML parser.
function el(tag, cls, text) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (text !== undefined) node.textContent = text;
  return node;
}

// A table's button names what it does in data-action, which the table's one
// click handler reads.
function actionButton(label, action) {
  const b = el("button", "", label);
  b.type = "button";
  b.dataset.action = action;
  return b;
}

// A row of one cell across the table's `columns`, saying why it has no rows.
function messageRow(text, columns) {
  const tr = el("tr");
  const td = el("td", "", text);
  td.colSpan = columns;
  tr.append(td);
  return tr;
}

// The server writes non-finite reals as the bare tokens NaN, Infinity and
// -Infinity, which strict JSON rejects. Outside strings an infinity is read as
// the infinite number it is, so that it shows as the browser formats it (an
// infinite day count is a count, not a missing one), and NaN, the system's
// mark of a missing value, as null. Most answers hold none, so the strict
// parse runs first, and only a text it refuses is rewritten, once, token by
// token.
function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch (strictError) {
    return JSON.parse(withStandardNumbers(text));
  }
}

// Replaces the bare tokens outside strings: NaN by null, Infinity by 1e999,
// a number too large for a double, which JSON.parse reads as Infinity (a
// leading minus stays and makes it -Infinity). Quotes are found with indexOf,
// so the walk costs little beyond one copy of the text.
function withStandardNumbers(text) {
  const parts = [];
  let copied = 0;
  let pos = 0;
  let inString = false;
  let quote = text.indexOf('"');
  for (;;) {
    const nan = text.indexOf("NaN", pos);
    const inf = text.indexOf("Infinity", pos);
    const at = nan < 0 ? inf : inf < 0 ? nan : Math.min(nan, inf);
    if (at < 0) break;
    while (quote >= 0 && quote < at) {
      let slashes = 0;
      while (text.charCodeAt(quote - 1 - slashes) === 92) slashes++;
      if (slashes % 2 === 0) inString = !inString;
      quote = text.indexOf('"', quote + 1);
    }
    const length = at === nan ? 3 : 8;
    if (!inString) {
      parts.push(text.slice(copied, at), at === nan ? "null" : "1e999");
      copied = at + length;
    }
    pos = at + length;
  }
  if (copied === 0) return text;
  parts.push(text.slice(copied));
  return parts.join("");
}

// A number as the page shows it: fixed-point with `digits` decimals as the
// browser writes it, so an infinite one reads "Infinity"; a number the answer
// leaves out, or a NaN read as null, reads "N/A".
function fixed(v, digits) {
  return typeof v === "number" ? v.toFixed(digits) : "N/A";
}

async function api(path, opts) {
  const options = Object.assign({}, opts || {});
  const headers = new Headers(options.headers || {});
  headers.set("X-RVLT-Token", TOKEN);
  options.headers = headers;
  const res = await fetch(path, options);
  if (res.status < 200 || res.status > 299) {
    const body = await res.text();
    throw new Error(body || res.statusText);
  }
  return res;
}

// A notice stays 2.6 s from its own showing: an earlier notice's timer does
// not cut a later one short.
let toastTimer = null;
function toast(msg) {
  const t = $("toast");
  t.textContent = msg;
  t.classList.add("show");
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.remove("show"), 2600);
}

function progress(text) {
  const box = $("progress");
  box.textContent = text || "";
  box.hidden = !text;
}

// The width, in device pixels, of the widest plot the page draws a series
// in, within the range the server draws views for.
function viewWidth() {
  let css = 0;
  for (const id of lineCharts) css = Math.max(css, $(id).clientWidth || 700);
  const pixels = Math.round(plotWidth(css) * (window.devicePixelRatio || 1));
  return Math.min(10000, Math.max(100, pixels));
}

// One request through XMLHttpRequest, whose upload and download progress the
// progress line shows as `label` percentages; `busy` shows while the server
// works, with the seconds it has taken so far.
function sendWithProgress(method, path, body, labels) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open(method, path);
    xhr.setRequestHeader("X-RVLT-Token", TOKEN);
    if (labels.type) xhr.setRequestHeader("Content-Type", labels.type);
    xhr.responseType = "text";
    let timer = null;
    const stopTimer = () => { if (timer) clearInterval(timer); timer = null; };
    xhr.upload.onprogress = event => {
      if (event.lengthComputable && event.total > 0 && labels.sending) {
        progress(labels.sending + " " + Math.floor(100 * event.loaded / event.total) + "%");
      }
    };
    xhr.upload.onload = () => {
      if (!labels.busy) return;
      const started = performance.now();
      progress(labels.busy + " 0 s");
      timer = setInterval(() => progress(labels.busy + " " + Math.round((performance.now() - started) / 1000) + " s"), 1000);
    };
    xhr.onprogress = event => {
      stopTimer();
      if (event.lengthComputable && event.total > 0) {
        progress("Receiving… " + Math.floor(100 * event.loaded / event.total) + "%");
      }
    };
    xhr.onload = () => {
      stopTimer();
      if (xhr.status < 200 || xhr.status > 299) reject(new Error(xhr.responseText || xhr.statusText));
      else resolve(xhr.responseText);
    };
    xhr.onerror = () => { stopTimer(); reject(new Error("The request could not be sent.")); };
    xhr.onabort = () => { stopTimer(); reject(new Error("Cancelled.")); };
    if (labels.track) labels.track(xhr);
    xhr.send(body);
  });
}

// Sends the analysis request and resolves with the answer's text.
function sendAnalysis(body) {
  return sendWithProgress("POST", "/api/analyze", body, {
    type: "application/json", sending: "Sending…", busy: "Analysing…",
    track: xhr => { pageState.setAnalysisRequest(xhr); }
  }).finally(() => { pageState.setAnalysisRequest(null); });
}

// The request stays this file's own; whoever offers Cancel asks for it here.
// sendAnalysis rejects with "Cancelled." once the abort lands.
function abortAnalysis() {
  const request = pageState.analysisRequest();
  if (request) request.abort();
}

// Sends a chosen file's bytes as they are; resolves with the upload's ID.
async function uploadFile(file) {
  const text = await sendWithProgress("POST", "/api/uploads", file, {
    type: file.type === "text/csv" ? "text/csv" : "application/octet-stream", sending: "Uploading…"
  });
  return parseJson(text).upload;
}

function errorText(err) {
  return err && err.message !== undefined ? err.message : String(err);
}

function saveBlob(blob, name) {
  const url = URL.createObjectURL(blob);
  const link = el("a");
  link.href = url;
  link.download = name;
  link.style.display = "none";
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// The name the server gave the download. An RFC 5987 filename* (which the
// server adds for names a quoted string cannot carry) wins over the plain one.
function downloadName(disposition) {
  if (!disposition) return "";
  const extended = /filename\*\s*=\s*([^']*)'[^']*'([^;]*)/i.exec(disposition);
  if (extended) {
    try {
      const name = decodeURIComponent(extended[2].trim());
      if (name.length >= 1) return name;
    } catch (ignored) {
      // A malformed escape falls back to the plain parameter.
    }
  }
  const at = disposition.indexOf("filename=");
  if (at < 0) return "";
  let rest = disposition.slice(at + "filename=".length);
  if (rest.startsWith('"')) rest = rest.slice(1);
  const end = rest.search(/[";]/);
  return end < 0 ? rest : rest.slice(0, end);
}
