// Alarms page: every asset's alarm episodes, the active ones first, with the
// alarm-system figures of the chosen period; acknowledging, shelving with a
// reason, and opening the assessment that found an episode with the charts
// zoomed to it. Also the count of unacknowledged alarms the navigation and
// the dashboard show.
"use strict";

const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];
const STATE_TEXT = {
  active_unacknowledged: "Active, unacknowledged",
  active_acknowledged: "Active, acknowledged",
  returned_unacknowledged: "Returned, unacknowledged",
  cleared: "Cleared",
  shelved: "Shelved"
};
let alarmList = [];
let shelving = null;  // the id of the alarm the shelve box is for

// A stored time written for people in this computer's local time, as
// "18 Dec 2026 10:49"; a text that is no time stays as it is.
function humanTime(text) {
  if (!text) return "—";
  const d = new Date(text);
  if (Number.isNaN(d.getTime())) return text;
  const two = n => String(n).padStart(2, "0");
  return `${d.getDate()} ${MONTHS[d.getMonth()]} ${d.getFullYear()} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

function durationText(start, end) {
  const ms = new Date(end || Date.now()).getTime() - new Date(start).getTime();
  if (!Number.isFinite(ms) || ms < 0) return "—";
  const minutes = Math.round(ms / 60000);
  if (minutes < 60) return minutes + " min";
  const hours = minutes / 60;
  if (hours < 48) return hours.toFixed(1) + " h";
  return (hours / 24).toFixed(1) + " days";
}

function alarmQuery() {
  const parts = [];
  const asset = $("alarmAsset").value;
  if (asset) parts.push("asset=" + encodeURIComponent(asset));
  const days = Number($("alarmPeriod").value);
  if (days) {
    const to = new Date();
    const from = new Date(to.getTime() - days * 86400000);
    parts.push("from=" + encodeURIComponent(from.toISOString()), "to=" + encodeURIComponent(to.toISOString()));
  }
  return parts.length ? "?" + parts.join("&") : "";
}

function showAlarmCount(count) {
  const badge = $("alarmNavCount");
  badge.textContent = String(count);
  badge.hidden = !count;
  const strip = $("alarmStrip");
  strip.textContent = count === 1 ? "1 unacknowledged alarm · Review on the Alarms page"
                                  : count + " unacknowledged alarms · Review on the Alarms page";
  strip.hidden = !count;
}

// Quietly: the count is a hint, and the page works without it.
async function refreshAlarmCount() {
  try {
    const res = await api("/api/alarms/count?state=active_unacknowledged,returned_unacknowledged");
    showAlarmCount(parseJson(await res.text()).count);
  } catch (ignored) {
    // left as it was
  }
}

function alarmRow(a) {
  const tr = el("tr");
  tr.dataset.id = a.id;
  const state = el("td", "state-" + a.state, STATE_TEXT[a.state] || a.state);
  if (a.state === "shelved") state.title = "Until " + humanTime(a.shelved_until) + ": " + (a.shelve_note || "");
  else if (a.acknowledged_at) state.title = "Acknowledged by " + a.acknowledged_by + ", " + humanTime(a.acknowledged_at)
    + (a.acknowledgement_note ? ": " + a.acknowledgement_note : "");
  const start = el("td", "", humanTime(a.start));
  start.title = a.start;
  const peak = el("td", "num", fixed(a.peak, 2));
  peak.title = "At " + humanTime(a.peak_at);
  const mode = a.leading_mode ? a.leading_mode + " (" + (a.mode_probability * 100).toFixed(0) + "%)" : "—";
  const actions = el("td", "actions");
  if (!a.acknowledged_at) actions.append(actionButton("Acknowledge", "acknowledge"));
  if (a.state === "shelved") actions.append(actionButton("Unshelve", "unshelve"));
  else if (a.state !== "cleared") actions.append(actionButton("Shelve", "shelve"));
  tr.append(state, el("td", "sev-" + String(a.severity).toLowerCase(), a.severity), el("td", "", a.asset_name), start,
            el("td", "num", durationText(a.start, a.end)), peak, el("td", "", a.leading_channel || "—"),
            el("td", "", mode), actions);
  return tr;
}

function drawAlarms(data) {
  alarmList = data.alarms;
  const open = alarmList.filter(a => !a.end);
  const closed = alarmList.filter(a => a.end);
  $("alarmActive").replaceChildren(...(open.length ? open.map(alarmRow) : [messageRow("No active alarms", 9)]));
  $("alarmClosed").replaceChildren(...(closed.length ? closed.map(alarmRow) : [messageRow("No closed alarms", 9)]));
  $("alarmShown").textContent = `${open.length} active, ${closed.length} closed`;
  const k = data.kpis;
  $("kPerDay").textContent = fixed(k.alarms_per_day, 1);
  $("kPeak").textContent = String(k.peak_per_10_minutes);
  $("kFlood").textContent = fixed(k.flood_share * 100, 1) + "%";
  $("kChatter").textContent = String(k.chattering);
  $("kStale").textContent = String(k.stale);
  $("kTop").textContent = fixed(k.top_10_share * 100, 0) + "%";
}

async function fillAlarmAssets() {
  const res = await api("/api/assets");
  const names = parseJson(await res.text()).map(a => a.name);
  const select = $("alarmAsset");
  const chosen = select.value;
  const options = [el("option", "", "All assets")];
  options[0].value = "";
  for (const name of names) {
    const o = el("option", "", name);
    o.value = name;
    options.push(o);
  }
  select.replaceChildren(...options);
  select.value = names.includes(chosen) ? chosen : "";
}

async function loadAlarms() {
  try {
    await fillAlarmAssets();
    const res = await api("/api/alarms" + alarmQuery());
    drawAlarms(parseJson(await res.text()));
    refreshAlarmCount();
  } catch (err) {
    toast(errorText(err));
  }
}

async function alarmAction(id, action, body) {
  try {
    await api("/api/alarms/" + id + "/" + action, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body || {})
    });
    await loadAlarms();
  } catch (err) {
    toast(errorText(err));
  }
}

function openShelveBox(id) {
  const a = alarmList.find(x => x.id === id);
  shelving = id;
  $("shelveTitle").textContent = "Shelve alarm of " + (a ? a.asset_name + " from " + humanTime(a.start) : "#" + id);
  $("shelveNote").value = "";
  $("shelveBox").hidden = false;
  $("shelveNote").focus();
}

function closeShelveBox() {
  shelving = null;
  $("shelveBox").hidden = true;
}

async function confirmShelve() {
  const note = $("shelveNote").value.trim();
  if (!note) {
    toast("Say why the alarm is shelved");
    return;
  }
  const id = shelving;
  closeShelveBox();
  await alarmAction(id, "shelve", { hours: Number($("shelveHours").value), note });
}

// The assessment that found the episode, with the charts zoomed to it.
async function openAlarm(id) {
  const a = alarmList.find(x => x.id === id);
  if (!a) return;
  if (!a.assessment_id) {
    toast("No stored assessment holds this alarm");
    return;
  }
  await openAssessment(a.assessment_id);
  showPage("charts");
  await zoomChartsTo(a.start, a.end || null);
}

function onAlarmTable(event) {
  const tr = event.target.closest("tr[data-id]");
  if (!tr) return;
  const id = Number(tr.dataset.id);
  const button = event.target.closest("button[data-action]");
  if (!button) {
    openAlarm(id);
    return;
  }
  if (button.dataset.action === "shelve") openShelveBox(id);
  else alarmAction(id, button.dataset.action);
}

// The rows of `result` each episode covers, as [first, last, severity] of
// the result's own rows; an open episode runs to the last row.
function alarmSpans(result) {
  const alarms = result && result.alarms;
  if (!alarms || !alarms.length) return [];
  const times = result.timestamps;
  const spans = [];
  for (const a of alarms) {
    let first = -1, last = -1;
    for (let i = 0; i < times.length; i++) {
      if (times[i] < a.start) continue;
      if (a.end !== null && a.end !== undefined && times[i] >= a.end) break;
      if (first < 0) first = i;
      last = i;
    }
    if (first >= 0) spans.push([first, last, a.severity]);
  }
  return spans;
}

for (const id of ["alarmActive", "alarmClosed"]) $(id).addEventListener("click", onAlarmTable);
$("btnAlarmRefresh").addEventListener("click", loadAlarms);
$("alarmAsset").addEventListener("change", loadAlarms);
$("alarmPeriod").addEventListener("change", loadAlarms);
$("btnShelveCancel").addEventListener("click", closeShelveBox);
$("btnShelveConfirm").addEventListener("click", confirmShelve);
$("shelveNote").addEventListener("keydown", event => { if (event.key === "Enter") confirmShelve(); });
$("alarmStrip").addEventListener("click", () => { showPage("alarms"); loadAlarms(); });
for (const [button, kind] of [["btnAlarmCsv", "csv"], ["btnAlarmPdf", "pdf"]]) {
  $(button).addEventListener("click", async () => {
    try {
      const res = await api("/api/alarms/export/" + kind + alarmQuery());
      saveBlob(await res.blob(), downloadName(res.headers.get("Content-Disposition")) || "Ravolith-Alarms." + kind);
    } catch (err) {
      toast(errorText(err));
    }
  });
}
for (const link of document.querySelectorAll('.nav a[data-page="alarms"]')) {
  link.addEventListener("click", event => {
    event.preventDefault();
    showPage("alarms");
    loadAlarms();
  });
}
refreshAlarmCount();
// Watched wells open and close episodes with nobody at the page: the badge
// and the dashboard's strip follow them while the page is in view.
let alarmCountEveryMs = 30000;
let alarmCountAt = performance.now();
setInterval(() => {
  if (document.hidden || performance.now() - alarmCountAt < alarmCountEveryMs) return;
  alarmCountAt = performance.now();
  refreshAlarmCount();
}, 1000);
