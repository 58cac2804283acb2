// Field exports through the page: the import table after a file is chosen,
// the applied choice travelling with the analysis, and the coverage banner.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { analyzeBy, openPage, parseAnswer, startProgram, toastText } from "./harness.mjs";

let program;
before(async () => { program = await startProgram(); });
after(async () => { await program.stop(); });

const show = (page, label) => page.locator("nav button", { hasText: label }).click();

// Two wells side by side under a device row, with a unit row: epoch seconds,
// pressures in Pa, temperatures in K.
function historian(rows) {
  const tags = ["time", "DHDISCHARGEPRESSURE", "DHINTAKEPRESSURE", "DHMOTORTEMP", "VSDFREQOUT", "VSDMOTAMPS",
                "DHVIBRATION", "LIQRATE"];
  const units = ["s", "Pa", "Pa", "K", "Hz", "A", "g", "bpd"];
  const lines = [
    ["ESP01", "ESP02"].flatMap(d => tags.map(() => d)).join(","),
    [...tags, ...tags].join(","),
    [...units, ...units].join(",")
  ];
  for (let r = 0; r < rows; r++) {
    const well = k => [1370044800 + 300 * r, 16e6 * k, 8e6 * k, 360.15 + r, 55, 40 + k, 0.5, 1500 * k];
    lines.push([...well(1), ...well(2)].join(","));
  }
  return lines.join("\n") + "\n";
}

test("a file with no known channel shows the import table and, after the analysis, the coverage banner", async () => {
  const { page, context } = await openPage(program);
  assert.ok(await page.locator("#coverageBanner").isHidden(), "the demo has nothing to warn about");
  let csv = "when,alpha,beta\n";
  for (let r = 0; r < 12; r++) csv += `2026-01-01T${String(r).padStart(2, "0")}:00:00,${r},${2 * r}\n`;
  await page.setInputFiles("#csvFile", program.file("unknown.csv", csv));
  await toastText(page, "CSV loaded. Run analysis when ready.");
  await page.locator("#importRows tr").nth(1).waitFor();
  assert.equal(await page.locator("#importRows tr").count(), 2);
  assert.equal(await page.locator("#importRows tr select").first().inputValue(), "", "no channel suggested");

  await show(page, "Dashboard");
  const { body, status, text } = await analyzeBy(page, () => page.getByRole("button", { name: "Run analysis" }).click());
  assert.equal(status, 200);
  assert.equal(body.import.time_column, "when");
  const coverage = parseAnswer(text).coverage;
  assert.equal(coverage.required_missing.length, 7);
  const banner = page.locator("#coverageBanner");
  await banner.waitFor();
  const shown = await banner.textContent();
  assert.ok(shown.startsWith("7 of 7 required channels are missing: motor_current_a, motor_temp_c, intake_pressure_psi, " +
    "discharge_pressure_psi, vibration_g, frequency_hz, liquid_rate_bpd; the results below are not meaningful"), shown);
  await show(page, "Telemetry");
  assert.equal(await page.locator("#coverageBanner2").textContent(), shown);

  // Back to the demo: nothing to warn about, and no import is sent.
  await show(page, "Dashboard");
  const demo = await analyzeBy(page, () => page.getByRole("button", { name: "Load demo" }).click());
  assert.deepEqual(Object.keys(demo.body), ["asset", "thresholds", "demo", "csv", "view"]);
  assert.ok(await page.locator("#coverageBanner").isHidden());
  await context.close();
});

test("a historian export: the chosen device and a corrected unit travel with the next analysis", async () => {
  const { page, context } = await openPage(program);
  await show(page, "Telemetry");
  await page.setInputFiles("#csvFile2", program.file("historian.csv", historian(30)));
  await page.locator("#importDeviceField").waitFor();
  assert.match(await page.locator("#importDialect").textContent(), /3 header rows · devices in row 1 · units in row 3/);
  await page.selectOption("#importDevice", "ESP02");
  const row = page.locator('#importRows tr[data-source="DHINTAKEPRESSURE"]');
  assert.equal(await row.locator("select").first().inputValue(), "intake_pressure_psi");
  assert.equal(await row.locator("select").nth(1).inputValue(), "Pa");
  assert.equal(await row.locator("td").nth(4).textContent(), (16e6 / 6894.757293168361).toFixed(3) + " psi");
  await row.locator("select").nth(1).selectOption("kPa");
  assert.equal(await row.locator("td").nth(4).textContent(), (16e9 / 6894.757293168361).toFixed(3) + " psi");
  await row.locator("select").nth(1).selectOption("Pa");
  await page.getByRole("button", { name: "Apply", exact: true }).click();
  await toastText(page, "Import applied. Run analysis when ready.");

  await show(page, "Dashboard");
  const { body, status, text } = await analyzeBy(page, () => page.getByRole("button", { name: "Run analysis" }).click());
  assert.equal(status, 200, text);
  assert.equal(body.import.device, "ESP02");
  assert.equal(body.import.time_format, "epoch_s");
  const answer = parseAnswer(text);
  assert.deepEqual(answer.coverage.required_missing, []);
  assert.equal(answer.coverage.converted.intake_pressure_psi, "Pa");
  assert.equal(answer.result.sample_count, 30);
  assert.ok(await page.locator("#coverageBanner").isHidden(), JSON.stringify(answer.coverage.warnings));
  await context.close();
});

test("a UTF-16 tab-delimited file from Excel is decoded by its mark and inspected", async () => {
  const { page, context } = await openPage(program);
  let csv = "Time\tMotor Current (A)\tMotor Temperature (\u00b0C)\n";
  for (let r = 0; r < 12; r++) csv += `2026-01-01 ${String(r).padStart(2, "0")}:00:00\t${40 + r}\t${90 + r}\n`;
  const bytes = Buffer.concat([Buffer.from([0xFF, 0xFE]), Buffer.from(csv, "utf16le")]);
  await page.setInputFiles("#csvFile", program.file("unicode.txt", bytes));
  await toastText(page, "CSV loaded. Run analysis when ready.");
  const row = page.locator('#importRows tr[data-source="Motor Temperature (\u00b0C)"]');
  await row.waitFor();
  assert.equal(await row.locator("select").first().inputValue(), "motor_temp_c");
  await page.locator("#btnImportApply").click();
  await show(page, "Dashboard");
  const { body, status } = await analyzeBy(page, () => page.getByRole("button", { name: "Run analysis" }).click());
  assert.equal(status, 200);
  assert.equal(body.import.delimiter, "\t");
  await context.close();
});

test("a tag-per-row export: the tag table is shown and applied, and the analysis reads it long", async () => {
  const { page, context } = await openPage(program);
  const tags = ["MotorAmps", "MotorTemp", "DriveFrequency"];
  let csv = "Tag,Timestamp,Value,Quality\n";
  for (const well of ["ESP07", "ESP08"])
    for (let r = 0; r < 12; r++)
      tags.forEach((tag, k) => {
        csv += `${well}.${tag},2026-03-01 ${String(r).padStart(2, "0")}:00:00,${50 + 10 * k + r},Good\n`;
      });
  await page.setInputFiles("#csvFile", program.file("long.csv", csv));
  await toastText(page, "CSV loaded. Run analysis when ready.");
  const amps = page.locator('#importRows tr[data-source="ESP07.MotorAmps"]');
  await amps.waitFor();
  assert.equal(await page.locator("#importRows tr").count(), 3, "the chosen well's tags");
  assert.equal(await amps.locator("select").first().inputValue(), "motor_current_a");
  await page.locator("#btnImportApply").click();
  await show(page, "Dashboard");
  const { body, status, text } = await analyzeBy(page, () => page.getByRole("button", { name: "Run analysis" }).click());
  assert.equal(status, 200, text);
  assert.equal(body.import.layout, "long");
  assert.equal(body.import.columns["ESP07.MotorAmps"].channel, "motor_current_a");
  await context.close();
});

test("a tag-per-row export sorted by tag offers the well its first rows do not reach, and reads it", async () => {
  const { page, context } = await openPage(program);
  const tags = ["MotorAmps", "MotorTemp", "DriveFrequency"];
  let csv = "Tag,Timestamp,Value,Quality\n";
  // 2,400 rows of ESP07 before ESP08's first: past the rows inspection samples.
  for (const well of ["ESP07", "ESP08"])
    tags.forEach((tag, k) => {
      for (let r = 0; r < 800; r++) {
        const time = `2026-03-01 ${String(Math.floor(r / 60)).padStart(2, "0")}:${String(r % 60).padStart(2, "0")}:00`;
        csv += `${well}.${tag},${time},${50 + 10 * k + (well === "ESP08" ? 5 : 0) + (r % 7)},Good\n`;
      }
    });
  await page.setInputFiles("#csvFile", program.file("by_tag.csv", csv));
  await toastText(page, "CSV loaded. Run analysis when ready.");
  await page.locator("#importDeviceField").waitFor();
  assert.deepEqual(await page.locator("#importDevice option").allTextContents(), ["ESP07", "ESP08"]);
  assert.equal(await page.locator("#importRows tr").count(), 3, "ESP07's tags, the last of them past the sample too");
  await page.selectOption("#importDevice", "ESP08");
  const amps = page.locator('#importRows tr[data-source="ESP08.MotorAmps"]');
  await amps.waitFor();
  assert.equal(await page.locator("#importRows tr").count(), 3);
  assert.equal(await amps.locator("select").first().inputValue(), "motor_current_a");
  assert.equal(await page.locator('#importRows tr[data-source="ESP08.DriveFrequency"] select').first().inputValue(),
    "frequency_hz");
  await page.locator("#btnImportApply").click();
  await show(page, "Dashboard");
  const { body, status, text } = await analyzeBy(page, () => page.getByRole("button", { name: "Run analysis" }).click());
  assert.equal(status, 200, text);
  assert.equal(body.import.device, "ESP08");
  assert.deepEqual(Object.keys(body.import.columns), ["ESP08.MotorAmps", "ESP08.MotorTemp", "ESP08.DriveFrequency"]);
  assert.equal(parseAnswer(text).result.sample_count, 800);
  await context.close();
});

test("several monthly files chosen at once go up one by one and are analysed as one history", async () => {
  const { page, context } = await openPage(program);
  // Three months of one well; the last row of each month is the first of the
  // next, and the later file's value of that instant is the one kept.
  const month = (m, current) => {
    let csv = "Time,Motor Current (A),Motor Temperature (\u00b0C)\n";
    for (let d = 1; d <= 11; d++) {
      const at = d === 11 ? `2026-${String(m + 1).padStart(2, "0")}-01` : `2026-${String(m).padStart(2, "0")}-${String(d).padStart(2, "0")}`;
      csv += `${at} 00:00:00,${current},${90 + d}\n`;
    }
    return csv;
  };
  const files = [3, 1, 2].map(m => program.file(`2026-${String(m).padStart(2, "0")}.csv`, month(m, 40 + m)));
  const uploads = [];
  page.on("request", r => { if (r.url().endsWith("/api/uploads")) uploads.push(r); });
  await page.setInputFiles("#csvFile", files);
  await toastText(page, "3 CSV files loaded. Run analysis when ready.");
  assert.match(await page.locator("#dataSummary").textContent(), /^Selected 3 files · /);
  assert.equal(uploads.length, 3);
  await page.locator('#importRows tr[data-source="Motor Current (A)"]').waitFor();

  await show(page, "Dashboard");
  const { body, status, text } = await analyzeBy(page, () => page.getByRole("button", { name: "Run analysis" }).click());
  assert.equal(status, 200, text);
  assert.equal(body.upload.length, 3);
  assert.equal(body.import.time_column, "Time");
  const answer = parseAnswer(text);
  assert.equal(answer.result.sample_count, 31);
  assert.equal(answer.result.series.motor_temp_c[10], 91, "February's first day, as the February file has it");
  assert.equal(answer.coverage.warnings.at(-1),
    "2 rows are at an instant an earlier file also holds; the later file's values are kept.");
  await context.close();
});
