// Starts the real program on a loopback port with its own data and temporary
// directories, and drives its page in headless Chromium.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const CHROMIUM = "/usr/bin/chromium";
// The system's temporary folder as the tests began: a program's own folder
// goes away when it stops, and later programs are made beside it.
const BASE_TMP = os.tmpdir();
const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

// Reads the first line the program prints: the page address.
function firstLine(child) {
  return new Promise((resolve, reject) => {
    let out = "";
    let err = "";
    const timer = setTimeout(() => reject(new Error("no address line within 30 s; stderr: " + err)), 30000);
    child.stdout.on("data", chunk => {
      out += chunk;
      const end = out.indexOf("\n");
      if (end >= 0) {
        clearTimeout(timer);
        resolve(out.slice(0, end).trim());
      }
    });
    child.stderr.on("data", chunk => { err += chunk; });
    child.on("exit", code => {
      clearTimeout(timer);
      reject(new Error(`program ended with status ${code} before printing its address; stderr: ${err}`));
    });
  });
}

export async function startProgram() {
  const binary = process.env.RVLT_BINARY;
  if (!binary) throw new Error("RVLT_BINARY must name the built program");
  const root = mkdtempSync(path.join(BASE_TMP, "rvlt-browser-"));
  const dataDir = path.join(root, "data");
  const tmpDir = path.join(root, "tmp");
  const filesDir = path.join(root, "files");
  for (const dir of [dataDir, tmpDir, filesDir]) mkdirSync(dir);
  const child = spawn(binary, ["--no-browser", "--port", "0"], {
    env: { ...process.env, RVLT_ESP_DATA_DIR: dataDir, TMPDIR: tmpDir },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const address = await firstLine(child);
  const url = new URL(address);
  let browser = null;
  return {
    address,
    origin: url.origin,
    token: url.searchParams.get("session"),
    dataDir,
    tmpDir,
    // Writes a fixture file that a test hands to a file input.
    file(name, text) {
      const p = path.join(filesDir, name);
      writeFileSync(p, text);
      return p;
    },
    async browser() {
      if (!browser) {
        // Playwright gives each launch a fresh profile directory (its
        // --user-data-dir) under the temporary directory; keep it in ours.
        const previous = process.env.TMPDIR;
        process.env.TMPDIR = root;
        try {
          browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
        } finally {
          if (previous === undefined) delete process.env.TMPDIR;
          else process.env.TMPDIR = previous;
        }
      }
      return browser;
    },
    async stop() {
      if (browser) await browser.close().catch(() => {});
      if (child.exitCode === null && child.signalCode === null) {
        const gone = new Promise(resolve => child.once("exit", resolve));
        child.kill("SIGINT");
        const timer = setTimeout(() => child.kill("SIGKILL"), 5000);
        await gone;
        clearTimeout(timer);
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
}

// The server writes non-finite reals as bare NaN / Infinity tokens.
export function parseAnswer(text) {
  try {
    return JSON.parse(text);
  } catch {
    return JSON.parse(text.replace(/"(?:[^"\\]|\\.)*"|-?Infinity|NaN/g, m => (m[0] === '"' ? m : "null")));
  }
}

// Opens the page and waits for the demo analysis that every page load runs.
// Returns the page and the analysis answer the page received.
export async function openPage(program, { viewport = { width: 1440, height: 900 } } = {}) {
  const browser = await program.browser();
  const context = await browser.newContext({ viewport, acceptDownloads: true });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", e => errors.push(e));
  const answer = page.waitForResponse(r => r.url().endsWith("/api/analyze"));
  await page.goto(program.address);
  const res = await answer;
  const data = parseAnswer(await res.text());
  await waitIdle(page);
  return { page, context, data, errors };
}

// The busy state ends after every analysis, successful or not.
export async function waitIdle(page) {
  await page.waitForFunction(() => !document.getElementById("main").classList.contains("busy"));
}

// Clicks something that sends an analysis request; returns the request body
// and the answer (status and body text).
export async function analyzeBy(page, click) {
  const req = page.waitForRequest(r => r.url().endsWith("/api/analyze"));
  const res = page.waitForResponse(r => r.url().endsWith("/api/analyze"));
  await click();
  const request = await req;
  const response = await res;
  const text = await response.text();
  await waitIdle(page);
  return { body: JSON.parse(request.postData()), status: response.status(), text };
}

export async function toastText(page, expected) {
  const toast = page.locator("#toast.show");
  await toast.waitFor();
  if (expected !== undefined) {
    await page.waitForFunction(t => document.getElementById("toast").textContent === t, expected);
  }
  return page.locator("#toast").textContent();
}

// Counts the painted pixels of a canvas: a blank canvas has none.
export async function paintedPixels(page, id) {
  return page.evaluate(canvasId => {
    const c = document.getElementById(canvasId);
    if (!c.width || !c.height) return 0;
    const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 3; i < d.length; i += 4) if (d[i] !== 0) n++;
    return n;
  }, id);
}

// Colour of one canvas pixel at CSS coordinates, as #rrggbb.
export async function pixelAt(page, id, x, y) {
  return page.evaluate(([canvasId, cx, cy]) => {
    const c = document.getElementById(canvasId);
    const r = c.width / c.clientWidth || 1;
    const d = c.getContext("2d").getImageData(Math.round(cx * r), Math.round(cy * r), 1, 1).data;
    return "#" + [d[0], d[1], d[2]].map(v => v.toString(16).padStart(2, "0")).join("") + (d[3] === 0 ? "-transparent" : "");
  }, [id, x, y]);
}
