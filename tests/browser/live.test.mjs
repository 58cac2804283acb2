// The Live page: a folder well added from the page, a file dropped into its
// folder, its row updated by the page's own polling, its dashboard opened and
// followed as a second file arrives (a refresh History does not keep), with
// the charts kept at their zoom and its column outside the channel table
// drawn, zoomed or not;
// then paused and removed, its readings kept. And a watch command over the
// same library: the page says so and lists its well as watched there, until
// the command is killed and the program takes the watching over.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, renameSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { openPage, startProgram, toastText } from "./harness.mjs";

let program;
let folder;
before(async () => {
  program = await startProgram();
  folder = mkdtempSync(path.join(os.tmpdir(), "rvlt-live-"));
});
after(async () => {
  await program.stop();
  rmSync(folder, { recursive: true, force: true });
});

// Minute readings ending `endMinutesAgo` before now, appearing whole.
function drop(name, rows, endMinutesAgo) {
  const end = Date.now() - endMinutesAgo * 60000;
  // casing_psi is not in the channel table: stored all the same, and drawn.
  const lines = ["timestamp,motor_current_a,motor_temp_c,vibration_g,intake_pressure_psi,casing_psi"];
  for (let i = rows - 1; i >= 0; i--) {
    const t = new Date(end - i * 60000).toISOString();
    lines.push(`${t},${(80 + (i % 7)).toFixed(1)},${(100 + (i % 5)).toFixed(1)},${(0.1 + 0.01 * (i % 3)).toFixed(3)},${900 + (i % 11)},${500 + i}`);
  }
  writeFileSync(path.join(folder, name + ".part"), lines.join("\n") + "\n");
  renameSync(path.join(folder, name + ".part"), path.join(folder, name));
}

test("a folder well added from the page shows its readings, and its dashboard follows them", async () => {
  const { page, errors } = await openPage(program);
  const listed = page.waitForResponse(r => r.url().endsWith("/api/live/wells"));
  await page.getByRole("link", { name: "Live" }).click();
  await listed;
  assert.match(await page.locator("#liveRows").textContent(), /No well is watched yet/);

  await page.fill("#liveId", "N-07");
  await page.fill("#liveAssetName", "North 7");
  await page.fill("#livePath", folder);
  await page.fill("#liveSettle", "0");
  await page.getByRole("button", { name: "Add well" }).click();
  await toastText(page, "Watching N-07");
  const row = page.locator('#liveRows tr[data-id="N-07"]');
  await row.waitFor();
  assert.equal(await row.locator("td").nth(1).textContent(), "North 7");
  assert.equal(await row.locator("td").nth(4).textContent(), "—");

  // The page polls by itself: the row shows the file's last reading.
  drop("a.csv", 300, 30);
  await page.waitForFunction(() => {
    const cell = document.querySelector('#liveRows tr[data-id="N-07"] td:nth-child(5)');
    return cell && /^\d{1,2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}$/.test(cell.textContent);
  }, null, { timeout: 30000 });
  assert.match(await row.locator("td").nth(5).textContent(), /^(29|30|31) min$/);

  const analysed = page.waitForResponse(r => r.url().endsWith("/api/live/wells/N-07/analyze"));
  await row.locator("td").first().click();
  const first = JSON.parse((await (await analysed).text()).replace(/NaN|-?Infinity/g, "null"));
  assert.equal(first.live.rows, 300);
  await page.locator("#dashboard.active").waitFor();
  assert.match(await page.locator("#liveText").textContent(), /^Following well N-07 live · 300 rows up to /);
  assert.equal(first.result.asset_name, "North 7");
  assert.equal(first.extra_series.casing_psi.length, first.result.timestamps.length);
  await page.evaluate(() => showPage("charts"));
  assert.ok(await page.locator("#extraCard").isVisible());

  // Zoomed in, the charts keep that range when the next file's readings
  // bring a new analysis.
  const times = first.result.timestamps;
  const from = times[Math.floor(times.length / 4)], to = times[Math.floor(times.length / 2)];
  await page.evaluate(([a, b]) => { showPage("charts"); return zoomChartsTo(a, b); }, [from, to]);
  const range = () => page.evaluate(() => [pageState.zoom().result.timestamps[0], pageState.zoom().result.timestamps.at(-1)]);
  const zoomed = await range();
  // The stored assessment holds the table's channels only: the other
  // channels are read from the well's readings for the same instants.
  const extraOfZoom = () => page.evaluate(() => {
    const z = pageState.zoom();
    return { times: z.result.timestamps, extraTimes: z.extra.timestamps, psi: z.extra.series.casing_psi };
  });
  assert.ok(await page.locator("#extraCard").isVisible());
  const ofZoom = await extraOfZoom();
  assert.equal(ofZoom.extraTimes[0], ofZoom.times[0]);
  assert.equal(ofZoom.extraTimes.at(-1), ofZoom.times.at(-1));
  assert.equal(ofZoom.psi.length, ofZoom.extraTimes.length);
  ofZoom.extraTimes.forEach((t, k) => assert.equal(ofZoom.psi[k], 500 + 299 - times.indexOf(t), t));
  const again = page.waitForResponse(r => r.url().endsWith("/api/live/wells/N-07/analyze"), { timeout: 30000 });
  // A followed well is analysed again at most once a minute; the test does not wait that long.
  await page.evaluate(() => { followEveryMs = 0; });
  drop("b.csv", 20, 0);
  const second = JSON.parse((await (await again).text()).replace(/NaN|-?Infinity/g, "null"));
  assert.ok(second.live.rows > 300);
  await page.waitForFunction(rows => document.getElementById("liveText").textContent.includes(rows), second.live.rows.toLocaleString("en-US"));
  assert.deepEqual(await range(), zoomed);
  assert.ok(await page.locator("#btnZoomReset").isVisible());
  assert.ok(await page.locator("#extraCard").isVisible());
  assert.deepEqual((await extraOfZoom()).psi, ofZoom.psi);
  // The refresh is kept out of History, which holds the opening's
  // assessment; the refresh's zoom reads the session's result instead.
  assert.equal(JSON.parse((await again).request().postData()).follow, true);
  // (The watcher's own hourly assessments are stored beside them.)
  const stored = await page.evaluate(async () => parseJson(await (await api("/api/assessments?asset=North%207")).text()));
  assert.ok(stored.some(a => a.id === first.view.assessment));
  assert.ok(!stored.some(a => a.generated_at === second.result.generated_at));
  const ts = second.result.timestamps;
  const viewRead = page.waitForResponse(r => r.url().includes("/api/live/wells/N-07/view?"));
  await page.evaluate(([a, b]) => zoomChartsTo(a, b), [ts[10], ts[50]]);
  assert.equal((await viewRead).status(), 200);
  assert.deepEqual(await range(), [ts[10], ts[50]]);
  assert.ok(await page.locator("#extraCard").isVisible());

  // Back at the whole range, the other channels are the answer's again.
  await page.click("#btnZoomReset");
  assert.ok(await page.locator("#extraCard").isVisible());
  assert.equal(await page.evaluate(() => pageState.zoom()), null);

  // Paused, then removed: the readings stay, and the row says so.
  await page.getByRole("link", { name: "Live" }).click();
  const stateIs = text => page.waitForFunction(t => {
    const cell = document.querySelector('#liveRows tr[data-id="N-07"] td:nth-child(4)');
    return cell && cell.textContent === t;
  }, text);
  await row.getByRole("button", { name: "Pause" }).click();
  await stateIs("Paused");
  await row.getByRole("button", { name: "Remove" }).click();
  await stateIs("Removed, readings kept");
  assert.equal(await row.getByRole("button", { name: "Resume" }).count(), 0);
  assert.deepEqual(errors, []);
});

test("a watch command over the same library is shown, and its wells are taken over once it is killed", async () => {
  // A program of its own: the first test's session holds its well's analysis.
  const own = await startProgram();
  const watchFolder = mkdtempSync(path.join(os.tmpdir(), "rvlt-live-watch-"));
  const config = path.join(watchFolder, "watch.json");
  writeFileSync(config, JSON.stringify({ data_dir: own.dataDir,
    wells: [{ id: "W-9", sources: [{ kind: "folder", path: path.join(watchFolder, "in"), settle_seconds: 0.2 }] }] }));
  mkdirSync(path.join(watchFolder, "in"));
  const watch = spawn(process.env.RVLT_BINARY, ["watch", config], { stdio: ["ignore", "ignore", "pipe"] });
  try {
    let err = "";
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("the watch did not start: " + err)), 30000);
      watch.stderr.on("data", chunk => {
        err += chunk;
        if (err.includes("W-9: watching folder")) {
          clearTimeout(timer);
          resolve();
        }
      });
      watch.on("exit", code => reject(new Error(`the watch ended with status ${code}: ${err}`)));
    });

    const { page, errors } = await openPage(own);
    await page.getByRole("link", { name: "Live" }).click();
    const note = page.locator("#liveElsewhere");
    await note.waitFor();
    assert.match(await note.textContent(), new RegExp(`^This library is watched by another program \\(process ${watch.pid}\\): `));
    const cell = page.locator('#liveRows tr[data-id="W-9"] td:nth-child(4)');
    assert.equal(await cell.textContent(), "Watched by another program");

    watch.kill("SIGKILL");
    // The program's retry and the page's polling, a few seconds each.
    await page.waitForFunction(() => {
      const c = document.querySelector('#liveRows tr[data-id="W-9"] td:nth-child(4)');
      return document.getElementById("liveElsewhere").hidden && c && c.textContent === "Watching";
    }, null, { timeout: 30000 });
    assert.deepEqual(errors, []);
  } finally {
    if (watch.exitCode === null && watch.signalCode === null) watch.kill("SIGKILL");
    await own.stop();
    rmSync(watchFolder, { recursive: true, force: true });
  }
});

// An MQTT well's primary host id goes with its source's settings, and one
// that cannot be a level of the host's state topic is refused with its
// sentence. No broker listens: the well waits offline.
test("an MQTT well added from the page keeps its primary host id, and a host id with a slash is refused", async t => {
  // A program of its own: the first test's followed well and alarms are no part of this one.
  const own = await startProgram();
  t.after(() => own.stop());
  const { page, errors } = await openPage(own);
  await page.getByRole("link", { name: "Live" }).click();
  await page.selectOption("#liveKind", "mqtt");
  await page.fill("#liveId", "S-1");
  await page.fill("#liveBroker", "tcp://127.0.0.1:1");
  await page.fill("#liveTopic", "spBv1.0/field/#");
  await page.selectOption("#livePayload", "sparkplug");
  await page.fill("#liveHost", "scada/1");
  await page.getByRole("button", { name: "Add well" }).click();
  await page.waitForFunction(() => document.getElementById("toast").textContent.includes("primary_host_id"));
  assert.match(await page.locator("#toast").textContent(), /mqtt\.primary_host_id: "scada\/1" holds \+, #, \/ or a NUL/);

  await page.fill("#liveHost", "scada-1");
  const sent = page.waitForRequest(r => r.url().endsWith("/api/live/wells") && r.method() === "POST");
  await page.getByRole("button", { name: "Add well" }).click();
  assert.equal((await sent).postDataJSON().sources[0].primary_host_id, "scada-1");
  await toastText(page, "Watching S-1");
  const row = page.locator('#liveRows tr[data-id="S-1"]');
  await row.waitFor();
  assert.match(await row.locator("td").nth(2).textContent(), /· primary host scada-1$/);
  assert.deepEqual(errors, []);
});
