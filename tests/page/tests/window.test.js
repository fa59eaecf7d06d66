// A window opened again, later, gets the lines the backend kept meanwhile: the page shows them
// as they came, and as the user left it.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startSuite, openPage } = require("../lib/harness");

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

const at = (clock) => new Date("2026-03-01T" + clock).getTime();

test("kept lines show the time the backend had them, and dropped ones are counted", async () => {
  const view = await openPage(suite, { clock: true });
  const { page, fake } = view;
  await page.click("[data-view=logs]");
  await fake.emit("mediamtx-log-dropped", 41);
  await fake.emit("mediamtx-log", { message: "kept one", kind: "notice", seq: 42, time: at("13:00:01") });
  await fake.emit("mediamtx-log", { message: "kept two", kind: "error", seq: 43, time: at("13:59:30") });
  await fake.emit("mediamtx-log", { message: "live", kind: "notice" });
  await view.settled();
  const texts = (await view.logLines()).map((l) => l.text);
  assert.match(await page.locator("#log-output .log-dropped").textContent(), /^41 earlier lines were dropped/);
  assert.deepEqual(texts.slice(-3), ["13:00:01 kept one", "13:59:30 kept two", "14:05:09 live"]);
  await view.close();
});

const line = (seq, message = "line " + seq) => ({ message, kind: "notice", seq, time: at("14:00:00") + seq });
const shownMessages = async (view) =>
  (await view.logLines()).filter((l) => l.time !== null).map((l) => l.text.slice(l.time.length + 1));

// What a window opened after a Clear through line 3 shows of the backend's replay: the lines
// after the mark, and of the lines dropped before the first kept one only those after it.
const REPLAYS = [
  { name: "whole log kept", dropped: 0, first: 1, last: 5, shown: ["line 4", "line 5"], notice: null },
  { name: "dropped lines all cleared", dropped: 2, first: 3, last: 5, shown: ["line 4", "line 5"], notice: null },
  { name: "some dropped lines after the mark", dropped: 5, first: 6, last: 6, shown: ["line 6"], notice: "2 earlier lines were dropped" },
];

test("Clear hides lines by their number, in this window and the next of the same run, whatever the clocks say", async () => {
  // A time kept by an earlier version, far ahead, hides nothing and is taken away.
  const OLD_KEY = "tavrin-media-server-log-cleared-at";
  const view = await openPage(suite, { storage: { [OLD_KEY]: String(at("14:00:00") + 365 * 86400000) } });
  const { page, fake } = view;
  await page.click("[data-view=logs]");
  // The clock of a line has no say: one stamped far ahead stays as visible as any.
  for (const seq of [1, 2, 3]) await fake.emit("mediamtx-log", line(seq));
  await view.settled();
  assert.deepEqual(await shownMessages(view), ["line 1", "line 2", "line 3"]);
  assert.equal(await page.evaluate((key) => localStorage.getItem(key), OLD_KEY), null);

  await page.click("#clear-logs");
  await view.settled();
  assert.deepEqual((await fake.calls("clear_log")).map((c) => c.json), ['{"through":3}']);
  await fake.emit("mediamtx-log", line(4));
  await fake.emit("mediamtx-log", line(5));
  assert.deepEqual(await shownMessages(view), ["line 4", "line 5"]);

  for (const c of REPLAYS) {
    await view.reload();
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), OLD_KEY), null, "nothing kept in the page");
    if (c.dropped > 0) await fake.emit("mediamtx-log-dropped", c.dropped);
    for (let seq = c.first; seq <= c.last; seq++) await fake.emit("mediamtx-log", line(seq));
    await view.settled();
    assert.deepEqual(await shownMessages(view), c.shown, c.name);
    const notice = page.locator("#log-output .log-dropped");
    assert.equal(c.notice === null ? await notice.count() : (await notice.textContent()).slice(0, c.notice.length), c.notice === null ? 0 : c.notice, c.name);
  }

  // The application started again: its numbers start at 1, and no mark of the last run holds.
  await view.reload({}, { newRun: true });
  for (const seq of [1, 2]) await fake.emit("mediamtx-log", line(seq, "new run " + seq));
  await view.settled();
  assert.deepEqual(await shownMessages(view), ["new run 1", "new run 2"]);
  await view.close();
});

test("lines sent before the mark is known wait for it; without an answer nothing is hidden", async () => {
  for (const answer of [{ resolve: 2 }, { reject: "command log_cleared_through not found" }]) {
    const view = await openPage(suite, { responses: { log_cleared_through: { defer: true } } });
    const { page, fake } = view;
    await page.click("[data-view=logs]");
    await fake.emit("mediamtx-log-dropped", 1);
    for (const seq of [2, 3]) await fake.emit("mediamtx-log", line(seq));
    await view.settled();
    assert.deepEqual(await shownMessages(view), [], JSON.stringify(answer));
    await fake.settle("log_cleared_through", answer);
    await view.settled();
    await fake.emit("mediamtx-log", line(4));
    const expected = "resolve" in answer ? ["line 3", "line 4"] : ["line 2", "line 3", "line 4"];
    assert.deepEqual(await shownMessages(view), expected, JSON.stringify(answer));
    assert.equal(await page.locator("#log-output .log-dropped").count(), "resolve" in answer ? 0 : 1, JSON.stringify(answer));
    await view.close();
  }
});

test("the page opens on the view the user left, and shows fresh storage figures when shown again", async () => {
  const view = await openPage(suite, { clock: true });
  const { page, fake } = view;
  await page.click("[data-view=logs]");
  await view.reload();
  assert.equal(await page.locator("#logs-view").isVisible(), true);
  assert.equal(await page.locator("#settings-view").isVisible(), false);
  await page.click("[data-view=settings]");
  await view.reload();
  assert.equal(await page.locator("#settings-view").isVisible(), true);

  await fake.setVisibility("hidden");
  await fake.clearCalls();
  await fake.setVisibility("visible");
  await view.settled();
  const commands = await fake.commands();
  assert.ok(commands.includes("storage_status"), commands.join(", "));
  assert.ok(commands.includes("media_status"), commands.join(", "));
  await view.close();
});
