// Texts from the server and from files are shown as text, never run as
// markup; the narrow layout fits a phone's width. With RVLT_SCREENSHOTS set to
// a directory, every page is also photographed there for a look by eye.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { analyzeBy, openPage, parseAnswer, startProgram, toastText } from "./harness.mjs";

const MARKUP = "<img src=x onerror=alert(1)>";

let program;
before(async () => { program = await startProgram(); });
after(async () => { await program.stop(); });

const show = (page, label) => page.locator("nav button", { hasText: label }).click();

test("an asset name and a file name holding markup appear as literal text", async () => {
  const { page, context } = await openPage(program);
  const dialogs = [];
  page.on("dialog", d => { dialogs.push(d.message()); d.dismiss(); });

  await show(page, "Asset & limits");
  await page.fill("#f_asset_name", MARKUP);
  await page.fill("#f_well_name", "<script>alert(2)</script>");
  const { status, text } = await analyzeBy(page, () => page.getByRole("button", { name: "Apply and analyze" }).click());
  assert.equal(status, 200);
  const r = parseAnswer(text).result;
  assert.equal(r.asset_name, MARKUP);
  await show(page, "Dashboard");
  assert.equal((await page.locator("#alertBox b").first().textContent()), `${MARKUP} · ${r.status}`);

  // A reload builds the forms from the server's copy of the asset, which the
  // page's script carries inside a script element.
  const reloaded = page.waitForResponse(res => res.url().endsWith("/api/analyze"));
  await page.reload();
  await reloaded;
  assert.equal(await page.inputValue("#f_asset_name"), MARKUP);
  assert.equal(await page.inputValue("#f_well_name"), "<script>alert(2)</script>");
  await page.waitForFunction(m => document.getElementById("alertBox").textContent.startsWith(m), MARKUP);

  // A chosen file's name goes into the data summary as text.
  const file = program.file("<b>bold<\\b>.csv", "timestamp,motor_temp_c\n");
  await page.setInputFiles("#csvFile", file);
  await toastText(page, "CSV loaded. Run analysis when ready.");
  assert.match(await page.locator("#dataSummary").textContent(), /^Selected <b>bold<\\b>\.csv · 0\.0 KB$/);

  assert.equal(await page.locator("img, main script, #dataSummary b").count(), 0);
  await page.waitForTimeout(300);
  assert.deepEqual(dialogs, []);
  await context.close();
});

const PAGES = [
  ["Dashboard", "dashboard"],
  ["Asset & limits", "asset"],
  ["Telemetry", "telemetry"],
  ["Diagnostics", "diagnostics"],
  ["Forecast & sensitivity", "forecast"],
  ["Charts", "charts"],
  ["Reports", "reports"],
  ["Model basis", "model"],
];

test("at 390 px wide the navigation becomes a strip and no page overflows the main area", async () => {
  const { page, context } = await openPage(program, { viewport: { width: 390, height: 844 } });
  const shots = process.env.RVLT_SCREENSHOTS;
  if (shots) mkdirSync(shots, { recursive: true });
  const nav = await page.locator("#nav").boundingBox();
  const main = await page.locator("#main").boundingBox();
  assert.ok(main.y >= nav.y + nav.height - 1, "the navigation stands above the main area");
  assert.equal(main.x, 0, "the main area takes the full width");
  for (const [label, id] of [...PAGES, ["Live", "live"]]) {
    await page.evaluate(pageId => showPage(pageId), id);
    const overflow = await page.evaluate(() => {
      const m = document.getElementById("main");
      return { main: m.scrollWidth - m.clientWidth, doc: document.documentElement.scrollWidth - window.innerWidth };
    });
    assert.deepEqual(overflow, { main: 0, doc: 0 }, label);
    if (shots && id === "dashboard") await page.screenshot({ path: path.join(shots, "narrow-dashboard.png"), fullPage: true });
  }
  await context.close();
});

test("on narrow windows the navigation strip is as high as its content on every page", async () => {
  // 800 × 1000 is where short pages used to stretch the strip to 2–3 times
  // its height; a phone's viewport is the everyday case.
  for (const viewport of [{ width: 390, height: 844 }, { width: 800, height: 1000 }]) {
    const { page, context } = await openPage(program, { viewport });
    for (const id of [...PAGES.map(p => p[1]), "history", "live"]) {
      const strip = await page.evaluate(pageId => {
        showPage(pageId);
        const nav = document.getElementById("nav");
        const style = getComputedStyle(nav);
        const tallest = Math.max(...[...nav.children].map(c => c.getBoundingClientRect().height));
        return {
          height: nav.getBoundingClientRect().height,
          content: tallest + parseFloat(style.paddingTop) + parseFloat(style.paddingBottom) +
                   parseFloat(style.borderTopWidth) + parseFloat(style.borderBottomWidth),
        };
      }, id);
      assert.ok(Math.abs(strip.height - strip.content) < 1, `${viewport.width} × ${viewport.height}, ${id}: ${JSON.stringify(strip)}`);
    }
    await context.close();
  }
});

test("every page at 1440 × 900 fits its main area", async () => {
  const { page, context } = await openPage(program);
  const shots = process.env.RVLT_SCREENSHOTS;
  await show(page, "Forecast & sensitivity");
  await page.getByRole("button", { name: "Run sensitivity" }).click();
  await toastText(page, "Sensitivity complete");
  for (const [label, id] of PAGES) {
    await show(page, label);
    const overflow = await page.evaluate(() => {
      const m = document.getElementById("main");
      return m.scrollWidth - m.clientWidth;
    });
    assert.equal(overflow, 0, label);
    if (shots) await page.screenshot({ path: path.join(shots, `wide-${id}.png`), fullPage: true });
  }
  await page.evaluate(() => showPage("live"));
  assert.equal(await page.evaluate(() => document.getElementById("main").scrollWidth - document.getElementById("main").clientWidth), 0, "Live");
  if (shots) await page.screenshot({ path: path.join(shots, "wide-live.png"), fullPage: true });
  await context.close();
});
