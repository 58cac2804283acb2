// What a user waits for in the page: a telemetry file of N minute rows (12
// channels, 6 significant digits per value) chosen in the file input (and
// uploaded, when the page uploads files), then "Run analysis" until the
// dashboard is drawn, with the tab's peak memory, its JS heap at the end and
// the program's peak memory. `seconds` runs in the page's clock from the
// button's click event to the frame after the dashboard is drawn;
// `driver_seconds` is the driver's, from before its click (with its checks
// before clicking) to its seeing the drawn page.
// Each size gets a program and a browser of its own, so that the renderer's
// peak (VmHWM) belongs to that size alone. Not part of the test command.
//
//   cd tests/browser && RVLT_BINARY=$PWD/../../build-release/ravolith-welvantis \
//     node ../../bench/page_bench.mjs [rows ...]          (default 200000 1000000 2628000)
import { readFileSync, readdirSync } from "node:fs";
import { performance } from "node:perf_hooks";
import { startProgram, openPage, toastText, waitIdle } from "../tests/browser/harness.mjs";

const CHANNELS = [
  ["current_leakage_ma", 2], ["discharge_pressure_psi", 2500], ["frequency_hz", 60], ["gas_volume_fraction_pct", 8],
  ["intake_pressure_psi", 600], ["intake_temp_c", 90], ["liquid_rate_bpd", 4200], ["motor_current_a", 95],
  ["motor_temp_c", 120], ["motor_voltage_v", 2200], ["sand_ppm", 20], ["vibration_g", 0.15],
];

// Built as a Buffer of pieces: five years of minutes are 280 MB, longer
// than the longest string the script engine holds comfortably.
function csvText(rows) {
  const pieces = [];
  let lines = ["timestamp," + CHANNELS.map(c => c[0]).join(",")];
  const start = Date.UTC(2025, 0, 1);
  let seed = 1;
  const noise = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  for (let i = 0; i < rows; i++) {
    const t = new Date(start + i * 60000).toISOString().slice(0, 19) + "+00:00";
    const values = CHANNELS.map(([, base], k) => Number((base * (1 + 0.05 * Math.sin(i / 500 + k) + 0.01 * noise())).toPrecision(6)));
    lines.push(t + "," + values.join(","));
    if (lines.length === 100_000) {
      pieces.push(Buffer.from(lines.join("\r\n") + "\r\n"));
      lines = [];
    }
  }
  if (lines.length) pieces.push(Buffer.from(lines.join("\r\n") + "\r\n"));
  return Buffer.concat(pieces);
}

// The program serving the page whose data directory is `dataDir`.
function programPid(dataDir) {
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readFileSync(`/proc/${name}/environ`, "utf8").includes("RVLT_ESP_DATA_DIR=" + dataDir + "\0") &&
          readFileSync(`/proc/${name}/cmdline`, "utf8").includes("ravolith-welvantis")) return Number(name);
    } catch { /* gone meanwhile, or not ours to read */ }
  }
  return 0;
}

// The renderer processes below the browser whose profile lies in `root`.
function rendererPids(root) {
  const procs = [];
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      const cmd = readFileSync(`/proc/${name}/cmdline`, "utf8");
      procs.push({ pid: Number(name), ppid, cmd });
    } catch { /* gone meanwhile */ }
  }
  const main = procs.find(p => p.cmd.includes(root) && !p.cmd.includes("--type="));
  if (!main) return [];
  const below = new Set([main.pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of procs) if (!below.has(p.pid) && below.has(p.ppid)) { below.add(p.pid); grew = true; }
  }
  return procs.filter(p => below.has(p.pid) && p.cmd.includes("--type=renderer")).map(p => p.pid);
}

function statusKb(pid, field) {
  try {
    const m = readFileSync(`/proc/${pid}/status`, "utf8").match(new RegExp(field + ":\\s+(\\d+)"));
    return m ? Number(m[1]) : 0;
  } catch { return 0; }
}

// The harness points TMPDIR at each program's own directory for its browser.
const TMPDIR = process.env.TMPDIR;

async function run(rows) {
  if (TMPDIR === undefined) delete process.env.TMPDIR;
  else process.env.TMPDIR = TMPDIR;
  const program = await startProgram();
  try {
    const text = csvText(rows);
    const file = program.file(`minutes-${rows}.csv`, text);
    const { page, context, errors } = await openPage(program);
    page.setDefaultTimeout(300_000);
    const root = program.dataDir.slice(0, program.dataDir.lastIndexOf("/"));
    const stages = [];
    let sampling = true;
    let peakKb = 0;
    const sampler = (async () => {
      while (sampling) {
        for (const pid of rendererPids(root)) peakKb = Math.max(peakKb, statusKb(pid, "VmRSS"));
        await new Promise(r => setTimeout(r, 100));
      }
    })();

    const chosenAt = performance.now();
    await page.setInputFiles("#csvFile", file);
    await toastText(page, "CSV loaded. Run analysis when ready.");
    const uploadSeconds = (performance.now() - chosenAt) / 1000;
    await page.locator("nav button", { hasText: "Dashboard" }).click();
    // The progress texts as they change, with the time each appeared.
    await page.evaluate(() => {
      window.__stages = [];
      if (!document.getElementById("progress")) return;  // a page from before the indication
      new MutationObserver(() => window.__stages.push([performance.now(), document.getElementById("progress").textContent]))
        .observe(document.getElementById("progress"), { childList: true, characterData: true, subtree: true });
    });
    // The wait starts when the button takes the click and ends at the frame
    // after the page has drawn the answer and left its busy state, both in the
    // page's own clock: the driver's checks before it clicks and its polling
    // for the end are not part of it.
    await page.evaluate(() => {
      document.getElementById("btnAnalyze").addEventListener("click", () => { window.__clickedAt = performance.now(); },
                                                             { capture: true, once: true });
      const main = document.getElementById("main");
      const watch = new MutationObserver(() => {
        if (window.__clickedAt === undefined || main.classList.contains("busy")) return;
        watch.disconnect();
        requestAnimationFrame(() => requestAnimationFrame(() => { window.__drawnAt = performance.now(); }));
      });
      watch.observe(main, { attributes: true, attributeFilter: ["class"] });
    });
    const t0 = performance.now();
    await page.getByRole("button", { name: "Run analysis" }).click();
    await toastText(page, "Analysis complete and stored locally");
    await waitIdle(page);
    await page.waitForFunction(() => window.__drawnAt !== undefined);
    const pageSeconds = await page.evaluate(() => (window.__drawnAt - window.__clickedAt) / 1000);
    const seconds = (performance.now() - t0) / 1000;
    const clickEvent = await page.evaluate(() => window.__clickedAt);
    for (const [at, label] of await page.evaluate(() => window.__stages)) {
      const name = label.replace(/ \d+%$/, "");
      if (!stages.length || stages[stages.length - 1][1] !== name) stages.push([((at - clickEvent) / 1000).toFixed(2), name]);
    }
    sampling = false;
    await sampler;
    let hwm = 0;
    for (const pid of rendererPids(root)) hwm = Math.max(hwm, statusKb(pid, "VmHWM"));
    const summary = await page.locator("#dataSummary").textContent();
    const jsHeapMb = await page.evaluate(() => (performance.memory ? Math.round(performance.memory.usedJSHeapSize / 1048576) : -1));
    const pid = programPid(program.dataDir);
    console.log(JSON.stringify({
      rows, file_mb: +(Buffer.byteLength(text) / 1e6).toFixed(1), choose_seconds: +uploadSeconds.toFixed(2),
      seconds: +pageSeconds.toFixed(2), driver_seconds: +seconds.toFixed(2), renderer_peak_rss_mb: Math.round(Math.max(peakKb, hwm) / 1024),
      js_heap_mb: jsHeapMb, program_peak_rss_mb: pid ? Math.round(statusKb(pid, "VmHWM") / 1024) : -1,
      stages: stages.map(s => s.join(" ")),
      summary, page_errors: errors.length,
    }));
    await context.close();
  } finally {
    await program.stop();
  }
}

const sizes = process.argv.slice(2).map(Number).filter(n => n > 0);
for (const rows of sizes.length ? sizes : [200_000, 1_000_000, 2_628_000]) await run(rows);
