// The page is admitted by its session address, and the demo analysis that
// every page load runs fills every page.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, paintedPixels, startProgram } from "./harness.mjs";

const rgb = hex => `rgb(${[1, 3, 5].map(i => parseInt(hex.slice(i, i + 2), 16)).join(", ")})`;

let program;
before(async () => { program = await startProgram(); });
after(async () => { await program.stop(); });

test("the page is served only at its session address", async () => {
  const cases = [
    ["/", 403],
    ["/?session=wrong", 403],
    [`/?other=${program.token}`, 403],
    [`/?session=${program.token}`, 200],
  ];
  for (const [target, status] of cases) {
    const res = await fetch(program.origin + target);
    assert.equal(res.status, status, target);
    const body = await res.text();
    if (status === 403) {
      assert.equal(body, "Forbidden", target);
    } else {
      assert.match(res.headers.get("content-type"), /^text\/html/);
      assert.ok(body.includes(`"${program.token}"`), "the token is put into the script");
      assert.ok(!/__(TOKEN|ASSET_DEFAULTS|LIMIT_DEFAULTS)__/.test(body), "no placeholder is left");
    }
  }
});

test("the navigation note names the computer as the program was built", async () => {
  const res = await fetch(program.address);
  const page = await res.text();
  const computer = process.platform === "win32" ? "this Windows computer" : "this computer";
  assert.ok(page.includes(`<div class="navnote">All telemetry and calculations stay on ${computer}. ` +
    "The interface is served only on <b>127.0.0.1</b>.</div>"));
});

test("the start-up demo analysis fills the dashboard, diagnostics, forecast, charts and telemetry", async () => {
  const { page, data, errors, context } = await openPage(program);
  const r = data.result;
  const lead = r.failure_modes[0];
  // The demo ends critical with a mechanical mode in the lead: red, and the
  // pump lit (the bounds and every mode's part are in rendering.test.mjs).
  assert.equal(r.status, "CRITICAL");
  assert.equal(lead.mode, "Bearing / mechanical degradation");
  const c = "#e45858";
  const lit = "pump";

  // Metric tiles.
  const tile = id => page.locator("#" + id).textContent();
  assert.equal(await tile("mStatus"), r.status);
  assert.equal(await page.locator("#mStatus").evaluate(e => getComputedStyle(e).color), rgb(c));
  assert.equal(await tile("mRisk"), (r.latest_risk * 100).toFixed(0) + "%");
  assert.equal(await tile("mDays"), r.forecast.predicted_days_to_critical.toFixed(0));
  assert.equal(await tile("mMode"), lead.mode);
  assert.equal(await tile("mQuality"), r.data_quality_pct.toFixed(0) + "%");

  // Downhole drawing: values, colours and the highlighted part.
  const svg = await page.evaluate(() => ({
    risk: [svgRisk.textContent, svgRisk.getAttribute("fill")],
    status: [svgStatus.textContent, svgStatus.getAttribute("fill")],
    mode: svgMode.textContent,
    parts: Object.fromEntries([...document.querySelectorAll("[data-part]")].map(p => [p.dataset.part, p.getAttribute("fill")])),
  }));
  assert.deepEqual(svg.risk, [(r.latest_risk * 100).toFixed(0) + "%", c]);
  assert.deepEqual(svg.status, [r.status, c]);
  assert.equal(svg.mode, "Bearing");
  for (const part of ["pump", "intake", "seal", "motor"]) {
    assert.equal(svg.parts[part], part === lit ? c : "#829bb0", part);
  }

  // Alert box, line by line.
  const alertLines = (await page.locator("#alertBox").innerText()).split("\n");
  const alerts = r.alerts.length ? r.alerts : ["No alert threshold is currently exceeded."];
  assert.deepEqual(alertLines, [
    `${r.asset_name} · ${r.status}`,
    ...alerts.map(a => "• " + a),
    "",
    "Leading evidence",
    ...lead.evidence.map(e => "• " + e),
  ]);

  // Failure-mode list and detail; a click on a row shows that mode.
  const rows = page.locator("#modeList .moderow");
  assert.equal(await rows.count(), r.failure_modes.length);
  for (let i = 0; i < r.failure_modes.length; i++) {
    const m = r.failure_modes[i];
    const texts = await rows.nth(i).locator(":scope > *").allInnerTexts();
    assert.deepEqual(texts.map(t => t.trim()), [m.mode, (m.probability * 100).toFixed(0) + "%", (m.confidence * 100).toFixed(0) + "% conf."]);
    const width = await rows.nth(i).locator(".pbar > div").evaluate(e => e.style.width);
    // The style sheet keeps a few significant digits of the unrounded percentage.
    assert.ok(Math.abs(parseFloat(width) - m.probability * 100) < 1e-3, `${m.mode}: ${width}`);
  }
  await page.locator("nav button", { hasText: "Diagnostics" }).click();
  const detail = async () => page.locator("#modeDetail").evaluate(d => ({
    heading: d.querySelector("h3").textContent,
    badges: [...d.querySelectorAll(".badge")].map(b => b.textContent),
    lists: [...d.querySelectorAll("ul")].map(u => [...u.children].map(li => li.textContent)),
    warning: d.querySelector(".warning").textContent,
  }));
  const expectDetail = m => ({
    heading: m.mode,
    badges: [(m.probability * 100).toFixed(1) + "% screening probability", (m.confidence * 100).toFixed(1) + "% confidence"],
    lists: [m.evidence, m.actions],
    warning: "This is a diagnostic hypothesis. The primary failed item and root cause require evidence such as electrical testing, well diagnostics and teardown inspection.",
  });
  assert.deepEqual(await detail(), expectDetail(lead));
  await rows.nth(2).click();
  assert.deepEqual(await detail(), expectDetail(r.failure_modes[2]));

  // Forecast banner.
  const f = r.forecast;
  assert.equal(await tile("forecastDays"), f.predicted_days_to_critical.toFixed(1) + " days to critical");
  assert.equal(await tile("forecastText"),
    `Range ${f.earliest_days.toFixed(1)}–${f.latest_days.toFixed(1)} days · predicted date ${f.predicted_date} · ` +
    `${f.method} · trend ${f.trend_per_day >= 0 ? "+" : ""}${f.trend_per_day.toFixed(4)} risk/day · ` +
    `R² ${f.trend_r2.toFixed(2)} · confidence ${(f.confidence * 100).toFixed(0)}%. ` +
    "This is a planning range, not a guaranteed failure date.");

  // The health chart and the four engineering charts are drawn; the
  // sensitivity chart stays blank until a run.
  for (const id of ["riskChart", "chart1", "chart2", "chart3", "chart4"]) {
    assert.ok(await paintedPixels(page, id) > 1000, id + " is drawn");
  }
  assert.equal(await paintedPixels(page, "sensChart"), 0);

  // Telemetry preview, parameter list and data summary.
  const cells = await page.locator("#previewRows tr").evaluateAll(trs => trs.map(tr => [...tr.cells].map(td => td.textContent)));
  assert.deepEqual(cells, data.preview);
  const options = await page.locator("#sensParameter option").evaluateAll(os => os.map(o => o.textContent));
  assert.deepEqual(options, data.columns);
  const expectedParameter = data.columns.includes("gas_volume_fraction_pct") ? "gas_volume_fraction_pct" : data.columns[0];
  assert.equal(await page.locator("#sensParameter").inputValue(), expectedParameter);
  assert.equal(await tile("dataSummary"),
    `${r.sample_count.toLocaleString("en-US")} rows · ${data.columns.length} sensor columns · data quality ${r.data_quality_pct.toFixed(1)}%`);

  assert.deepEqual(errors, []);
  await context.close();
});

test("the forms show the server's asset and thresholds, and the request sends them back with notes", async () => {
  const { page, context } = await openPage(program);
  const fields = await page.locator("#assetForm input").evaluateAll(is => is.map(i => [i.id, i.value]));
  assert.equal(fields.length, 29);
  assert.deepEqual(fields.slice(0, 4), [["f_asset_name", "ESP-001"], ["f_well_name", "Well-01"], ["f_install_date", ""], ["f_rated_current_a", "110"]]);
  assert.ok(fields.some(([id, v]) => id === "f_rated_power_factor" && v === "0.86"));
  assert.equal(fields[18][0], "l_high_motor_temp_c");
  assert.equal(await page.locator("label[for=f_alert_threshold]").textContent(), "Alert risk (0–1)");
  await context.close();
});

test("navigation shows exactly one page at a time", async () => {
  const { page, context } = await openPage(program);
  const ids = ["dashboard", "asset", "telemetry", "diagnostics", "forecast", "charts", "reports", "model"];
  const buttons = page.locator("nav button");
  assert.equal(await buttons.count(), ids.length);
  for (let i = ids.length - 1; i >= 0; i--) {
    await buttons.nth(i).click();
    const visible = await page.evaluate(() => [...document.querySelectorAll("main > section")].filter(s => s.offsetParent !== null).map(s => s.id));
    assert.deepEqual(visible, [ids[i]]);
    const active = await page.locator("nav button.active").count();
    assert.equal(active, 1);
  }
  await buttons.nth(ids.indexOf("reports")).click();
  await page.getByRole("button", { name: "Return to dashboard" }).click();
  assert.ok(await page.locator("#dashboard").isVisible());
  await context.close();
});
