// The analysis flow: edited forms, rejected entries, an imported CSV file and
// the way back to the demo.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { analyzeBy, openPage, parseAnswer, startProgram, toastText, waitIdle } from "./harness.mjs";

let program;
let sampleCsv;
before(async () => {
  program = await startProgram();
  const res = await fetch(program.origin + "/api/sample", { headers: { "X-RVLT-Token": program.token } });
  assert.equal(res.status, 200);
  sampleCsv = await res.text();
});
after(async () => { await program.stop(); });

const show = (page, label) => page.locator("nav button", { hasText: label }).click();

test("edited thresholds travel with 'Apply and analyze' and change the result", async () => {
  const { page, context } = await openPage(program);
  await show(page, "Asset & limits");
  // Thresholds above any reachable risk leave only the fixed WATCH bound.
  await page.fill("#f_alert_threshold", "1.5");
  await page.fill("#f_critical_threshold", "2");
  await page.fill("#l_high_gvf_pct", "1");
  await page.fill("#f_expected_bep_rate_bpd", "");
  const { body, status, text } = await analyzeBy(page, () => page.getByRole("button", { name: "Apply and analyze" }).click());
  assert.equal(status, 200);
  assert.deepEqual(Object.keys(body), ["asset", "thresholds", "demo", "csv", "view"]);
  assert.equal(body.demo, true);
  assert.equal(body.csv, "");
  assert.equal(body.asset.critical_threshold, 2);
  assert.equal(body.asset.expected_bep_rate_bpd, 0, "an empty number field is sent as 0");
  assert.equal(body.asset.notes, "", "notes has no field and travels back unchanged");
  assert.equal(Object.keys(body.asset).length, 19);
  assert.equal(body.thresholds.high_gvf_pct, 1);
  const r = parseAnswer(text).result;
  assert.equal(r.status, r.latest_risk >= 0.45 ? "WATCH" : "NORMAL");
  await toastText(page, "Analysis complete and stored locally");
  assert.equal(await page.locator("#mStatus").textContent(), r.status);

  // Back to low thresholds: every risk above them is critical.
  await page.fill("#f_alert_threshold", "0");
  await page.fill("#f_critical_threshold", "0");
  const second = await analyzeBy(page, () => page.getByRole("button", { name: "Apply and analyze" }).click());
  assert.equal(second.body.asset.alert_threshold, 0);
  const r2 = parseAnswer(second.text).result;
  assert.equal(r2.status, "CRITICAL");
  assert.equal(await page.locator("#mStatus").textContent(), "CRITICAL");
  // The colours keep their fixed risk bounds whatever the thresholds say: the
  // demo's risk of 0.86 is red.
  assert.ok(r2.latest_risk >= 0.8);
  assert.equal(await page.locator("#svgStatus").getAttribute("fill"), "#e45858");
  await context.close();
});

test("Cancel stops the analysis under way, which fails as cancelled", async () => {
  const { page, context, errors } = await openPage(program);
  // The server never answers, so only Cancel can end the request.
  let held = null;
  await page.route("**/api/analyze", route => { held = route; });
  const sent = page.waitForRequest(r => r.url().endsWith("/api/analyze"));
  await page.getByRole("button", { name: "Run analysis" }).click();
  await sent;
  await page.locator("#btnCancel").click();
  await toastText(page, "Analysis failed: Cancelled.");
  await waitIdle(page);
  assert.ok(await page.locator("#btnCancel").isHidden());
  if (held) await held.abort().catch(() => {});
  assert.deepEqual(errors, []);
  await context.close();
});

test("a number field holding letters is sent as null and the failure is reported", async () => {
  const { page, data, context } = await openPage(program);
  await show(page, "Asset & limits");
  await page.fill("#f_rated_current_a", "abc");
  const { body, status, text } = await analyzeBy(page, () => page.getByRole("button", { name: "Apply and analyze" }).click());
  assert.equal(body.asset.rated_current_a, null);
  assert.equal(status, 400);
  assert.ok(text.length > 0);
  await toastText(page, "Analysis failed: " + text);
  // The earlier result stays on the dashboard.
  assert.equal(await page.locator("#mRisk").textContent(), (data.result.latest_risk * 100).toFixed(0) + "%");
  await context.close();
});

test("an imported CSV switches to Telemetry and feeds the next analyses until the demo is loaded", async () => {
  const { page, context } = await openPage(program);
  const file = program.file("field-export.csv", sampleCsv);
  let analyses = 0;
  page.on("request", r => { if (r.url().endsWith("/api/analyze")) analyses++; });

  await page.setInputFiles("#csvFile", file);
  await toastText(page, "CSV loaded. Run analysis when ready.");
  assert.ok(await page.locator("#telemetry").isVisible());
  const size = Buffer.byteLength(sampleCsv);
  assert.equal(await page.locator("#dataSummary").textContent(), `Selected field-export.csv · ${(size / 1024).toFixed(1)} KB`);
  assert.equal(analyses, 0, "choosing a file runs no analysis");

  await show(page, "Dashboard");
  for (let run = 0; run < 2; run++) {
    const { body, status, text } = await analyzeBy(page, () => page.getByRole("button", { name: "Run analysis" }).click());
    assert.equal(body.demo, false);
    assert.equal(typeof body.upload, "string", "the file travels by its upload ID");
    assert.equal(body.csv, undefined);
    assert.equal(status, 200);
    const answer = parseAnswer(text);
    assert.equal(answer.result.sample_count, 240);
    assert.equal(await page.locator("#dataSummary").textContent(),
      `240 rows · ${answer.columns.length} sensor columns · data quality ${answer.result.data_quality_pct.toFixed(1)}%`);
    assert.equal(await page.locator("#previewRows tr").count(), answer.preview.length);
  }

  const { body, text } = await analyzeBy(page, () => page.getByRole("button", { name: "Load demo" }).click());
  assert.equal(body.demo, true);
  assert.equal(body.csv, "");
  assert.equal(parseAnswer(text).result.sample_count, 720);
  await context.close();
});

test("a CSV of seven rows gives the reader's message, from either file input", async () => {
  const { page, context } = await openPage(program);
  const lines = sampleCsv.split(/\r?\n/).filter(l => l.length);
  const file = program.file("seven rows.csv", lines.slice(0, 8).join("\r\n") + "\r\n");

  await show(page, "Telemetry");
  await page.setInputFiles("#csvFile2", file);
  await toastText(page, "CSV loaded. Run analysis when ready.");
  assert.match(await page.locator("#dataSummary").textContent(), /^Selected seven rows\.csv · \d+\.\d KB$/);
  await show(page, "Dashboard");
  const { status } = await analyzeBy(page, () => page.getByRole("button", { name: "Run analysis" }).click());
  assert.equal(status, 400);
  await toastText(page, "Analysis failed: At least 8 time-ordered telemetry rows are required.");
  assert.ok(!(await page.locator("#main").getAttribute("class")).includes("busy"));
  await context.close();
});

test("the sample CSV downloads under its fixed name", async () => {
  const { page, context } = await openPage(program);
  await show(page, "Telemetry");
  const download = page.waitForEvent("download");
  await page.getByRole("button", { name: "Download sample CSV" }).click();
  const d = await download;
  assert.equal(d.suggestedFilename(), "Ravolith-Sample-ESP-Telemetry.csv");
  await context.close();
});
