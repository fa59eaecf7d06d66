// The storage limit of a running server: every keystroke is stored and shown, but the storage
// manager, which deletes at once what is beyond its limit, hears of the limit only when the
// edit is done, and a limit below what the recordings take is asked about first.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startSuite, openPage, artifactPath, SETTINGS_KEY, RUNNING_SETTINGS } = require("../lib/harness");

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

// A server running with a 10 GB limit over recordings of 8.3 GB.
const RUNNING = {
  server_status: { resolve: { running: true, settings: RUNNING_SETTINGS } },
  storage_status: { resolve: { usedBytes: 8300000000, limitBytes: 10000000000, recordedSeconds: 3600 } },
};

const sentLimits = async (fake) => (await fake.calls("update_storage_manager")).map((c) => c.args.settings.retentionGigabytes);

async function dialogLook(page) {
  return {
    open: await page.locator("#limit-confirm-dialog").evaluate((d) => d.open),
    title: await page.locator("#limit-confirm-title").textContent(),
    text: await page.locator("#limit-confirm-text").textContent(),
    accept: await page.locator("#limit-confirm-accept").textContent(),
    cancel: await page.locator("#limit-confirm-cancel").textContent(),
  };
}

const closed = async (page) => page.waitForFunction(() => !document.getElementById("limit-confirm-dialog").open);

test("typed digit by digit, the limit is stored and shown at every keystroke and sent once, when done", async () => {
  for (const done of ["Enter", "Tab"]) {
    const view = await openPage(suite, { responses: RUNNING });
    const { page, fake } = view;
    await view.settled();
    const field = page.locator("#retention-gigabytes");
    await field.fill("100");
    await field.press("Enter");
    await view.settled();
    await fake.clearCalls();

    // Select "100" and type "250": on the way the field reads "2" and "25".
    await field.selectText();
    await field.pressSequentially("250");
    await view.settled();
    assert.deepEqual((await fake.calls("storage_status")).map((c) => c.args.settings.retentionGigabytes), ["2", "25", "250"], done);
    assert.deepEqual(await sentLimits(fake), [], "nothing reaches the storage manager while typing");
    assert.equal(JSON.parse((await fake.storage()).settings).retentionGigabytes, "250");

    await field.press(done);
    await view.settled();
    assert.equal(await page.locator("#limit-confirm-dialog").evaluate((d) => d.open), false, "no question for a higher limit");
    assert.deepEqual((await fake.calls("update_storage_manager")).map((c) => c.json), [
      '{"settings":{"outputDirectory":"~/Videos/tavrin","retentionGigabytes":"250"}}',
    ], done);
    // Done again without a change: nothing more.
    await field.focus();
    await field.press("Enter");
    await field.press("Tab");
    await view.settled();
    assert.deepEqual(await sentLimits(fake), ["250"], done);
    await view.close();
  }
});

// A limit below the 8.3 GB recorded: the dialog names the new limit, what goes, and the limit
// kept on refusal; refusing puts the field back to the limit in force.
const LOWERED = [
  { name: "accepted with Enter", type: "2", done: "Enter", answer: "#limit-confirm-accept", sent: ["2"], field: "2" },
  { name: "refused by the keep button", type: "2", done: "Tab", answer: "#limit-confirm-cancel", sent: [], field: "10" },
  { name: "refused with Escape", type: "2", done: "Enter", answer: "Escape", sent: [], field: "10" },
  { name: "just below, accepted", type: "8", done: "Tab", answer: "#limit-confirm-accept", sent: ["8"], field: "8",
    title: "Lower the limit to 8 GB?", text: "The oldest recordings, 0.3 GB, will be deleted." },
];

test("a limit below what is recorded asks first; refusing puts the field back and sends nothing", async () => {
  for (const c of LOWERED) {
    const view = await openPage(suite, { responses: RUNNING });
    const { page, fake } = view;
    await view.settled();
    const field = page.locator("#retention-gigabytes");
    await field.fill(c.type);
    await field.press(c.done);
    await page.waitForFunction(() => document.getElementById("limit-confirm-dialog").open);
    assert.deepEqual(await dialogLook(page), {
      open: true,
      title: c.title || "Lower the limit to 2 GB?",
      text: c.text || "The oldest recordings, 6.3 GB, will be deleted.",
      accept: "Delete and lower",
      cancel: "Keep 10 GB",
    }, c.name);
    assert.deepEqual(await sentLimits(fake), [], c.name + ": nothing before the answer");
    if (c === LOWERED[0]) await page.screenshot({ path: artifactPath("limit-dialog.png") });
    if (c.answer === "Escape") await page.keyboard.press("Escape");
    else await page.click(c.answer);
    await closed(page);
    await view.settled();
    assert.deepEqual(await sentLimits(fake), c.sent, c.name);
    assert.equal(await field.inputValue(), c.field, c.name);
    assert.equal(JSON.parse((await fake.storage()).settings).retentionGigabytes, c.field, c.name + ": stored as shown");
    const lastStatus = (await fake.calls("storage_status")).pop();
    assert.equal(lastStatus.args.settings.retentionGigabytes, c.field, c.name + ": the meter follows the field");
    await view.close();
  }
});

test("the question keeps the limit in force: the one last taken, or the running server's", async () => {
  const view = await openPage(suite, { responses: RUNNING });
  const { page, fake } = view;
  await view.settled();
  const field = page.locator("#retention-gigabytes");
  await field.fill("9");
  await field.press("Enter");
  await view.settled();
  assert.deepEqual(await sentLimits(fake), ["9"]);
  await field.fill("3");
  await field.press("Enter");
  await page.waitForFunction(() => document.getElementById("limit-confirm-dialog").open);
  assert.equal(await page.locator("#limit-confirm-cancel").textContent(), "Keep 9 GB");
  await page.click("#limit-confirm-cancel");
  await closed(page);
  assert.equal(await field.inputValue(), "9");
  assert.deepEqual(await sentLimits(fake), ["9"]);
  await view.close();

  // The form keeps 20 while the server runs with 10: the running server's limit is the one in
  // force, so 10 is nothing new and the question keeps 10.
  const other = await openPage(suite, { responses: RUNNING, storage: { [SETTINGS_KEY]: JSON.stringify({ retentionGigabytes: "20" }) } });
  await other.settled();
  const otherField = other.page.locator("#retention-gigabytes");
  await otherField.fill("10");
  await otherField.press("Enter");
  await other.settled();
  assert.deepEqual(await sentLimits(other.fake), []);
  await otherField.fill("3");
  await otherField.press("Enter");
  await other.page.waitForFunction(() => document.getElementById("limit-confirm-dialog").open);
  assert.equal(await other.page.locator("#limit-confirm-cancel").textContent(), "Keep 10 GB");
  await other.page.click("#limit-confirm-cancel");
  await closed(other.page);
  assert.equal(await otherField.inputValue(), "10");
  await other.close();
});

test("an emptied limit sends nothing until it holds a number again, nor does a folder edit carry a default", async () => {
  const view = await openPage(suite, { responses: RUNNING });
  const { page, fake } = view;
  await view.settled();
  const field = page.locator("#retention-gigabytes");
  await field.fill("");
  await field.press("Enter");
  await field.press("Tab");
  await view.settled();
  assert.deepEqual(await sentLimits(fake), []);

  // The folder moves the storage manager with the limit in force, not the empty field's default.
  const folder = page.locator("#output-directory");
  await folder.fill("/srv/rec");
  assert.deepEqual(await sentLimits(fake), [], "not while typing the folder");
  await folder.press("Enter");
  await view.settled();
  assert.deepEqual((await fake.calls("update_storage_manager")).map((c) => c.args.settings), [
    { outputDirectory: "/srv/rec", retentionGigabytes: "10" },
  ]);

  await field.fill("12");
  await field.press("Tab");
  await view.settled();
  assert.deepEqual(await sentLimits(fake), ["10", "12"]);
  await view.close();
});

test("while stopped nothing is sent or asked; a refused limit is logged and leaves the one in force", async () => {
  const stopped = await openPage(suite, { responses: { storage_status: RUNNING.storage_status } });
  await stopped.page.locator("#retention-gigabytes").fill("2");
  await stopped.page.locator("#retention-gigabytes").press("Enter");
  await stopped.settled();
  assert.equal(await stopped.page.locator("#limit-confirm-dialog").evaluate((d) => d.open), false);
  assert.deepEqual(await sentLimits(stopped.fake), []);
  assert.equal(JSON.parse((await stopped.fake.storage()).settings).retentionGigabytes, "2");
  await stopped.close();

  const view = await openPage(suite, {
    responses: { ...RUNNING, update_storage_manager: { reject: "Recording storage limit must be at least 1 GB" } },
    storage: { [SETTINGS_KEY]: JSON.stringify({ retentionGigabytes: "10" }) },
  });
  const { page, fake } = view;
  await view.settled();
  const field = page.locator("#retention-gigabytes");
  await field.fill("20");
  await field.press("Enter");
  await view.settled();
  // A refused limit is not the one in force: lowering from it asks with the limit before.
  await field.fill("5");
  await field.press("Enter");
  await page.waitForFunction(() => document.getElementById("limit-confirm-dialog").open);
  assert.equal(await page.locator("#limit-confirm-cancel").textContent(), "Keep 10 GB");
  await page.click("#limit-confirm-accept");
  await view.settled();
  assert.deepEqual(await sentLimits(fake), ["20", "5"]);
  const lines = (await view.logLines()).map((l) => l.text.slice(l.time.length + 1));
  assert.deepEqual(lines, [
    "Could not update storage manager: Recording storage limit must be at least 1 GB",
    "Could not update storage manager: Recording storage limit must be at least 1 GB",
  ]);
  await view.close();
});
