// Sensitivity runs, export downloads and what the page does before any
// analysis has succeeded.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { analyzeBy, openPage, paintedPixels, startProgram, toastText, waitIdle } from "./harness.mjs";

let program;
before(async () => { program = await startProgram(); });
after(async () => { await program.stop(); });

const show = (page, label) => page.locator("nav button", { hasText: label }).click();

test("before the first analysis: the start-up failure is reported, sensitivity and exports are refused", async () => {
  // This server has analysed nothing yet; the page's own start-up analysis is
  // made to fail so that the page starts without a result.
  const browser = await program.browser();
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, acceptDownloads: true });
  const page = await context.newPage();
  await page.route("**/api/analyze", route => route.fulfill({ status: 400, contentType: "text/plain", body: "" }));
  await page.goto(program.address);
  await toastText(page, "Analysis failed: Bad Request");
  await waitIdle(page);
  for (const id of ["mStatus", "mRisk", "mDays", "mMode", "mQuality"]) {
    assert.equal(await page.locator("#" + id).textContent(), "—", id);
  }
  assert.equal(await page.locator("#svgStatus").textContent(), "READY");
  assert.equal(await page.locator("#alertBox").textContent(), "Load the transparent demo or import a field CSV to begin.");

  let sensitivityRequests = 0;
  page.on("request", r => { if (r.url().endsWith("/api/sensitivity")) sensitivityRequests++; });
  await show(page, "Forecast & sensitivity");
  await page.getByRole("button", { name: "Run sensitivity" }).click();
  await toastText(page, "Run an analysis first");
  assert.equal(sensitivityRequests, 0);

  await show(page, "Reports");
  await page.getByRole("button", { name: "Export PDF" }).click();
  await toastText(page, "Run an analysis before exporting.");

  // A resize with nothing analysed draws nothing.
  await page.setViewportSize({ width: 1200, height: 800 });
  await page.evaluate(() => new Promise(requestAnimationFrame));
  assert.equal(await paintedPixels(page, "chart1"), 0);
  await context.close();
});

test("sensitivity runs draw their chart, and the server's refusals show as toasts", async () => {
  const { page, context } = await openPage(program);
  await show(page, "Forecast & sensitivity");
  const cases = [
    { set: {}, sent: { parameter: "gas_volume_fraction_pct", min: 0.7, max: 1.4, steps: 8 }, toast: "Sensitivity complete" },
    { set: { sensSteps: "50" }, sent: { steps: 50 }, toast: "Sensitivity steps must be between 3 and 30." },
    { set: { sensSteps: "" }, sent: { steps: 0 }, toast: "Sensitivity steps must be between 3 and 30." },
    { set: { sensSteps: "3", sensMin: "1.4", sensMax: "0.7", sensParameter: "motor_temp_c" },
      sent: { parameter: "motor_temp_c", min: 1.4, max: 0.7, steps: 3 }, toast: "Sensitivity complete", rows: 3 },
  ];
  for (const c of cases) {
    for (const [id, value] of Object.entries(c.set)) {
      if (id === "sensParameter") await page.selectOption("#" + id, value);
      else await page.fill("#" + id, value);
    }
    // Start from a blank chart so that a drawing is this run's drawing.
    await page.evaluate(() => { const s = document.getElementById("sensChart"); s.width = s.width; });
    const req = page.waitForRequest(r => r.url().endsWith("/api/sensitivity"));
    const res = page.waitForResponse(r => r.url().endsWith("/api/sensitivity"));
    await page.getByRole("button", { name: "Run sensitivity" }).click();
    const body = JSON.parse((await req).postData());
    assert.deepEqual(Object.keys(body), ["parameter", "min", "max", "steps"]);
    for (const [k, v] of Object.entries(c.sent)) assert.equal(body[k], v, `${JSON.stringify(c.set)}: ${k}`);
    const answer = await res;
    await toastText(page, c.toast);
    if (c.toast === "Sensitivity complete") {
      assert.ok(await paintedPixels(page, "sensChart") > 1000);
      if (c.rows) assert.equal(JSON.parse(await answer.text()).length, c.rows);
    } else {
      assert.equal(await paintedPixels(page, "sensChart"), 0);
    }
  }

  // An analysis leaves the last sensitivity drawing in place.
  const painted = await paintedPixels(page, "sensChart");
  await show(page, "Dashboard");
  await analyzeBy(page, () => page.getByRole("button", { name: "Run analysis" }).click());
  assert.equal(await paintedPixels(page, "sensChart"), painted);
  await context.close();
});

const EXPORTS = [
  { button: "Export PDF", name: "ESP-001-ESP-Health-Report.pdf", magic: "%PDF" },
  { button: "Export Word", name: "ESP-001-ESP-Health-Report.docx", magic: "PK" },
  { button: "Export CSV", name: "ESP-001-ESP-Analysis.csv", magic: null },
];

test("each export downloads under the name the server gives", async () => {
  const { page, context } = await openPage(program);
  await show(page, "Reports");
  for (const e of EXPORTS) {
    const download = page.waitForEvent("download");
    await page.getByRole("button", { name: e.button }).click();
    const d = await download;
    assert.equal(d.suggestedFilename(), e.name);
    const bytes = readFileSync(await d.path());
    assert.ok(bytes.length > 0, e.name);
    if (e.magic) assert.equal(bytes.subarray(0, e.magic.length).toString("latin1"), e.magic, e.name);
  }
  await context.close();
});

test("the saved name follows the Content-Disposition header, with a fallback per kind", async () => {
  const { page, context } = await openPage(program);
  await show(page, "Reports");
  const cases = [
    { kind: "word", header: null, name: "esp-report.word" },
    { kind: "pdf", header: 'attachment; filename="Pump A-ESP-Health-Report.pdf"', name: "Pump A-ESP-Health-Report.pdf" },
    { kind: "csv", header: 'attachment; filename="a;b-ESP-Analysis.csv"', name: "a" },
    { kind: "csv", header: "attachment; filename=plain.csv; size=3", name: "plain.csv" },
    { kind: "pdf", header: "attachment; filename=\"\"", name: "esp-report.pdf" },
    { kind: "word", header: "attachment; filename=\"P_mpe-ESP-Health-Report.docx\"; filename*=UTF-8''P%C3%BCmpe-ESP-Health-Report.docx",
      name: "Pümpe-ESP-Health-Report.docx" },
  ];
  const buttons = { pdf: "Export PDF", word: "Export Word", csv: "Export CSV" };
  for (const c of cases) {
    await page.route("**/api/export/" + c.kind, route => route.fulfill({
      status: 200,
      contentType: "application/octet-stream",
      headers: c.header ? { "Content-Disposition": c.header } : {},
      body: "x",
    }));
    const download = page.waitForEvent("download");
    await page.getByRole("button", { name: buttons[c.kind] }).click();
    assert.equal((await download).suggestedFilename(), c.name, String(c.header));
    await page.unroute("**/api/export/" + c.kind);
  }
  await context.close();
});

test("a window resize redraws the charts at their new size", async () => {
  const { page, context } = await openPage(program);
  const width = () => page.evaluate(() => [riskChart.width, riskChart.clientWidth * devicePixelRatio]);
  const [before] = await width();
  await page.setViewportSize({ width: 1100, height: 800 });
  await page.waitForFunction(() => riskChart.width === Math.floor(riskChart.clientWidth * devicePixelRatio));
  const [afterResize, expected] = await width();
  assert.notEqual(afterResize, before);
  assert.equal(afterResize, Math.floor(expected));
  assert.ok(await paintedPixels(page, "riskChart") > 1000);
  await context.close();
});
