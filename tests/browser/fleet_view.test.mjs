// The History page's fleet view: 200 assets stored by `screen --store` (as a
// batch run on this computer leaves them) and by the page, each with its
// latest status, risk, leading mode, days to critical and time, sortable by
// each, filtered by status, with a risk trend drawn from its assessments.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { openPage, startProgram } from "./harness.mjs";

let program;
before(async () => { program = await startProgram(); });
after(async () => { await program.stop(); });

const CHANNELS = [["motor_current_a", 82, 30], ["motor_voltage_v", 2180, 0], ["motor_temp_c", 91, 60],
                  ["intake_temp_c", 71, 6], ["intake_pressure_psi", 560, -330], ["discharge_pressure_psi", 2280, -400],
                  ["vibration_g", 0.08, 0.5], ["frequency_hz", 56, 0], ["liquid_rate_bpd", 4100, -2200]];

// 96 hourly rows; wells with a higher number wear harder toward the end.
function wellCsv(index) {
  const lines = ["timestamp," + CHANNELS.map(c => c[0]).join(",")];
  const wearFrom = 48;
  const strength = (index % 10) / 9;
  for (let i = 0; i < 96; i++) {
    const at = new Date(Date.UTC(2026, 0, 1, i)).toISOString().replace(".000Z", "Z");
    const wear = i < wearFrom ? 0 : strength * (i - wearFrom) / (95 - wearFrom);
    const ripple = Math.sin(i * 0.7 + index) * 0.01;
    lines.push(at + "," + CHANNELS.map(([, base, perWear]) => (base * (1 + ripple) + perWear * wear).toFixed(4)).join(","));
  }
  return lines.join("\n") + "\n";
}

test("200 assets stored by screen --store fill the fleet view, which sorts, filters and draws trends", async () => {
  const fleet = path.join(program.tmpDir, "..", "fleet");
  mkdirSync(fleet, { recursive: true });
  for (let w = 0; w < 200; w++) writeFileSync(path.join(fleet, `well-${String(w).padStart(3, "0")}.csv`), wellCsv(w));
  const screen = () => {
    try {
      execFileSync(process.env.RVLT_BINARY, ["screen", "--quiet", "--store", fleet],
                   { env: { ...process.env, RVLT_ESP_DATA_DIR: program.dataDir }, stdio: "ignore" });
    } catch (error) {
      assert.equal(error.status, 3, "only a well without an analysis may fail");
    }
  };
  screen();
  screen();  // a second assessment of every well: trends of two points

  const { page } = await openPage(program);
  const listed = page.waitForResponse(r => r.url().includes("/api/assessments?"));
  await page.getByRole("link", { name: "History" }).click();
  await listed;
  const rows = page.locator("#histAssets tr");
  await page.waitForFunction(() => document.querySelectorAll("#histAssets tr").length >= 201);
  const count = await rows.count();
  assert.equal(count, 201);  // the page's own demo asset and the 200 wells
  assert.equal(await page.locator("#histShown").textContent(), "201 of 201 assets");

  const table = () => rows.evaluateAll(trs => trs.map(tr => ({
    name: tr.dataset.name,
    cells: [...tr.cells].map(td => td.textContent),
    trend: tr.querySelector("svg.trend polyline")?.getAttribute("points") ?? null,
  })));
  let shown = await table();
  for (const row of shown) {
    // Every asset shows its leading mode and days to critical from the side table.
    assert.notEqual(row.cells[4], "—", row.name);
    assert.notEqual(row.cells[5], "—", row.name);
    assert.match(row.cells[3], /^\d+\.\d%$/, row.name);
  }
  const well = shown.find(r => r.name === "well-007");
  assert.equal(well.trend.split(" ").length, 2, "two assessments, two points");

  // Sorting by risk: highest first, then lowest first.
  const risk = r => Number(r.cells[3].replace("%", ""));
  await page.locator("#histAssetHead th[data-key=last_risk] button").click();
  shown = await table();
  assert.deepEqual(shown.map(risk), [...shown.map(risk)].sort((a, b) => b - a));
  assert.equal(await page.locator("#histAssetHead th[data-key=last_risk]").getAttribute("aria-sort"), "descending");
  await page.locator("#histAssetHead th[data-key=last_risk] button").click();
  shown = await table();
  assert.deepEqual(shown.map(risk), [...shown.map(risk)].sort((a, b) => a - b));

  // Sorting by name and by days to critical (N/A last).
  await page.locator("#histAssetHead th[data-key=name] button").click();
  shown = await table();
  assert.deepEqual(shown.map(r => r.name), [...shown.map(r => r.name)].sort((a, b) => a.localeCompare(b)));
  await page.locator("#histAssetHead th[data-key=days_to_critical] button").click();
  shown = await table();
  const days = shown.map(r => r.cells[5]);
  const numbers = days.filter(d => d !== "N/A").map(Number);
  assert.deepEqual(numbers, [...numbers].sort((a, b) => a - b));
  assert.ok(days.indexOf("N/A") === -1 || days.slice(days.indexOf("N/A")).every(d => d === "N/A"));

  // The status filter keeps only the assets at that status.
  const statuses = new Set(shown.map(r => r.cells[2]));
  for (const status of statuses) {
    await page.selectOption("#histStatusFilter", status);
    const kept = await table();
    assert.ok(kept.length > 0 && kept.every(r => r.cells[2] === status), status);
    assert.equal(await page.locator("#histShown").textContent(), `${kept.length} of 201 assets`);
  }
  await page.selectOption("#histStatusFilter", "");
  assert.equal(await rows.count(), 201);
});
