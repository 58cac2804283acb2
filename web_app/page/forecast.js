// Forecast & sensitivity page: the forecast banner and the sensitivity run.
"use strict";

function renderForecast(r) {
  const f = r.forecast;
  $("forecastDays").textContent = fixed(f.predicted_days_to_critical, 1) + " days to critical";
  // A negative trend brings its own minus; a missing one takes no sign.
  const sign = typeof f.trend_per_day === "number" && f.trend_per_day >= 0 ? "+" : "";
  $("forecastText").textContent =
    "Range " + fixed(f.earliest_days, 1) + "–" + fixed(f.latest_days, 1) + " days · predicted date " +
    f.predicted_date + " · " + f.method + " · trend " + sign + fixed(f.trend_per_day, 4) + " risk/day · R² " +
    fixed(f.trend_r2, 2) + " · confidence " + fixed(f.confidence * 100, 0) +
    "%. This is a planning range, not a guaranteed failure date.";
}

async function runSensitivity() {
  if (!pageState.result()) {
    toast("Run an analysis first");
    return;
  }
  try {
    const body = {
      parameter: $("sensParameter").value,
      min: Number($("sensMin").value),
      max: Number($("sensMax").value),
      steps: Number($("sensSteps").value)
    };
    const res = await api("/api/sensitivity", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body)
    });
    const rows = parseJson(await res.text());
    drawLine("sensChart", [
      { values: rows.map(x => x.risk_pct), color: palette.CYAN, name: "Risk %" },
      { values: rows.map(x => x.days_to_critical), color: palette.AMBER, name: "Days to critical" }
    ]);
    toast("Sensitivity complete");
  } catch (err) {
    toast(errorText(err));
  }
}

$("btnSens").addEventListener("click", runSensitivity);
