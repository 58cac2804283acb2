// The asset form's alarm baseline and parameter overrides: set, sent with
// the analysis, kept by the session for the next page load, cleared again;
// a period that ends before it starts is refused with the server's words.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { analyzeBy, openPage, startProgram, toastText } from "./harness.mjs";

let program;
before(async () => { program = await startProgram(); });
after(async () => { await program.stop(); });

const show = (page, label) => page.locator("nav button", { hasText: label }).click();
const apply = page => analyzeBy(page, () => page.getByRole("button", { name: "Apply and analyze" }).click());

test("a pinned alarm baseline is sent, kept for the next page load and cleared", async () => {
  const { page, context, data, errors } = await openPage(program);
  const times = data.result.timestamps;
  await show(page, "Asset & limits");
  const plainKeys = Object.keys((await apply(page)).body.asset);
  assert.equal(await page.locator("#a_alarm_baseline_start").inputValue(), "");
  await page.fill("#a_alarm_baseline_start", times[0]);
  await page.fill("#a_alarm_baseline_end", times[300]);
  await page.fill("#a_alarm_parameters", "on_level=6; use_anomaly_score=true");
  const pinned = await apply(page);
  assert.equal(pinned.status, 200, pinned.text);
  assert.deepEqual(Object.keys(pinned.body.asset), [...plainKeys, "alarm_baseline_start", "alarm_baseline_end", "alarm_parameters"]);
  assert.deepEqual(pinned.body.asset.alarm_parameters, { on_level: 6, use_anomaly_score: true });

  // A new page shows what the session holds, and analyses with it.
  const again = await openPage(program);
  assert.equal(await again.page.locator("#a_alarm_baseline_start").inputValue(), times[0]);
  assert.equal(await again.page.locator("#a_alarm_baseline_end").inputValue(), times[300]);
  assert.equal(await again.page.locator("#a_alarm_parameters").inputValue(), "on_level=6, use_anomaly_score=true");
  assert.equal(await again.page.locator("#assetForm input").count(), 29, "the asset form keeps its own fields");
  await again.context.close();

  await page.fill("#a_alarm_baseline_end", "2025-12-31T00:00:00+00:00");
  const refused = await apply(page);
  assert.equal(refused.status, 400);
  assert.match(await toastText(page), /^Analysis failed: AssetConfig alarm baseline ends \(2025-12-31T00:00:00\+00:00\) before it starts/);

  for (const id of ["#a_alarm_baseline_start", "#a_alarm_baseline_end", "#a_alarm_parameters"]) await page.fill(id, "");
  const cleared = await apply(page);
  assert.equal(cleared.status, 200);
  assert.deepEqual(Object.keys(cleared.body.asset), plainKeys);
  assert.deepEqual(errors, []);
  await context.close();
});
