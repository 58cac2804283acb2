// How the page shows answers whose numbers are chosen here: the fixed risk
// colour bounds, the part of the downhole drawing each leading mode lights
// and the label it shows there and on the bars, the forecast banner's signs,
// and numbers that are not finite, from a fixed answer and from the real
// program.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { analyzeBy, openPage, startProgram, toastText } from "./harness.mjs";

let program;
before(async () => { program = await startProgram(); });
after(async () => { await program.stop(); });

const show = (page, label) => page.locator("nav button", { hasText: label }).click();

// The demo answer the page received, with some members replaced, as the
// server would write it: a member given as "@Infinity@" or "@NaN@" becomes the
// bare token.
function answerText(data, edit) {
  const copy = structuredClone(data);
  edit(copy.result);
  return JSON.stringify(copy).replace(/"@(-?Infinity|NaN)@"/g, "$1");
}

// Runs an analysis whose answer is `text`, and reads what the page shows.
async function shown(page, text) {
  await page.route("**/api/analyze", route => route.fulfill({ status: 200, contentType: "application/json", body: text }));
  await analyzeBy(page, () => page.getByRole("button", { name: "Run analysis" }).click());
  await page.unroute("**/api/analyze");
  return page.evaluate(() => ({
    toast: document.getElementById("toast").textContent,
    status: getComputedStyle(document.getElementById("mStatus")).color,
    days: document.getElementById("mDays").textContent,
    risk: [svgRisk.textContent, svgRisk.getAttribute("fill")],
    mode: svgMode.textContent,
    lit: [...document.querySelectorAll("[data-part]")].filter(p => p.getAttribute("fill") !== "#829bb0").map(p => p.dataset.part),
    litFill: [...new Set([...document.querySelectorAll("[data-part]")].map(p => p.getAttribute("fill")))],
    forecastDays: document.getElementById("forecastDays").textContent,
    forecastText: document.getElementById("forecastText").textContent,
  }));
}

test("risk colours keep their fixed bounds and each leading mode lights its part under its label", async () => {
  const { page, context, data, errors } = await openPage(program);
  const AMBER = "#f4b942", RED = "#e45858", GREEN = "#25a962";
  const cases = [
    { mode: "Motor overheating / cooling loss", risk: 0.8, part: "motor", colour: RED, status: "rgb(228, 88, 88)", svgMode: "Motor overheating" },
    { mode: "Gas interference / gas lock", risk: 0.5, part: "intake", colour: AMBER, status: "rgb(244, 185, 66)", svgMode: "Gas interference" },
    { mode: "Scale or hydraulic restriction", risk: 0.79, part: "pump", colour: AMBER, status: "rgb(244, 185, 66)", svgMode: "Scale or hydraulic restriction" },
    { mode: "Pump wear / erosion", risk: 0.45, part: "pump", colour: AMBER, status: "rgb(244, 185, 66)", svgMode: "Pump wear" },
    { mode: "Electrical insulation / cable", risk: 0.44, part: "motor", colour: GREEN, status: "rgb(37, 169, 98)", svgMode: "Electrical insulation" },
    { mode: "Bearing / mechanical degradation", risk: 0, part: "pump", colour: GREEN, status: "rgb(37, 169, 98)", svgMode: "Bearing" },
    { mode: "Underload / pump-off", risk: 0.65, part: "pump", colour: AMBER, status: "rgb(244, 185, 66)", svgMode: "Underload" },
    { mode: "Overload / high drag", risk: 1, part: "pump", colour: RED, status: "rgb(228, 88, 88)", svgMode: "Overload" },
  ];
  for (const c of cases) {
    const got = await shown(page, answerText(data, r => {
      r.latest_risk = c.risk;
      r.failure_modes[0].mode = c.mode;
    }));
    assert.deepEqual(
      { status: got.status, risk: got.risk, mode: got.mode, lit: got.lit, fills: got.litFill.sort() },
      { status: c.status, risk: [Math.round(c.risk * 100) + "%", c.colour], mode: c.svgMode, lit: [c.part],
        fills: ["#829bb0", c.colour].sort() },
      c.mode);
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test("the failure-mode bars name each mode by its label", async () => {
  const { page, context, data, errors } = await openPage(program);
  // As the product defines them, written out here rather than read from the page.
  const LABEL = {
    "Motor overheating / cooling loss": "Motor overheating",
    "Gas interference / gas lock": "Gas interference",
    "Scale or hydraulic restriction": "Scale or hydraulic restriction",
    "Pump wear / erosion": "Pump wear",
    "Electrical insulation / cable": "Electrical insulation",
    "Bearing / mechanical degradation": "Bearing",
    "Underload / pump-off": "Underload",
    "Overload / high drag": "Overload",
  };
  await show(page, "Charts");
  // The canvas keeps no text, so the bar chart's words are caught as drawn.
  const drawn = await page.evaluate(() => {
    const texts = [];
    const fillText = CanvasRenderingContext2D.prototype.fillText;
    CanvasRenderingContext2D.prototype.fillText = function (text, ...rest) {
      if (this.canvas.id === "chart4") texts.push(text);
      return fillText.call(this, text, ...rest);
    };
    try {
      renderCharts(pageState.result());
    } finally {
      CanvasRenderingContext2D.prototype.fillText = fillText;
    }
    return texts.filter(t => !t.endsWith("%"));
  });
  assert.deepEqual(drawn, data.result.failure_modes.slice(0, 7).map(m => LABEL[m.mode]));
  assert.deepEqual(errors, []);
  await context.close();
});

test("the forecast banner: signs of the trend, and numbers that are not finite", async () => {
  const { page, context, data, errors } = await openPage(program);
  const forecast = {
    predicted_days_to_critical: 12.25, earliest_days: 3.0, latest_days: 21.5, predicted_date: "2026-02-12",
    method: "health-index trend to critical threshold", trend_per_day: 0, trend_r2: 0.5, confidence: 0.625,
  };
  const tail = ". This is a planning range, not a guaranteed failure date.";
  const cases = [
    { set: {}, days: "12", big: "12.3 days to critical",
      text: "Range 3.0–21.5 days · predicted date 2026-02-12 · health-index trend to critical threshold · trend +0.0000 risk/day · R² 0.50 · confidence 63%" },
    { set: { trend_per_day: -0.00125 }, days: "12", big: "12.3 days to critical",
      text: "Range 3.0–21.5 days · predicted date 2026-02-12 · health-index trend to critical threshold · trend -0.0013 risk/day · R² 0.50 · confidence 63%" },
    { set: { predicted_days_to_critical: "@Infinity@", latest_days: "@Infinity@", earliest_days: 0, predicted_date: "9999-12-31" },
      days: "Infinity", big: "Infinity days to critical",
      text: "Range 0.0–Infinity days · predicted date 9999-12-31 · health-index trend to critical threshold · trend +0.0000 risk/day · R² 0.50 · confidence 63%" },
    { set: { trend_r2: "@NaN@", trend_per_day: "@-Infinity@" }, days: "12", big: "12.3 days to critical",
      text: "Range 3.0–21.5 days · predicted date 2026-02-12 · health-index trend to critical threshold · trend -Infinity risk/day · R² N/A · confidence 63%" },
    { set: { trend_per_day: "@NaN@" }, days: "12", big: "12.3 days to critical",
      text: "Range 3.0–21.5 days · predicted date 2026-02-12 · health-index trend to critical threshold · trend N/A risk/day · R² 0.50 · confidence 63%" },
  ];
  for (const c of cases) {
    const got = await shown(page, answerText(data, r => { r.forecast = { ...forecast, ...c.set }; }));
    assert.equal(got.toast, "Analysis complete and stored locally", JSON.stringify(c.set));
    assert.deepEqual([got.days, got.forecastDays, got.forecastText], [c.days, c.big, c.text + tail], JSON.stringify(c.set));
  }
  assert.deepEqual(errors, []);
  await context.close();
});

test("an analysis whose forecast range is infinite renders, and so does its stored assessment", async () => {
  // Flat telemetry gives no rising trend, so the run-life hazard answers, and
  // a baseline life near the largest double makes the upper bound infinite.
  const rows = ["timestamp,motor_current_a,motor_voltage_v,motor_temp_c,intake_temp_c,intake_pressure_psi," +
                "discharge_pressure_psi,vibration_g,frequency_hz,liquid_rate_bpd"];
  for (let day = 10; day < 30; day++) rows.push(`2026-01-${day}T00:00:00+00:00,90,2200,110,80,600,2500,0.1,60,1500`);
  const { page, context, errors } = await openPage(program);
  await page.setInputFiles("#csvFile", program.file("flat.csv", rows.join("\r\n") + "\r\n"));
  await toastText(page, "CSV loaded. Run analysis when ready.");
  await show(page, "Asset & limits");
  await page.fill("#f_asset_name", "Long-Life");
  await page.fill("#f_baseline_mtbf_days", "1.7e308");
  const { status, text } = await analyzeBy(page, () => page.getByRole("button", { name: "Apply and analyze" }).click());
  assert.equal(status, 200);
  assert.match(text, /"latest_days": Infinity/);
  await toastText(page, "Analysis complete and stored locally");
  const banner = () => page.locator("#forecastText").textContent();
  assert.match(await banner(), /^Range \S+–Infinity days · predicted date 9999-12-31 · baseline run-life hazard/);

  const listed = page.waitForResponse(r => r.url().includes("/api/assessments?"));
  await page.getByRole("link", { name: "History" }).click();
  await listed;
  const asset = page.locator('#histAssets tr[data-name="Long-Life"]');
  if (!(await asset.evaluate(tr => tr.classList.contains("chosen")))) {
    const relisted = page.waitForResponse(r => r.url().includes("/api/assessments?"));
    await asset.click();
    await relisted;
  }
  await page.evaluate(() => { document.getElementById("forecastText").textContent = ""; });
  await page.locator("#histRows tr[data-id] button.open").first().click();
  await page.locator("#viewBar").waitFor();
  assert.match(await page.locator("#viewText").textContent(), /^Viewing assessment #\d+ of Long-Life from /);
  assert.match(await banner(), /–Infinity days/);
  assert.deepEqual(errors, []);
  await context.close();
});
