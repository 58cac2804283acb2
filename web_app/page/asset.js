// Asset & limits page: the asset and threshold forms, read back into the
// request, and the project file saved from and opened into the session.
"use strict";

const assetDefaults = __ASSET_DEFAULTS__;
const limitDefaults = __LIMIT_DEFAULTS__;
const labels = {
  asset_name: "Asset ID",
  well_name: "Well",
  install_date: "Install date (YYYY-MM-DD)",
  rated_current_a: "Rated current (A)",
  rated_voltage_v: "Rated voltage (V)",
  rated_power_factor: "Power factor",
  rated_motor_efficiency: "Motor efficiency",
  motor_temp_limit_c: "Operating temperature limit (°C)",
  insulation_class_temp_c: "Insulation class temperature (°C)",
  pump_stages: "Pump stages",
  pump_od_in: "Pump OD (in)",
  casing_id_in: "Casing ID (in)",
  fluid_specific_gravity: "Fluid specific gravity",
  baseline_mtbf_days: "Baseline MTTF/MTBF (days)",
  expected_bep_rate_bpd: "Expected BEP rate (BPD)",
  minimum_cooling_velocity_ft_s: "Minimum cooling velocity (ft/s)",
  alert_threshold: "Alert risk (0–1)",
  critical_threshold: "Critical risk (0–1)",
  high_motor_temp_c: "High motor temperature (°C)",
  high_vibration_g: "High vibration (g)",
  high_current_pct: "High load (%)",
  low_current_pct: "Low load (%)",
  high_phase_imbalance_pct: "High phase imbalance (%)",
  high_leakage_ma: "High leakage (mA)",
  high_gvf_pct: "High intake GVF (%)",
  high_sand_ppm: "High sand (ppm)",
  low_intake_pressure_psi: "Low intake pressure (psi)",
  low_efficiency_proxy_pct: "Low efficiency proxy (%)",
  minimum_head_retention_pct: "Minimum normalized head retention (%)",
  alarm_baseline_start: "Alarm baseline from (time)",
  alarm_baseline_end: "Alarm baseline to (time)",
  alarm_parameters: "Alarm parameter overrides (name=value, …)"
};

// An asset may pin its alarm baseline and override alarm parameters. These
// members come only when set, so they have a form of their own below the
// asset's and are left out of `collect`: a request without them is the one
// the page has always sent.
const ALARM_KEYS = ["alarm_baseline_start", "alarm_baseline_end", "alarm_parameters"];
const alarmParameterDefaults = __ALARM_PARAMETERS__;

function overridesText(overrides) {
  return Object.entries(overrides || {}).map(([name, value]) => name + "=" + value).join(", ");
}

// "name=value" pairs between commas, semicolons or line breaks: true and
// false for a flag, a number otherwise. A value that is no number goes as
// its text, for the server to refuse by name with the rest of its checks.
function parseOverrides(text) {
  const out = {};
  for (const part of text.split(/[,;\n]/)) {
    const pair = part.trim();
    if (!pair) continue;
    const eq = pair.indexOf("=");
    const name = eq < 0 ? pair : pair.slice(0, eq).trim();
    const value = eq < 0 ? "" : pair.slice(eq + 1).trim();
    if (!name || !value) throw new Error("Write each alarm parameter override as name=value, not '" + pair + "'.");
    const number = Number(value);
    out[name] = value === "true" ? true : value === "false" ? false : Number.isNaN(number) ? value : number;
  }
  return out;
}

function buildAlarmForm() {
  const form = $("alarmForm");
  form.replaceChildren();
  form.append(sectionTitle("Alarm baseline and parameters"));
  form.append(formField("a_", "alarm_baseline_start", assetDefaults.alarm_baseline_start || ""));
  form.append(formField("a_", "alarm_baseline_end", assetDefaults.alarm_baseline_end || ""));
  form.append(formField("a_", "alarm_parameters", overridesText(assetDefaults.alarm_parameters)));
  $("a_alarm_baseline_start").placeholder = "2026-01-01T00:00:00+00:00";
  $("a_alarm_baseline_end").placeholder = "2026-01-08T00:00:00+00:00";
  $("a_alarm_parameters").placeholder = "on_level=6, off_hold_rows=20";
  form.append(el("p", "formhint",
    "With both times set, the alarm episodes are measured against the rows between them (the times as the " +
    "history writes them); left empty, against the analysis's own first rows. Parameters and their defaults: " +
    overridesText(alarmParameterDefaults) + "."));
}

function sectionTitle(text) {
  return el("h3", "sectiontitle", text);
}

function formField(prefix, key, value) {
  const wrap = el("div", "field");
  const label = el("label", "", Object.prototype.hasOwnProperty.call(labels, key) ? labels[key] : key);
  label.htmlFor = prefix + key;
  const input = el("input");
  input.type = "text";
  input.id = prefix + key;
  input.name = key;
  input.autocomplete = "off";
  input.spellcheck = false;
  input.value = String(value);
  wrap.append(label, input);
  return wrap;
}

function buildForms() {
  const form = $("assetForm");
  form.replaceChildren();
  form.append(sectionTitle("Installed ESP and well"));
  for (const [key, value] of Object.entries(assetDefaults)) {
    if (key === "notes" || ALARM_KEYS.includes(key)) continue;
    form.append(formField("f_", key, value));
  }
  form.append(sectionTitle("Diagnostic thresholds"));
  for (const [key, value] of Object.entries(limitDefaults)) {
    form.append(formField("l_", key, value));
  }
  buildAlarmForm();
}

function collect(prefix, defaults) {
  const out = {};
  for (const [key, def] of Object.entries(defaults)) {
    if (ALARM_KEYS.includes(key)) continue;
    const input = document.getElementById(prefix + key);
    if (!input) out[key] = def;
    else if (typeof def === "number") out[key] = Number(input.value);
    else out[key] = input.value;
  }
  return out;
}

// The asset of an analysis request: the form's members, then the alarm
// members that are set.
function collectAsset() {
  const asset = collect("f_", assetDefaults);
  const start = $("a_alarm_baseline_start").value.trim();
  const end = $("a_alarm_baseline_end").value.trim();
  const overrides = parseOverrides($("a_alarm_parameters").value);
  if (start) asset.alarm_baseline_start = start;
  if (end) asset.alarm_baseline_end = end;
  if (Object.keys(overrides).length > 0) asset.alarm_parameters = overrides;
  return asset;
}

async function saveProject() {
  try {
    const res = await api("/api/project");
    saveBlob(await res.blob(), downloadName(res.headers.get("Content-Disposition")) || "project.json");
  } catch (err) {
    toast(errorText(err));
  }
}

// The forms show what the server now holds, so the next analysis sends the
// project's values back rather than the ones from before it was opened.
async function takeProjectRecords() {
  const res = await api("/api/project");
  const project = parseJson(await res.text());
  for (const key of Object.keys(assetDefaults)) if (key in project.asset) assetDefaults[key] = project.asset[key];
  for (const key of ALARM_KEYS) {
    if (key in project.asset) assetDefaults[key] = project.asset[key];
    else delete assetDefaults[key];
  }
  for (const key of Object.keys(limitDefaults)) if (key in project.thresholds) limitDefaults[key] = project.thresholds[key];
  buildForms();
}

function openProjectFile(file) {
  if (!file) return;
  const reader = new FileReader();
  reader.onload = async () => {
    const main = $("main");
    main.classList.add("busy");
    try {
      const res = await api("/api/project", {
        method: "POST",
        headers: { "Content-Type": "application/json" },
        body: String(reader.result)
      });
      const data = parseJson(await res.text());
      pageState.takeAnswer(data);
      rememberCurrent(data);
      render(data);
      renderCoverage(data.coverage);
      await takeProjectRecords();
      toast("Project " + file.name + " opened and analysed");
    } catch (err) {
      toast(errorText(err));
    } finally {
      main.classList.remove("busy");
    }
  };
  reader.readAsText(file, "UTF-8");
}

$("btnSaveProject").addEventListener("click", saveProject);
$("projectFile").addEventListener("change", event => {
  const input = event.target;
  openProjectFile(input.files && input.files[0]);
  input.value = "";
});
