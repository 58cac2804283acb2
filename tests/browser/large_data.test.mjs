// Long data through the page. A file too large to be read when chosen is
// streamed into the analysis request in slices: the server must receive
// exactly the file's text, also where a slice boundary cuts a character in
// two, and the page must end up idle with its progress indication gone. An
// answer is parsed strictly first; only one the strict parser refuses is
// rewritten.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { openPage, startProgram, toastText, waitIdle } from "./harness.mjs";

let program;
before(async () => { program = await startProgram(); });
after(async () => { await program.stop(); });

test("a large file reaches the server as its exact text, characters cut by slices included", async () => {
  // The 30 bytes before the three-byte euro signs (a byte-order mark, two
  // names and an x) put one of them across the 8 MiB slice boundary; the
  // channel name itself makes the file large.
  const name = "x" + "€".repeat(2_800_000) + " \"q\" \\ é";
  const rows = [];
  for (let i = 0; i < 10; i++) rows.push(`2026-01-0${i < 9 ? i + 1 : 9}T${String(i).padStart(2, "0")}:00:00Z,${80 + i},${i}`);
  // A byte-order mark, and quotes inside an unquoted field, which are ordinary characters.
  const text = "\uFEFF" + "timestamp,motor_current_a," + name + "\r\n" + rows.join("\r\n") + "\r\n";
  const file = program.file("large.csv", text);

  const { page, context, errors } = await openPage(program);
  await page.setInputFiles("#csvFile", file);
  await toastText(page, "CSV loaded. Run analysis when ready.");
  await page.locator("nav button", { hasText: "Dashboard" }).click();
  // (The answer is too long for the inspector to keep: the page's own record of it is read.)
  await page.getByRole("button", { name: "Run analysis" }).click();
  await toastText(page, "Analysis complete and stored locally");
  await waitIdle(page);
  assert.equal(await page.evaluate(() => pageState.result().sample_count), 10);
  assert.deepEqual(await page.evaluate(() => pageState.columns()), ["motor_current_a", name.replace(/\s+/g, "_")]);
  assert.equal(await page.locator("#progress").isHidden(), true);
  assert.deepEqual(errors, []);
  await context.close();
});

test("a large file that is not UTF-8 is sent as text with its bad bytes replaced, as a small one is", async () => {
  const rows = [];
  for (let i = 0; i < 10; i++) rows.push(`2026-02-0${i < 9 ? i + 1 : 9}T00:00:00Z,${80 + i}`);
  const name = "y".repeat(5_000_000);
  const bytes = Buffer.concat([Buffer.from("timestamp," + name), Buffer.from([0xFF]), Buffer.from("\r\n" + rows.join("\r\n") + "\r\n")]);
  const file = program.file("latin.csv", bytes);

  const { page, context, errors } = await openPage(program);
  await page.setInputFiles("#csvFile", file);
  await toastText(page, "CSV loaded. Run analysis when ready.");
  await page.locator("nav button", { hasText: "Dashboard" }).click();
  await page.getByRole("button", { name: "Run analysis" }).click();
  await toastText(page, "Analysis complete and stored locally");
  await waitIdle(page);
  assert.deepEqual(await page.evaluate(() => pageState.columns()), [name + "\uFFFD"]);
  assert.deepEqual(errors, []);
  await context.close();
});

test("answers with bare tokens: infinities read as numbers and NaN as null, outside strings only", async () => {
  const { page, context } = await openPage(program);
  const cases = [
    ['{"a": NaN, "b": [Infinity, -Infinity, 1.5], "c": "NaN \\" Infinity \\\\", "d": "-Infinity"}',
     { a: null, b: [Infinity, -Infinity, 1.5], c: 'NaN " Infinity \\', d: "-Infinity" }],
    ['["\\\\\\"NaN", NaN]', ['\\"NaN', null]],
    ['{"plain": 1}', { plain: 1 }],
    ['"NaN"', "NaN"],
    ['[-Infinity,NaN,Infinity]', [-Infinity, null, Infinity]],
  ];
  for (const [text, expected] of cases) {
    assert.deepEqual(await page.evaluate(t => parseJson(t), text), expected, text);
  }
  await context.close();
});
