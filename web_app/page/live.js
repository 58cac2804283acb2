// Live page: the wells the program watches, with their sources, connection,
// last reading and lag, status, open alarms, rows today and errors, updated
// every few seconds while the page is shown; adding a well, pausing,
// resuming and removing it. Opening a well analyses its stored history (an
// assessment History keeps), and the Dashboard and Charts then follow it: a
// new analysis once new readings are stored, kept out of History, the charts
// kept at the range the user zoomed to. Any other analysis, or an assessment
// opened from History, ends the following.
"use strict";

const LIVE_POLL_MS = 3000;
// The shortest time between two analyses of a followed well.
let followEveryMs = 60000;
const LIVE_STATE_TEXT = { reading: "Reading", watching: "Watching", paused: "Paused", error: "Error", removed: "Removed, readings kept",
                          elsewhere: "Watched by another program", waiting: "Waiting for the other program to end" };
let liveWells = [];
// The well the dashboard follows: {id, rows, last, result}, `result` the
// shown result object its last analysis put on screen.
let following = null;
let liveBusy = false;

const wellPath = id => "/api/live/wells/" + encodeURIComponent(id);

function lagText(seconds) {
  if (typeof seconds !== "number") return "—";
  if (seconds < 0) return "ahead";
  if (seconds < 120) return seconds + " s";
  const minutes = seconds / 60;
  if (minutes < 120) return Math.round(minutes) + " min";
  const hours = minutes / 60;
  if (hours < 48) return hours.toFixed(1) + " h";
  return (hours / 24).toFixed(1) + " days";
}

function sourceText(s) {
  if (s.kind === "folder") return "Folder " + s.path + " (" + (s.pattern || "*.csv") + ")";
  if (s.kind === "mqtt") {
    return "MQTT " + (s.topic || "") + " at " + (s.broker || "") + (s.password_set ? " · password set" : "") +
      (s.primary_host_id ? " · primary host " + s.primary_host_id : "");
  }
  return s.kind;
}

function liveRow(w) {
  const tr = el("tr");
  tr.dataset.id = w.id;
  const sources = el("td", "sources", w.sources.map(sourceText).join("; ") || "—");
  const connection = el("td", "state-" + w.state, LIVE_STATE_TEXT[w.state] || w.state);
  connection.title = w.settings_error ? w.settings_error : w.sources.map(s => s.kind + ": " + (s.state || "not started") + (s.last_error ? " · " + s.last_error : "")).join("\n");
  const last = el("td", "", humanTime(w.last_reading));
  if (w.last_reading) last.title = w.last_reading;
  const status = el("td", "", w.status || "—");
  if (w.status) status.classList.add("status-" + w.status.toLowerCase());
  const errors = el("td", w.errors.length ? "errors" : "num", w.errors.length ? w.errors.length + " · " + w.errors[0].text : "0");
  if (w.errors.length) errors.title = w.errors.map(e => humanTime(e.time) + ": " + e.text).join("\n");
  const actions = el("td", "actions");
  if (w.watched) {
    actions.append(w.paused ? actionButton("Resume", "resume") : actionButton("Pause", "pause"), actionButton("Remove", "remove"));
  }
  actions.append(actionButton("Delete readings", "delete"));
  tr.append(el("td", "", w.id), el("td", "", w.asset), sources, connection, last, el("td", "num", lagText(w.lag_seconds)),
            status, el("td", "num", String(w.open_alarms)), el("td", "num", w.rows_today.toLocaleString()), errors, actions);
  return tr;
}

function drawLive() {
  const body = $("liveRows");
  if (!liveWells.length) {
    body.replaceChildren(messageRow("No well is watched yet: add one below.", 11));
    return;
  }
  body.replaceChildren(...liveWells.map(liveRow));
}

// A watch command holding the library watches the wells of its own
// configuration; this program lists them and takes the watching over once
// that command ends.
function drawElsewhere(other) {
  const note = $("liveElsewhere");
  note.hidden = !other;
  if (!other) return;
  note.textContent = "This library is watched by another program" + (other.process ? " (process " + other.process + ")" : "") +
    ": its wells are read there, and this program watches them itself once that program ends. A well added here waits until then; pausing it takes effect there too.";
}

// `quiet`: a poll, whose failure leaves the list as it was.
async function loadLive(quiet) {
  try {
    const res = await api("/api/live/wells");
    const answer = parseJson(await res.text());
    liveWells = answer.wells;
    drawElsewhere(answer.watched_elsewhere);
    drawLive();
  } catch (err) {
    if (!quiet) toast(errorText(err));
  }
}

function liveSource() {
  if ($("liveKind").value === "mqtt") {
    const source = { kind: "mqtt", broker: $("liveBroker").value.trim(), topic: $("liveTopic").value.trim(), payload: $("livePayload").value };
    for (const [key, id] of [["client_id", "liveClient"], ["username", "liveUser"], ["primary_host_id", "liveHost"]]) {
      const value = $(id).value.trim();
      if (value) source[key] = value;
    }
    if ($("livePassword").value) source.password = $("livePassword").value;
    return source;
  }
  const source = { kind: "folder", path: $("livePath").value.trim(), pattern: $("livePattern").value.trim() || "*.csv",
                   settle_seconds: Number($("liveSettle").value) };
  const choice = $("liveImport").value;
  if (choice === "remembered") source.import = $("liveAssetName").value.trim() || $("liveId").value.trim();
  if (choice === "telemetry") {
    if (!pageState.importChoice()) throw new Error("Choose a file and apply its columns on the Telemetry page first");
    source.import = pageState.importChoice();
  }
  if (choice === "json") {
    try {
      source.import = JSON.parse($("liveImportJson").value);
    } catch (ignored) {
      throw new Error("The import object is not JSON");
    }
  }
  return source;
}

async function addLiveWell() {
  try {
    const id = $("liveId").value.trim();
    if (!id) throw new Error("Give the well an id");
    const well = { id, sources: [liveSource()] };
    const asset = $("liveAssetName").value.trim();
    if (asset) well.asset = asset;
    await api("/api/live/wells", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(well) });
    $("livePassword").value = "";
    toast("Watching " + id);
    await loadLive();
  } catch (err) {
    toast(errorText(err));
  }
}

async function liveAction(id, action) {
  try {
    if (action === "delete") {
      if (!window.confirm("Stop watching " + id + " and delete its stored readings?")) return;
      await api(wellPath(id) + "/remove", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ delete_readings: true }) });
    } else {
      await api(wellPath(id) + "/" + action, { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" });
    }
    if (following && following.id === id && action === "delete") stopFollowing();
    await loadLive();
  } catch (err) {
    toast(errorText(err));
  }
}

// `follow`: a refresh of the followed well, which History does not keep;
// opening the well is the user's own analysis and is stored.
async function liveAnalysis(id, follow) {
  const request = { asset: collectAsset(), thresholds: collect("l_", limitDefaults), view: { width: viewWidth() } };
  if (follow) request.follow = true;
  const res = await api(wellPath(id) + "/analyze", {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(request)
  });
  return parseJson(await res.text());
}

// The answer shown as any analysis answer is.
function showLiveAnswer(data) {
  pageState.takeAnswer(data);
  rememberCurrent(data);
  render(data);
  renderCoverage(data.coverage);
  following = { id: data.live.id, rows: data.live.rows, last: data.live.last_reading, result: pageState.result(),
                analysed: Date.now() };
  $("liveText").textContent = "Following well " + data.live.id + " live · " + data.live.rows.toLocaleString() +
    " rows up to " + humanTime(data.live.last_reading);
  $("liveBar").hidden = false;
}

async function openLiveWell(id) {
  const main = $("main");
  if (main.classList.contains("busy")) return;
  main.classList.add("busy");
  progress("Analysing…");
  try {
    showLiveAnswer(await liveAnalysis(id));
    showPage("dashboard");
  } catch (err) {
    toast("Analysis failed: " + errorText(err));
  } finally {
    progress("");
    main.classList.remove("busy");
  }
}

function stopFollowing() {
  following = null;
  $("liveBar").hidden = true;
}

// A new analysis once the followed well has stored new readings, shown in
// place of the last with the charts at the user's zoom.
async function refreshFollowed() {
  if (!following) return;
  if (pageState.result() !== following.result) {
    stopFollowing();  // the user showed something else meanwhile
    return;
  }
  if ($("main").classList.contains("busy")) return;
  const res = await api(wellPath(following.id));
  const w = parseJson(await res.text());
  if (w.rows === following.rows && w.last_reading === following.last) return;
  // An analysis of the whole history costs the server its cores, so a well
  // that reads every second is analysed again once a minute, not once a poll.
  if (Date.now() - following.analysed < followEveryMs) return;
  const shown = following.result;
  const data = await liveAnalysis(following.id, true);
  const zoomed = await zoomedAnswer(data);
  const extra = zoomed ? await zoomExtras(data.live.id, data.extra_series, zoomed) : null;
  if (!following || pageState.result() !== shown) return;
  showLiveAnswer(data);
  if (zoomed) showZoom(zoomed, extra);
}

async function livePoll() {
  if (liveBusy || document.hidden) return;
  liveBusy = true;
  try {
    if ($("live").classList.contains("active")) await loadLive(true);
    await refreshFollowed();
  } catch (ignored) {
    // the next poll tries again
  } finally {
    liveBusy = false;
  }
}

$("liveKind").addEventListener("change", () => {
  const mqtt = $("liveKind").value === "mqtt";
  $("liveFolder").hidden = mqtt;
  $("liveMqtt").hidden = !mqtt;
});
$("liveImport").addEventListener("change", () => { $("liveImportJsonField").hidden = $("liveImport").value !== "json"; });
$("btnLiveAdd").addEventListener("click", addLiveWell);
$("btnLiveRefresh").addEventListener("click", () => loadLive());
$("btnLiveUnfollow").addEventListener("click", stopFollowing);
$("liveRows").addEventListener("click", event => {
  const tr = event.target.closest("tr[data-id]");
  if (!tr) return;
  const button = event.target.closest("button[data-action]");
  if (button) liveAction(tr.dataset.id, button.dataset.action);
  else openLiveWell(tr.dataset.id);
});
for (const link of document.querySelectorAll('.nav a[data-page="live"]')) {
  link.addEventListener("click", event => {
    event.preventDefault();
    showPage("live");
    loadLive();
  });
}
setInterval(livePoll, LIVE_POLL_MS);
