// Long histories in the page: the file goes up as it is, the analysis comes
// back as the M4 view of the widest chart, and the charts drawn from that
// view are the charts drawn from every row, pixel for pixel, also where a
// series has spikes, gaps and infinities.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { writeFileSync } from "node:fs";
import path from "node:path";
import { openPage, parseAnswer, startProgram, toastText, waitIdle } from "./harness.mjs";

let program;
before(async () => { program = await startProgram(); });
after(async () => { await program.stop(); });

const show = (page, label) => page.locator("nav button", { hasText: label }).click();

function minutes(rows) {
  const lines = ["timestamp,motor_current_a,motor_temp_c,vibration_g,intake_pressure_psi,liquid_rate_bpd"];
  const start = Date.UTC(2025, 0, 1);
  for (let i = 0; i < rows; i++) {
    const t = new Date(start + i * 60000).toISOString().slice(0, 19) + "Z";
    const temp = i % 997 === 0 ? 180 : 100 + 5 * Math.sin(i / 50);
    lines.push(`${t},${80 + (i % 7)},${temp.toFixed(3)},0.1,${600 + Math.cos(i / 300)},${(2000 + 100 * Math.cos(i / 40)).toFixed(1)}`);
  }
  return lines.join("\n") + "\n";
}

// The data URLs of the three line charts of the Charts page.
const chartImages = page => page.evaluate(() => ["chart1", "chart2", "chart3"].map(id => document.getElementById(id).toDataURL()));

test("an uploaded file is analysed as a view; the dashboard shows the full result's numbers", async () => {
  const { page, context, errors } = await openPage(program);
  const uploads = [];
  page.on("request", r => { if (r.url().endsWith("/api/uploads")) uploads.push(r.headers()["content-type"]); });
  await page.setInputFiles("#csvFile", program.file("minutes.csv", minutes(20000)));
  await toastText(page, "CSV loaded. Run analysis when ready.");
  assert.equal(uploads.length, 1);
  await show(page, "Dashboard");
  const answer = page.waitForResponse(r => r.url().endsWith("/api/analyze"));
  await page.getByRole("button", { name: "Run analysis" }).click();
  const sent = JSON.parse((await answer).request().postData());
  assert.ok(sent.upload && !("csv" in sent), "the file travels by its upload ID");
  assert.ok(sent.view.width >= 100);
  await toastText(page, "Analysis complete and stored locally");
  await waitIdle(page);
  const data = parseAnswer(await (await answer).text());
  assert.equal(data.view.rows, 20000);
  assert.ok(data.view.kept < 20000 && data.view.kept === data.result.timestamps.length);

  const full = parseAnswer(await page.evaluate(async id => (await api("/api/assessments/" + id)).text(), data.view.assessment)).result;
  assert.equal(full.timestamps.length, 20000);
  assert.equal(await page.locator("#mStatus").textContent(), full.status);
  assert.equal(await page.locator("#mRisk").textContent(), (full.latest_risk * 100).toFixed(0) + "%");
  assert.equal(await page.locator("#mDays").textContent(), full.forecast.predicted_days_to_critical.toFixed(0));
  assert.ok((await page.locator("#dataSummary").textContent()).startsWith("20,000 rows"));
  assert.equal(await page.locator("#previewRows tr").count(), 80);
  assert.deepEqual(errors, []);
  await context.close();
});

test("the M4 view and the full series draw the same pixels, spikes, gaps and infinities included", async () => {
  const { page, context, errors } = await openPage(program);
  await waitIdle(page);
  // A stored result whose series have what no analysis writes: runs of NaN,
  // lone and repeated infinities, spikes. It goes into the library's file as
  // another program holding the file would put it there.
  const demo = parseAnswer(await page.evaluate(async () => (await api("/api/assessments/1")).text())).result;
  const n = 30000;
  const start = Date.UTC(2024, 0, 1);
  demo.timestamps = Array.from({ length: n }, (_, i) => new Date(start + i * 60000).toISOString().slice(0, 19) + "+00:00");
  const wave = (i, k) => Math.sin(i / (40 + 13 * k)) * 30 + 50 + (i % (331 + k) === 0 ? 45 : 0);
  const special = (i, k) => {
    if (i % 5000 >= 2000 + 100 * k && i % 5000 < 2150 + 100 * k) return "@NaN@";
    if (i === 777 * (k + 1) || i === 12345 + k) return "@Infinity@";
    if (i === 999 * (k + 2) || i === 23456 - k) return "@-Infinity@";
    if (i % 1013 === k) return "@NaN@";
    return wave(i, k);
  };
  const names = Object.keys(demo.series);
  names.forEach((name, k) => { demo.series[name] = Array.from({ length: n }, (_, i) => special(i, k)); });
  demo.series.risk = demo.series.risk.map(v => (typeof v === "number" ? v / 100 : v));
  demo.series.anomaly = demo.series.anomaly.map(v => (typeof v === "number" ? v / 100 : v));
  const text = JSON.stringify(demo).replace(/"@(-?Infinity|NaN)@"/g, "$1");
  const file = path.join(path.dirname(program.dataDir), "files", "stored.json");
  writeFileSync(file, text);
  execFileSync("sqlite3", [path.join(program.dataDir, "assets.db"),
    "INSERT INTO assessments (asset_name, generated_at, status, risk, result_json) " +
    `VALUES ('SPECIAL', '2026-01-01T00:00:00+00:00', 'WATCH', 0.5, CAST(readfile('${file}') AS TEXT))`]);
  const id = Number(execFileSync("sqlite3", [path.join(program.dataDir, "assets.db"), "SELECT max(id) FROM assessments"]).toString());

  await show(page, "Charts");
  const drawn = await page.evaluate(async ({ id }) => {
    const pw = document.getElementById("chart1").clientWidth - 63;
    const full = parseJson(await (await api("/api/assessments/" + id)).text());
    const viewed = parseJson(await (await api("/api/assessments/" + id + "?width=" + pw)).text());
    const images = () => ["chart1", "chart2", "chart3"].map(c => document.getElementById(c).toDataURL());
    pageState.showResult(full.result, null);
    renderCharts(full.result);
    const fromFull = images();
    pageState.showResult(viewed.result, viewed.view);
    renderCharts(viewed.result);
    const fromView = images();
    return { fromFull, fromView, kept: viewed.view.kept, rows: viewed.view.rows, pw };
  }, { id });
  assert.equal(drawn.rows, n);
  assert.ok(drawn.kept < n / 4, `the view keeps ${drawn.kept} of ${n} rows at ${drawn.pw} px`);
  for (let c = 0; c < 3; c++) assert.ok(drawn.fromView[c] === drawn.fromFull[c], `chart${c + 1} draws the same pixels`);
  assert.deepEqual(errors, []);
  await context.close();
});

test("a range chosen on a chart zooms every chart, and Reset zoom returns to the whole history", async () => {
  const { page, context, errors } = await openPage(program);
  await waitIdle(page);
  await show(page, "Charts");
  // Redraw at the Charts page's own width before looking.
  await page.evaluate(() => renderCharts(pageState.result()));
  const before = await chartImages(page);
  const box = await page.locator("#chart1").boundingBox();
  const zoomed = page.waitForResponse(r => r.url().includes("/api/assessments/") && r.url().includes("from="));
  await page.mouse.move(box.x + 45 + 0.25 * (box.width - 63), box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(box.x + 45 + 0.5 * (box.width - 63), box.y + box.height / 2);
  await page.mouse.up();
  const answer = parseAnswer(await (await zoomed).text());
  assert.ok(answer.view.start > 0 && answer.view.rows < 720);
  await page.locator("#btnZoomReset").waitFor();
  const during = await chartImages(page);
  for (let c = 0; c < 3; c++) assert.notEqual(during[c], before[c]);
  await page.locator("#btnZoomReset").click();
  assert.deepEqual(await chartImages(page), before);
  assert.ok(await page.locator("#btnZoomReset").isHidden());
  assert.deepEqual(errors, []);
  await context.close();
});
