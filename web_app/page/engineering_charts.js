// Charts page: the four engineering charts, redrawn with the health chart
// when the window changes size.
"use strict";

function renderCharts(r) {
  const s = r.series;
  drawLine("chart1", [
    { values: s.risk, scale: 100, color: "#0693e3", name: "Risk" },
    { values: s.anomaly, scale: 100, color: "#66778a", name: "Anomaly" }
  ], { min: 0, max: 100, lines: [65, 80] });
  drawLine("chart2", [
    { values: s.motor_temp_c, color: "#e45858", name: "Temp °C" },
    { values: s.motor_load_pct, color: "#0693e3", name: "Load %" }
  ]);
  drawLine("chart3", [
    { values: s.intake_pressure_psi, color: "#00b8a9", name: "Intake psi" },
    { values: s.liquid_rate_bpd, scale: 1 / 5, color: "#0693e3", name: "Rate / 5" }
  ]);
  const top = r.failure_modes.slice(0, 7);
  drawBars("chart4", top.map(m => m.mode), top.map(m => m.probability * 100));
}

let resizePending = false;
window.addEventListener("resize", () => {
  if (resizePending) return;
  resizePending = true;
  requestAnimationFrame(() => {
    resizePending = false;
    const shown = pageState.result();
    if (!shown) return;
    renderCharts(shown);
    drawHealth(shown);
  });
});
