const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startSuite, openPage, artifactPath, KEYS_KEY, RUNNING_SETTINGS } = require("../lib/harness");

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

const OLD = {
  web: "Basic " + Buffer.from("tavrin-web-read:" + "a".repeat(48)).toString("base64"),
  extension: "Basic " + Buffer.from("tavrin-extension-publish:" + "b".repeat(48)).toString("base64"),
};
const STORED = { [KEYS_KEY]: JSON.stringify(OLD) };
const RUNNING = { server_status: { resolve: { running: true, settings: RUNNING_SETTINGS } } };

const messages = async (view) => (await view.logLines()).map((l) => [l.className.replace("log-line ", ""), l.text.slice(l.time.length + 1)]);
const storedKeys = async (view) => JSON.parse((await view.fake.storage()).keys);
const shownSecrets = (view) =>
  view.page.evaluate(() => ({
    web: document.getElementById("web-auth-key").dataset.secret,
    extension: document.getElementById("extension-auth-key").dataset.secret,
  }));
const startKeys = (calls) => calls.filter((c) => c.command === "start_server").map((c) => ({ web: c.args.settings.webAuth, extension: c.args.settings.extensionAuth }));

async function confirmRotation(page) {
  await page.click("#regenerate-auth");
  await page.locator("#auth-confirm-dialog").waitFor({ state: "visible" });
  await page.click("#auth-confirm-accept");
}

test("declining the rotation, by Cancel or Escape, changes nothing", async () => {
  const view = await openPage(suite, { storage: STORED });
  const { page, fake } = view;
  await fake.clearCalls();
  await page.click("#regenerate-auth");
  const dialog = page.locator("#auth-confirm-dialog");
  assert.equal(await dialog.isVisible(), true);
  assert.equal(await page.evaluate(() => document.getElementById("auth-confirm-dialog").matches(":modal")), true);
  await page.screenshot({ path: artifactPath("rotation-dialog.png") });
  await page.click("#auth-confirm-cancel");
  assert.equal(await dialog.isVisible(), false);

  await page.click("#regenerate-auth");
  await page.keyboard.press("Escape");
  assert.equal(await dialog.isVisible(), false);
  await view.settled();

  assert.deepEqual(await storedKeys(view), OLD);
  assert.deepEqual(await shownSecrets(view), OLD);
  assert.deepEqual(await fake.commands(), []);
  assert.deepEqual(await view.logLines(), []);
  await view.close();
});

// A confirmed rotation replaces, stores and masks both keys and logs the notice; a running
// server is restarted with the new keys, and the button waits for that.
const ROTATIONS = [
  {
    name: "while stopped replaces, stores and masks both keys and logs the notice",
    responses: {},
    // Nothing runs, as the backend confirms (no restart waits either), so nothing restarts; the
    // notice goes to the backend, which keeps it for later windows and sends it back to the log.
    commands: ["server_status", "keep_log_line"],
    restarts: false,
  },
  {
    name: "while running also restarts the server with the new keys; the button waits for it",
    responses: { ...RUNNING, stop_server: { defer: true } },
    commands: ["stop_server", "start_server", "keep_log_line"],
    restarts: true,
  },
];

for (const c of ROTATIONS) {
  test(`rotating ${c.name}`, async () => {
    const view = await openPage(suite, { storage: STORED, responses: c.responses });
    const { page, fake } = view;
    await view.settled();
    await page.click("[data-reveal-target=web-auth-key]");
    assert.equal(await view.text("web-auth-key"), OLD.web);
    await fake.clearCalls();

    await confirmRotation(page);
    await view.settled();
    if (c.restarts) {
      assert.equal(await page.locator("#regenerate-auth").isDisabled(), true);
      assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("regenerate-auth")).opacity), "0.55");
      await fake.settle("stop_server", { resolve: null });
      await view.settled();
    }
    assert.equal(await page.locator("#regenerate-auth").isDisabled(), false);

    const keys = await storedKeys(view);
    assert.notEqual(keys.web, OLD.web);
    assert.notEqual(keys.extension, OLD.extension);
    assert.deepEqual(await shownSecrets(view), keys);
    assert.equal(await view.text("web-auth-key"), "Basic " + "\u2022".repeat(8) + keys.web.slice(-4));
    const reveal = page.locator("[data-reveal-target=web-auth-key]");
    assert.equal(await reveal.getAttribute("aria-pressed"), "false");
    assert.equal(await reveal.getAttribute("aria-label"), "Show authorization");
    assert.equal(await reveal.evaluate((b) => b.classList.contains("is-visible")), false);

    const calls = (await fake.calls()).filter((call) => call.command !== "media_status");
    assert.deepEqual(calls.map((call) => call.command), c.commands);
    assert.deepEqual(startKeys(calls), c.restarts ? [keys] : []);
    assert.deepEqual(calls.find((call) => call.command === "keep_log_line").args, {
      message: "Local read and publish authorization keys rotated.",
      kind: "notice",
    });
    assert.deepEqual(await messages(view), [["log-notice", "Local read and publish authorization keys rotated."]]);
    await view.close();
  });
}

// A failing restart with the new keys: the old keys come back in storage, on screen and on the
// server, and the log says what happened (and no rotation notice, since none took effect).
const ROLLBACKS = [
  {
    name: "restart with the old keys succeeds",
    starts: [{ reject: "Authorization key is not valid base64" }, { resolve: null }],
    log: [["log-error", "Could not apply rotated authorization keys: Authorization key is not valid base64"]],
  },
  {
    name: "restart with the old keys fails too",
    starts: [{ reject: "first" }, { reject: "second" }],
    log: [
      ["log-error", "Could not restore the previous server credentials: second"],
      ["log-error", "Could not apply rotated authorization keys: first"],
    ],
  },
];

for (const c of ROLLBACKS) {
  test(`a failed rotation while running rolls back: ${c.name}`, async () => {
    const view = await openPage(suite, { storage: STORED, responses: RUNNING });
    const { page, fake } = view;
    await view.settled();
    await fake.queue("start_server", c.starts);
    await fake.clearCalls();
    await confirmRotation(page);
    await view.settled();
    await view.settled();

    assert.deepEqual(await storedKeys(view), OLD);
    assert.deepEqual(await shownSecrets(view), OLD);
    const calls = await fake.calls();
    const starts = startKeys(calls);
    assert.equal(starts.length, 2);
    assert.notDeepEqual(starts[0], OLD);
    assert.deepEqual(starts[1], OLD);
    assert.deepEqual(await messages(view), c.log);
    assert.equal(await page.locator("#regenerate-auth").isDisabled(), false);
    await view.close();
  });
}

test("copy buttons copy the whole key or the address, and the label returns 1.4 s after the last click", async () => {
  const view = await openPage(suite, { storage: STORED, clock: true });
  const { page, fake } = view;
  const copyKey = page.locator("[data-copy-target=extension-auth-key]");
  await copyKey.click();
  await view.settled();
  assert.equal(await copyKey.textContent(), "Copied");
  await page.clock.runFor(1000);
  await copyKey.click();
  await view.settled();
  await page.clock.runFor(1399);
  assert.equal(await copyKey.textContent(), "Copied");
  await page.clock.runFor(1);
  assert.equal(await copyKey.textContent(), "Copy");

  await page.click("[data-copy-target=recorded-address]");
  await view.settled();
  assert.deepEqual(await fake.clipboard(), [OLD.extension, OLD.extension, "http://127.0.0.1:9996/orloms"]);

  // A refused write does not claim to have copied.
  await page.evaluate(() => { window.__fake.clipboardFails = true; });
  const copyLive = page.locator("[data-copy-target=live-address]");
  await copyLive.click();
  await view.settled();
  assert.equal(await copyLive.textContent(), "Copy");
  await view.close();
});

test("reveal buttons toggle between the full and the masked key", async () => {
  const view = await openPage(suite, { storage: STORED });
  const { page } = view;
  const button = page.locator("[data-reveal-target=extension-auth-key]");
  const display = page.locator("#extension-auth-key");
  assert.equal(await button.getAttribute("aria-label"), "Show extension authorization");
  const masked = "Basic " + "\u2022".repeat(8) + OLD.extension.slice(-4);
  const looks = [
    { text: OLD.extension, revealed: "true", pressed: "true", label: "Hide authorization", visible: true },
    { text: masked, revealed: "false", pressed: "false", label: "Show authorization", visible: false },
  ];
  for (const look of looks) {
    await button.click();
    assert.deepEqual({
      text: await display.textContent(),
      revealed: await display.getAttribute("data-revealed"),
      pressed: await button.getAttribute("aria-pressed"),
      label: await button.getAttribute("aria-label"),
      visible: await button.evaluate((b) => b.classList.contains("is-visible")),
    }, look);
  }
  assert.equal(await view.text("web-auth-key"), "Basic " + "\u2022".repeat(8) + OLD.web.slice(-4));
  await view.close();
});

// Stored key -> shown masked form. A key without a scheme is masked whole.
const MASKS = [
  ["Basic abcdefgh", "Basic \u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022efgh"],
  ["Basic abcd", "Basic abcd"],
  ["Bearer abcdefgh trailing", "Bearer \u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022efgh"],
  ["abcdefgh", "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022efgh"],
  ["<i>x</i> <img/src=x/onerror=window.__pwned=1>", "<i>x</i> \u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022d=1>"],
];

test("stored keys are masked to their scheme and last four characters, as text", async () => {
  const view = await openPage(suite);
  for (const [key, masked] of MASKS) {
    await view.reload({ [KEYS_KEY]: JSON.stringify({ web: key, extension: OLD.extension }) });
    assert.equal(await view.text("web-auth-key"), masked, key);
    await view.page.click("[data-reveal-target=web-auth-key]");
    assert.equal(await view.text("web-auth-key"), key);
    assert.equal(await view.page.evaluate(() => document.getElementById("web-auth-key").children.length), 0);
    assert.equal(await view.page.evaluate(() => window.__pwned), undefined);
  }
  await view.close();
});

test("view tabs switch views, mark the selected tab and keep the Advanced section as it was", async () => {
  const view = await openPage(suite);
  const { page } = view;
  await page.click(".advanced summary");
  const state = () =>
    page.evaluate(() => ({
      settings: !document.getElementById("settings-view").hidden,
      logs: !document.getElementById("logs-view").hidden,
      tabs: Array.from(document.querySelectorAll("[data-view]"), (t) => [t.dataset.view, t.classList.contains("is-active"), t.getAttribute("aria-selected")]),
      advancedOpen: document.querySelector(".advanced").open,
    }));
  await page.click("[data-view=logs]");
  assert.deepEqual(await state(), { settings: false, logs: true, tabs: [["settings", false, "false"], ["logs", true, "true"]], advancedOpen: true });
  assert.equal(await page.locator("#settings-view").isVisible(), false);
  await page.click("[data-view=settings]");
  assert.deepEqual(await state(), { settings: true, logs: false, tabs: [["settings", true, "true"], ["logs", false, "false"]], advancedOpen: true });
  await view.close();
});

// The keys the fake backend's server was last started with must be the keys stored and shown.
async function assertKeysMatchServer(view) {
  const server = await view.fake.server();
  assert.equal(server.running, true, "a server runs");
  assert.deepEqual(await storedKeys(view), server.keys, "stored keys are the server's");
  assert.deepEqual(await shownSecrets(view), server.keys, "shown keys are the server's");
}

// Clicks as a user would, also on a disabled button (which then does nothing); a rotation
// dialog that opens is confirmed.
async function tryRotation(page) {
  await page.locator("#regenerate-auth").click({ force: true });
  if (await page.locator("#auth-confirm-dialog").isVisible()) await page.click("#auth-confirm-accept");
}

test("a rotation asked for while Start runs waits for it, and restarts the server it started", async () => {
  const view = await openPage(suite, {
    storage: STORED,
    server: { running: false, keys: null },
    responses: { start_server: { defer: true } },
  });
  const { page, fake } = view;
  await page.click("#power-button");
  assert.deepEqual(await fake.pending(), ["start_server"]);
  const rotationOffered = await page.locator("#regenerate-auth").isEnabled();
  await tryRotation(page);
  await fake.settle("start_server");
  await view.settled();
  await assertKeysMatchServer(view);
  assert.equal(rotationOffered, false, "no rotation while Start runs");
  assert.equal(await page.locator("#regenerate-auth").isDisabled(), false);

  // Start has answered but its state event is still on its way: the server runs all the same,
  // so a rotation now restarts it with the new keys.
  await fake.respond("start_server", { resolve: null });
  await tryRotation(page);
  await view.settled();
  await fake.emit("mediamtx-state", true);
  await view.settled();
  assert.notDeepEqual(await storedKeys(view), OLD);
  await assertKeysMatchServer(view);
  assert.deepEqual((await fake.calls()).map((c) => c.command).filter((c) => c.endsWith("_server")), [
    "start_server", "stop_server", "start_server",
  ]);
  await view.close();
});

test("the power button waits while a rotation restarts the server", async () => {
  const view = await openPage(suite, {
    storage: STORED,
    server: { running: true, keys: OLD },
    responses: { ...RUNNING, stop_server: { defer: true } },
  });
  const { page, fake } = view;
  await view.settled();
  await confirmRotation(page);
  await view.settled();
  assert.deepEqual(await fake.pending(), ["stop_server"]);
  const powerOffered = await page.locator("#power-button").isEnabled();

  // The backend's stop has run and its state event overtakes the answer; the user clicks Start.
  await fake.emit("mediamtx-state", false);
  await page.locator("#power-button").click({ force: true });
  await view.settled();
  await fake.settle("stop_server");
  await view.settled();
  await fake.emit("mediamtx-state", true);
  await view.settled();

  await assertKeysMatchServer(view);
  assert.equal(powerOffered, false, "no Start or Stop while a rotation runs");
  assert.notDeepEqual(await storedKeys(view), OLD);
  assert.deepEqual(await messages(view), [["log-notice", "Local read and publish authorization keys rotated."]]);
  assert.equal(await page.locator("#power-button").isDisabled(), false);
  assert.equal(await view.text("power-button"), "Stop server");
  await view.close();
});
