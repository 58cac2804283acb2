// The History page: past assessments opened in place of the current one and
// brought back, compared and exported; assets deleted; the working set saved
// and opened as a project file.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { analyzeBy, openPage, paintedPixels, parseAnswer, startProgram, toastText, waitIdle } from "./harness.mjs";

let program;
before(async () => { program = await startProgram(); });
after(async () => { await program.stop(); });

const show = (page, label) => page.locator("nav button", { hasText: label }).click();
// The listing has arrived and its rows are drawn: until then the rows of the
// asset chosen before may still be in the table.
const listingDrawn = async (page, listed) => {
  const first = /"id":\s*(\d+)/.exec(await (await listed).text());
  if (first) await page.locator(`#histRows tr[data-id="${first[1]}"]`).waitFor();
};
const showHistory = async page => {
  const listed = page.waitForResponse(r => r.url().includes("/api/assessments?"));
  await page.getByRole("link", { name: "History" }).click();
  await listingDrawn(page, listed);
};
const chooseAsset = async (page, name) => {
  const row = page.locator(`#histAssets tr[data-name="${name}"]`);
  if (await row.evaluate(tr => tr.classList.contains("chosen"))) return;
  const listed = page.waitForResponse(r => r.url().includes("/api/assessments?"));
  await row.click();
  await listingDrawn(page, listed);
};
const rowOf = (page, id) => page.locator(`#histRows tr[data-id="${id}"]`);

// A second asset whose numbers differ from the demo's: a low temperature
// limit raises the overheating screen.
async function analyseOther(page, name) {
  await show(page, "Asset & limits");
  await page.fill("#f_asset_name", name);
  await page.fill("#l_high_motor_temp_c", "60");
  const { status, text } = await analyzeBy(page, () => page.getByRole("button", { name: "Apply and analyze" }).click());
  assert.equal(status, 200);
  return parseAnswer(text).result;
}

test("a past assessment shows its own numbers under the bar, exports itself, and 'Back to current' returns", async () => {
  const { page, context, data } = await openPage(program);
  const past = data.result;
  const current = await analyseOther(page, "ESP-Now");
  assert.notEqual(current.latest_risk, past.latest_risk);

  await showHistory(page);
  assert.equal(await page.locator("#histAssets tr").first().locator("td").first().textContent(), "ESP-Now");
  await chooseAsset(page, "ESP-001");
  const ids = await page.locator("#histRows tr").evaluateAll(rows => rows.map(r => Number(r.dataset.id)));
  assert.deepEqual(ids, [...ids].sort((a, b) => b - a), "newest first");
  const id = ids[0];
  await rowOf(page, id).getByRole("button", { name: "Open" }).click();
  await page.locator("#viewBar").waitFor();
  assert.equal(await page.locator("#viewText").textContent(), `Viewing assessment #${id} of ESP-001 from ${past.generated_at}`);
  assert.ok(await page.locator("#dashboard").isVisible());
  assert.equal(await page.locator("#mRisk").textContent(), (past.latest_risk * 100).toFixed(0) + "%");
  assert.equal(await page.locator("#mStatus").textContent(), past.status);
  assert.equal(await page.locator("#mMode").textContent(), past.failure_modes[0].mode);
  assert.ok((await page.locator("#alertBox").textContent()).startsWith("ESP-001 · " + past.status));
  await show(page, "Diagnostics");
  assert.equal(await page.locator("#modeDetail h3").textContent(), past.failure_modes[0].mode);
  await show(page, "Forecast & sensitivity");
  assert.ok((await page.locator("#forecastDays").textContent()).startsWith(past.forecast.predicted_days_to_critical.toFixed(1)));
  assert.ok(await page.locator("#viewBar").isVisible(), "the bar stays on every page");

  await show(page, "Reports");
  const download = page.waitForEvent("download");
  const request = page.waitForRequest(r => r.url().includes("/export/"));
  await page.getByRole("button", { name: "Export CSV" }).click();
  assert.ok((await request).url().endsWith(`/api/assessments/${id}/export/csv`));
  assert.equal((await download).suggestedFilename(), "ESP-001-ESP-Analysis.csv");

  await page.getByRole("button", { name: "Back to current" }).click();
  assert.ok(await page.locator("#viewBar").isHidden());
  assert.equal(await page.locator("#mRisk").textContent(), (current.latest_risk * 100).toFixed(0) + "%");
  const download2 = page.waitForEvent("download");
  await page.getByRole("button", { name: "Export CSV" }).click();
  assert.equal((await download2).suggestedFilename(), "ESP-Now-ESP-Analysis.csv");

  // Running an analysis also returns to current.
  await showHistory(page);
  assert.equal(await page.locator("#histTitle").textContent(), "Assessments of ESP-001", "the chosen asset stays chosen");
  await rowOf(page, id).getByRole("button", { name: "Open" }).click();
  await page.locator("#viewBar").waitFor();
  await analyzeBy(page, () => page.getByRole("button", { name: "Run analysis" }).click());
  assert.ok(await page.locator("#viewBar").isHidden());
  await context.close();
});

test("a range chosen on a chart of a past assessment reads that assessment's rows", async () => {
  const { page, context, errors } = await openPage(program);
  await analyseOther(page, "ESP-Zoom");
  await showHistory(page);
  await chooseAsset(page, "ESP-001");
  const id = Number(await page.locator("#histRows tr").first().getAttribute("data-id"));
  await rowOf(page, id).getByRole("button", { name: "Open" }).click();
  await page.locator("#viewBar").waitFor();
  await show(page, "Charts");
  const box = await page.locator("#chart1").boundingBox();
  const zoomed = page.waitForRequest(r => r.url().includes("from="));
  await page.mouse.move(box.x + 45 + 0.25 * (box.width - 63), box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + 45 + 0.5 * (box.width - 63), box.y + box.height / 2);
  await page.mouse.up();
  assert.equal(new URL((await zoomed).url()).pathname, `/api/assessments/${id}`);
  await page.locator("#btnZoomReset").waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test("two assessments compare side by side with the change", async () => {
  const { page, context } = await openPage(program);
  await analyseOther(page, "ESP-Cmp");
  await page.fill("#l_high_motor_temp_c", "200");
  const { text } = await analyzeBy(page, () => page.getByRole("button", { name: "Apply and analyze" }).click());
  const real = parseAnswer(text).result;
  await showHistory(page);
  await chooseAsset(page, "ESP-Cmp");
  const ids = await page.locator("#histRows tr").evaluateAll(rows => rows.map(r => Number(r.dataset.id)).sort((a, b) => a - b));
  assert.equal(ids.length, 2);
  // The two stored assessments, read back with numbers chosen here: the
  // older one first, whichever was ticked first.
  const stored = (id, numbers) => {
    const result = { ...structuredClone(real), ...numbers.result };
    result.forecast = { ...result.forecast, predicted_days_to_critical: numbers.days };
    const body = JSON.stringify({ id, asset_name: "ESP-Cmp", generated_at: `2026-01-0${numbers.day}T00:00:00+00:00`, result });
    return body.replace('"@Infinity@"', "Infinity");
  };
  const fixtures = {
    [ids[0]]: stored(ids[0], { day: 1, days: 30, result: { status: "WATCH", latest_risk: 0.5, latest_anomaly: 0.4 } }),
    [ids[1]]: stored(ids[1], { day: 2, days: "@Infinity@", result: { status: "ALERT", latest_risk: 0.625, latest_anomaly: 0.3 } }),
  };
  await page.route("**/api/assessments/*", route => {
    const id = Number(new URL(route.request().url()).pathname.split("/").pop());
    return route.fulfill({ status: 200, contentType: "application/json", body: fixtures[id] });
  });
  await page.getByRole("button", { name: "Compare selected" }).click();
  await toastText(page, "Select two assessments to compare");
  for (const box of await page.locator("#histRows input.pick").all()) await box.check();
  await page.getByRole("button", { name: "Compare selected" }).click();
  await page.locator("#compareCard").waitFor();
  const rows = await page.locator("#compareRows tr").evaluateAll(trs => trs.map(tr => [...tr.cells].map(td => td.textContent)));
  assert.deepEqual(rows.slice(0, 4), [
    ["Status", "WATCH", "ALERT", "changed"],
    ["Risk", "50.0%", "62.5%", "+12.5 pts"],
    ["Anomaly", "40.0%", "30.0%", "-10.0 pts"],
    ["Days to critical", "30.0", "Infinity", "—"],
  ]);
  assert.deepEqual(rows.slice(4).map(r => r[0]).sort(), real.failure_modes.map(m => m.mode).sort());
  const classes = await page.locator("#compareRows tr td:nth-child(4)").evaluateAll(tds => tds.slice(1, 3).map(td => td.className));
  assert.deepEqual(classes, ["num up", "num down"]);
  // The leading modes of the newest rows are filled in.
  await page.waitForFunction(mode => document.querySelector("#histRows td.mode").textContent === mode,
                             real.failure_modes[0].mode);
  await context.close();
});

test("an asset is deleted only after its confirmation", async () => {
  const { page, context } = await openPage(program);
  await analyseOther(page, "ESP-Gone");
  await showHistory(page);
  await chooseAsset(page, "ESP-Gone");
  page.once("dialog", d => d.dismiss());
  await page.getByRole("button", { name: "Delete asset" }).click();
  assert.equal(await page.locator("#histAssets tr", { hasText: "ESP-Gone" }).count(), 1);

  page.once("dialog", d => {
    assert.equal(d.message(), "Delete asset ESP-Gone and its 1 stored assessments?");
    d.accept();
  });
  await page.getByRole("button", { name: "Delete asset" }).click();
  await toastText(page, "Deleted ESP-Gone and 1 assessments");
  await page.waitForFunction(() => ![...document.querySelectorAll("#histAssets tr")].some(tr => tr.dataset.name === "ESP-Gone"));
  await context.close();
});

test("the working set is saved as a project file and opened again; a refused file says why", async () => {
  const { page, context } = await openPage(program);
  await show(page, "Asset & limits");
  await page.fill("#f_asset_name", "ESP-001");
  await analyzeBy(page, () => page.getByRole("button", { name: "Apply and analyze" }).click());
  const download = page.waitForEvent("download");
  await page.getByRole("button", { name: "Save project" }).click();
  const saved = await download;
  assert.equal(saved.suggestedFilename(), "ESP-001-project.json");
  const text = readFileSync(await saved.path(), "utf8");
  const project = parseAnswer(text);
  assert.deepEqual(Object.keys(project), ["asset", "thresholds", "history"]);
  assert.equal(project.history.timestamps.length, 720);

  const edited = text.replace('"asset_name": "ESP-001"', '"asset_name": "Reopened"').replace('"high_gvf_pct": 20.0', '"high_gvf_pct": 7.5');
  const answer = page.waitForResponse(r => r.url().endsWith("/api/project") && r.request().method() === "POST");
  await page.setInputFiles("#projectFile", program.file("reopened.json", edited));
  const res = await answer;
  assert.equal(res.status(), 200);
  await toastText(page, "Project reopened.json opened and analysed");
  await waitIdle(page);
  const r = parseAnswer(await res.text()).result;
  assert.equal(r.asset_name, "Reopened");
  assert.equal(await page.locator("#f_asset_name").inputValue(), "Reopened");
  assert.equal(await page.locator("#l_high_gvf_pct").inputValue(), "7.5");
  assert.ok((await page.locator("#alertBox").textContent()).startsWith("Reopened · "));
  // The next analysis carries the opened values.
  const next = await analyzeBy(page, () => page.getByRole("button", { name: "Apply and analyze" }).click());
  assert.equal(next.body.asset.asset_name, "Reopened");
  assert.equal(next.body.thresholds.high_gvf_pct, 7.5);

  const short = text.replace(/"motor_temp_c": \[\n(\s+)/, (m, indent) => m + "1.0,\n" + indent);
  await page.setInputFiles("#projectFile", program.file("short.json", short));
  await toastText(page, "Project channel 'motor_temp_c' has 721 values for 720 timestamps.");
  await waitIdle(page);
  assert.equal(await page.locator("#f_asset_name").inputValue(), "Reopened");
  await context.close();
});

test("ten thousand assessments list and draw, with only the rows in view in the document", async () => {
  const { page, context } = await openPage(program);
  const rows = [];
  for (let id = 10000; id >= 1; id--) {
    rows.push({ id, asset_name: "ESP-001", generated_at: "2026-01-01T00:00:00+00:00", status: "WATCH", risk: (id % 100) / 100 });
  }
  await page.route("**/api/assessments?*", route => route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(rows) }));
  await page.route("**/api/assessments/*", route => route.fulfill({ status: 404, body: "no" }));
  await showHistory(page);
  assert.equal(await page.locator("#histRows tr[data-id]").first().getAttribute("data-id"), "10000");
  assert.ok(await paintedPixels(page, "histChart") > 0);
  // Only the rows in view exist; scrolling to the end brings the oldest one.
  assert.ok(await page.locator("#histRows tr[data-id]").count() < 100);
  await page.locator("#histRows").evaluate(body => { const f = body.closest(".tableframe"); f.scrollTop = f.scrollHeight; });
  await page.locator('#histRows tr[data-id="1"]').waitFor();
  // Ticks survive the rows being drawn again while scrolling.
  await page.locator('#histRows tr[data-id="1"] input.pick').check();
  await page.locator("#histRows").evaluate(body => { body.closest(".tableframe").scrollTop = 0; });
  await page.locator('#histRows tr[data-id="10000"]').waitFor();
  await page.locator('#histRows tr[data-id="10000"] input.pick').check();
  await page.locator("#histRows").evaluate(body => { const f = body.closest(".tableframe"); f.scrollTop = f.scrollHeight; });
  await page.locator('#histRows tr[data-id="1"]').waitFor();
  assert.ok(await page.locator('#histRows tr[data-id="1"] input.pick').isChecked());
  const requested = page.waitForRequest(r => /\/api\/assessments\/\d+$/.test(r.url()));
  await page.getByRole("button", { name: "Compare selected" }).click();
  assert.match((await requested).url(), /\/api\/assessments\/(1|10000)$/);
  await context.close();
});
