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
  minimum_head_retention_pct: "Minimum normalized head retention (%)"
};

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
    if (key === "notes") continue;
    form.append(formField("f_", key, value));
  }
  form.append(sectionTitle("Diagnostic thresholds"));
  for (const [key, value] of Object.entries(limitDefaults)) {
    form.append(formField("l_", key, value));
  }
}

function collect(prefix, defaults) {
  const out = {};
  for (const [key, def] of Object.entries(defaults)) {
    const input = document.getElementById(prefix + key);
    if (!input) out[key] = def;
    else if (typeof def === "number") out[key] = Number(input.value);
    else out[key] = input.value;
  }
  return out;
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
