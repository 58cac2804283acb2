// The downhole drawing highlights the part the failure-mode table gives the
// leading mode, in the risk colour, and greys the rest.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { analyzeBy, openPage, parseAnswer, startProgram } from "./harness.mjs";

// As the product defines it, written out here rather than read from the page.
const PART = {
  "Motor overheating / cooling loss": "motor",
  "Gas interference / gas lock": "intake",
  "Scale or hydraulic restriction": "pump",
  "Pump wear / erosion": "pump",
  "Electrical insulation / cable": "motor",
  "Bearing / mechanical degradation": "pump",
  "Underload / pump-off": "pump",
  "Overload / high drag": "pump",
};

let program;
before(async () => { program = await startProgram(); });
after(async () => { await program.stop(); });

test("the leading mode's part takes the risk colour", async () => {
  const { page, context } = await openPage(program);
  const seen = new Set();
  // The default limits (a pump mode leads the demo), then limits that calm
  // the pump screens and wake the motor ones.
  const motorFirst = { l_high_motor_temp_c: "50", l_high_leakage_ma: "0.01", l_high_phase_imbalance_pct: "0.01",
                       l_high_vibration_g: "10", l_low_efficiency_proxy_pct: "-100", f_minimum_cooling_velocity_ft_s: "100" };
  for (const limits of [null, motorFirst]) {
    if (limits !== null) {
      await page.locator("nav button", { hasText: "Asset & limits" }).click();
      for (const [id, value] of Object.entries(limits)) await page.fill("#" + id, value);
    }
    const click = limits === null
      ? () => page.click("#btnAnalyze")
      : () => page.getByRole("button", { name: "Apply and analyze" }).click();
    const { text } = await analyzeBy(page, click);
    const r = parseAnswer(text).result;
    const want = PART[r.failure_modes[0].mode];
    assert.ok(want, r.failure_modes[0].mode);
    seen.add(want);
    // The risk figure in the drawing carries the risk colour (its bounds are
    // checked against fixed cases elsewhere); the lit part must share it.
    const riskFill = await page.locator("#svgRisk").getAttribute("fill");
    assert.notEqual(riskFill, "#829bb0");
    for (const part of ["motor", "intake", "seal", "pump"]) {
      const fill = await page.locator(`#downhole [data-part="${part}"]`).getAttribute("fill");
      assert.equal(fill, part === want ? riskFill : "#829bb0", `${r.failure_modes[0].mode}: ${part}`);
    }
  }
  assert.ok(seen.has("pump"), "a pump mode led the demo");
  assert.ok(seen.has("motor"), "a motor mode led at the motor-first limits");
  await context.close();
});
