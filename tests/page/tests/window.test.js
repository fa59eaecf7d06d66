// A window opened again, later, gets the lines the backend kept meanwhile: the page shows them
// as they came, and as the user left it.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startSuite, openPage } = require("../lib/harness");

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

const at = (clock) => new Date("2026-03-01T" + clock).getTime();

test("kept lines show the time the backend had them, dropped ones are counted, cleared ones stay gone", async () => {
  const view = await openPage(suite, { clock: true });
  const { page, fake } = view;
  await page.click("[data-view=logs]");
  await fake.emit("mediamtx-log-dropped", 41);
  await fake.emit("mediamtx-log", { message: "kept one", kind: "notice", time: at("13:00:01") });
  await fake.emit("mediamtx-log", { message: "kept two", kind: "error", time: at("13:59:30") });
  await fake.emit("mediamtx-log", { message: "live", kind: "notice" });
  await view.settled();
  const texts = (await view.logLines()).map((l) => l.text);
  assert.match(await page.locator("#log-output .log-dropped").textContent(), /^41 earlier lines were dropped/);
  assert.deepEqual(texts.slice(-3), ["13:00:01 kept one", "13:59:30 kept two", "14:05:09 live"]);

  // Cleared: the same lines sent to the next window stay gone; later ones show.
  await page.click("#clear-logs");
  await view.reload();
  await fake.emit("mediamtx-log", { message: "kept one", kind: "notice", time: at("13:00:01") });
  await fake.emit("mediamtx-log", { message: "after the clear", kind: "notice", time: at("14:05:09") + 1 });
  await view.settled();
  assert.deepEqual((await view.logLines()).map((l) => l.text), ["14:05:09 after the clear"]);
  await view.close();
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
