// The Alarms page: the start-up analysis's episodes listed, acknowledged and
// shelved with a reason; a click opens the assessment with the charts zoomed
// to the episode, which the charts shade.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, startProgram } from "./harness.mjs";

let program;
before(async () => { program = await startProgram(); });
after(async () => { await program.stop(); });

const showAlarms = async page => {
  const listed = page.waitForResponse(r => /\/api\/alarms(\?|$)/.test(r.url()) && !r.url().includes("limit=10000"));
  await page.getByRole("link", { name: /^Alarms/ }).click();
  await listed;
};

// Whether the column at plot fraction `at` of a chart is shaded: most of its
// pixels between the top grid line and the bottom one carry an amber or red
// tint, which no line of the chart has.
const shadedAt = (page, id, at) => page.evaluate(([canvasId, fraction]) => {
  const c = document.getElementById(canvasId);
  const ratio = c.width / c.clientWidth || 1;
  const x = Math.round((45 + fraction * (c.clientWidth - 63)) * ratio);
  const top = Math.round(24 * ratio), bottom = Math.round((c.clientHeight - 32) * ratio);
  const d = c.getContext("2d").getImageData(x, top, 1, bottom - top).data;
  let tinted = 0;
  for (let i = 0; i < d.length; i += 4) if (d[i + 3] > 0 && d[i] > d[i + 2] + 8) tinted++;
  return tinted / (d.length / 4);
}, [id, at]);

test("an episode is acknowledged and shelved, and its assessment opens zoomed to it, shaded", async () => {
  const { page, data, errors } = await openPage(program);
  const alarms = data.result.alarms;
  assert.ok(alarms.length > 0, "the demo history raises at least one episode");
  await page.locator("#alarmNavCount").waitFor();
  assert.equal(await page.locator("#alarmNavCount").textContent(), String(alarms.length));
  assert.ok(await page.locator("#alarmStrip").isVisible(), "the dashboard counts unacknowledged alarms");

  await showAlarms(page);
  const rows = page.locator("#alarmActive tr[data-id], #alarmClosed tr[data-id]");
  assert.equal(await rows.count(), alarms.length);
  const first = rows.first();
  const id = await first.getAttribute("data-id");
  const row = () => page.locator(`tr[data-id="${id}"]`);
  // Times are written for people: "18 Dec 2026 10:49".
  assert.match(await row().locator("td").nth(3).textContent(), /^\d{1,2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}$/);

  await row().getByRole("button", { name: "Acknowledge" }).click();
  await page.waitForFunction(rowId => !document.querySelector(`tr[data-id="${rowId}"] button[data-action="acknowledge"]`), id);
  assert.match(await row().locator("td").first().textContent(), /acknowledged|Cleared/);

  const shelveButton = row().getByRole("button", { name: "Shelve" });
  if (await shelveButton.count()) {
    await shelveButton.click();
    await page.locator("#shelveBox").waitFor();
    await page.getByRole("button", { name: "Shelve", exact: true }).last().click();
    assert.ok(await page.locator("#shelveBox").isVisible(), "a shelving needs a reason");
    await page.fill("#shelveNote", "workover crew on site tomorrow");
    await page.selectOption("#shelveHours", "24");
    await page.locator("#btnShelveConfirm").click();
    await page.waitForFunction(rowId => {
      const cell = document.querySelector(`tr[data-id="${rowId}"] td`);
      return cell && cell.textContent === "Shelved";
    }, id);
    await row().getByRole("button", { name: "Unshelve" }).click();
    await page.waitForFunction(rowId => {
      const cell = document.querySelector(`tr[data-id="${rowId}"] td`);
      return cell && cell.textContent !== "Shelved";
    }, id);
  }

  // A click on the row opens the assessment with every chart zoomed to it.
  const zoomed = page.waitForResponse(r => r.url().includes("/api/assessments/") && r.url().includes("from="));
  await row().locator("td").nth(2).click();
  await zoomed;
  await page.locator("#btnZoomReset").waitFor();
  assert.ok(await page.locator("#charts").isVisible());
  assert.ok(await shadedAt(page, "chart1", 0.5) > 0.5, "the episode's rows are shaded");
  assert.deepEqual(errors, []);
});

// Episodes change with nobody at the page (a watched well, another tab):
// the badge and the dashboard's strip follow them by themselves.
test("the alarm badge follows episodes acknowledged elsewhere without a click", async t => {
  // A program of its own: the first test acknowledged and shelved some.
  const own = await startProgram();
  t.after(() => own.stop());
  const { page, data, errors } = await openPage(own);
  await page.locator("#alarmNavCount").waitFor();
  await page.evaluate(() => { alarmCountEveryMs = 500; });
  const other = await openPage(own);
  const listed = await other.page.evaluate(async () => parseJson(await (await api("/api/alarms")).text()));
  const unacknowledged = listed.alarms.filter(a => a.state.endsWith("_unacknowledged"));
  assert.ok(unacknowledged.length > 0, "the start-up analyses left unacknowledged episodes");
  for (const a of unacknowledged)
    await other.page.evaluate(id => api("/api/alarms/" + id + "/acknowledge", {
      method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ by: "night shift" })
    }), a.id);
  await page.waitForFunction(() => document.getElementById("alarmNavCount").hidden &&
                                   document.getElementById("alarmStrip").hidden, null, { timeout: 10000 });
  assert.ok(data.result.alarms.length > 0);
  assert.deepEqual(errors, []);
  await other.context.close();
});
