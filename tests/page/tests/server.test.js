const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startSuite, openPage, artifactPath, serverLook, SETTINGS_KEY, RUNNING_SETTINGS } = require("../lib/harness");

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

test("running: storage limit edits keep it online, port edits need a restart until undone", async () => {
  const view = await openPage(suite, {
    responses: { server_status: { resolve: { running: true, settings: RUNNING_SETTINGS } } },
  });
  const { page, fake } = view;
  await view.settled();
  const online = { status: "Online", orb: "is-on", footer: "MediaMTX session active", button: "Stop server" };
  assert.deepEqual(await serverLook(view), online);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("status-orb")).backgroundColor), "rgb(69, 212, 131)");

  await fake.clearCalls();
  await page.fill("#retention-gigabytes", "20");
  await page.locator("#retention-gigabytes").press("Enter");
  assert.deepEqual(await serverLook(view), online);
  assert.deepEqual((await fake.calls()).map((c) => [c.command, c.json]), [
    ["storage_status", '{"settings":{"outputDirectory":"~/Videos/tavrin","retentionGigabytes":"20"}}'],
    ["update_storage_manager", '{"settings":{"outputDirectory":"~/Videos/tavrin","retentionGigabytes":"20"}}'],
  ]);

  await page.click(".advanced summary");
  await page.fill("#webrtc-port", "8890");
  const restart = { status: "Needs restart", orb: "is-restart", footer: "Changes will apply when restarted", button: "Stop server" };
  assert.deepEqual(await serverLook(view), restart);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("status-orb")).backgroundColor), "rgb(226, 166, 118)");
  assert.equal(await view.text("live-address"), "http://127.0.0.1:8890/orloms");
  await page.screenshot({ path: artifactPath("needs-restart.png") });

  await page.fill("#webrtc-port", "8889");
  assert.deepEqual(await serverLook(view), online);
  await view.close();
});

test("a snapshot with another key order or an extra key counts as changed", async () => {
  const reordered = Object.fromEntries(Object.entries(RUNNING_SETTINGS).reverse());
  for (const settings of [reordered, { ...RUNNING_SETTINGS, extra: "1" }]) {
    const view = await openPage(suite, { responses: { server_status: { resolve: { running: true, settings } } } });
    await view.settled();
    assert.equal(await view.text("status-text"), "Needs restart");
    await view.close();
  }
});

test("the power button starts with the form and both keys, but only the state event shows it running", async () => {
  const view = await openPage(suite, { responses: { start_server: { defer: true } } });
  const { page, fake } = view;
  await page.click(".advanced summary");
  await page.fill("#webrtc-port", "");
  await page.selectOption("#record-segment-duration", "1h");
  assert.equal(await view.text("live-address"), "http://127.0.0.1:8889/orloms");
  const keys = JSON.parse((await fake.storage()).keys);

  await page.click("#power-button");
  assert.equal(await page.locator("#power-button").isDisabled(), true);
  const [start] = await fake.calls("start_server");
  assert.equal(start.json, JSON.stringify({
    settings: {
      webrtcPort: "8889", playbackPort: "9996", controlApiPort: "10097", outputDirectory: "~/Videos/tavrin",
      retentionGigabytes: "10", recordSegmentDuration: "1h", webAuth: keys.web, extensionAuth: keys.extension,
    },
  }));

  await fake.settle("start_server", { resolve: null });
  await view.settled();
  // Accepted but not yet running: the button waits for the state event.
  assert.equal(await page.locator("#power-button").isDisabled(), true);
  assert.deepEqual(await serverLook(view), { status: "Starting\u2026", orb: "is-pending", footer: "Ready to configure", button: "Starting\u2026" });

  await fake.clearCalls();
  await fake.emit("mediamtx-state", true);
  assert.deepEqual(await serverLook(view), { status: "Online", orb: "is-on", footer: "MediaMTX session active", button: "Stop server" });
  assert.equal(await page.locator("#power-button").isDisabled(), false);
  assert.equal(await page.locator("#power-button").getAttribute("aria-pressed"), "true");
  assert.deepEqual(await view.classes("power-button"), ["power-button", "is-stop"]);
  assert.deepEqual(await fake.commands(), ["media_status", "server_status"], "a state event refreshes the media status and asks what runs");

  // The snapshot taken from the start answer makes a port edit need a restart.
  await page.fill("#playback-port", "9000");
  assert.equal(await view.text("status-text"), "Needs restart");
  await page.fill("#playback-port", "9996");

  await page.click("#power-button");
  await view.settled();
  assert.deepEqual(await serverLook(view), { status: "Offline", orb: "is-off", footer: "Ready to configure", button: "Start server" });
  assert.equal(await page.locator("#power-button").getAttribute("aria-pressed"), "false");
  assert.deepEqual(await view.logLines(), []);
  await view.close();
});

test("failed start and stop are logged as errors and the button comes back", async () => {
  const view = await openPage(suite, {
    responses: {
      start_server: { reject: "Recording storage limit must be at least 1 GB" },
      stop_server: { reject: "Process state is unavailable" },
    },
  });
  const { page, fake } = view;
  await page.click("#power-button");
  await view.settled();
  assert.equal(await page.locator("#power-button").isDisabled(), false);
  assert.equal(await view.text("power-button"), "Start server");

  await fake.emit("mediamtx-state", true);
  await page.click("#power-button");
  await view.settled();
  assert.equal(await view.text("power-button"), "Stop server", "a failed stop leaves it running");
  const lines = await view.logLines();
  assert.deepEqual(lines.map((l) => [l.className, l.text.slice(l.time.length)]), [
    ["log-line log-error", " Recording storage limit must be at least 1 GB"],
    ["log-line log-error", " Process state is unavailable"],
  ]);

  // A state event with false clears the snapshot; the next true with no snapshot is plain online.
  await fake.emit("mediamtx-state", false);
  assert.equal(await view.text("status-text"), "Offline");
  await view.close();
});

test("storage manager updates go out only while running, and their failures are logged", async () => {
  const view = await openPage(suite, { responses: { update_storage_manager: { reject: "Process state is unavailable" } } });
  const { page, fake } = view;
  await page.fill("#output-directory", "/tmp/rec");
  await page.locator("#output-directory").press("Enter");
  assert.deepEqual(await fake.calls("update_storage_manager"), []);
  await fake.emit("mediamtx-state", true);
  await page.fill("#output-directory", "/tmp/rec2");
  await page.locator("#output-directory").press("Tab");
  await view.settled();
  const lines = await view.logLines();
  assert.equal(lines.length, 1);
  assert.equal(lines[0].text.slice(lines[0].time.length), " Could not update storage manager: Process state is unavailable");
  await view.close();
});

test("control API port and segment edits start nothing and are stored with the next watched edit", async () => {
  const view = await openPage(suite);
  const { page, fake } = view;
  await page.click(".advanced summary");
  await fake.clearCalls();
  await page.fill("#control-api-port", "10100");
  await page.selectOption("#record-segment-duration", "30m");
  assert.deepEqual(await fake.commands(), []);
  assert.equal((await fake.storage()).settings, null);

  await page.fill("#playback-port", "9997");
  const stored = JSON.parse((await fake.storage()).settings);
  assert.equal(stored.controlApiPort, "10100");
  assert.equal(stored.recordSegmentDuration, "30m");
  assert.equal(stored.playbackPort, "9997");
  assert.equal(await view.text("recorded-address"), "http://127.0.0.1:9997/orloms");
  await view.close();
});

test("the tray switch stores its state and tells the backend", async () => {
  const view = await openPage(suite, { storage: { [SETTINGS_KEY]: '{"webrtcPort":"7000"}' } });
  const { page, fake } = view;
  await fake.clearCalls();
  await page.click("label.switch");
  assert.equal(await page.locator("#minimize-to-tray").isChecked(), true);
  assert.deepEqual((await fake.calls()).map((c) => [c.command, c.json]), [["set_minimize_to_tray", '{"enabled":true}']]);
  assert.deepEqual(JSON.parse((await fake.storage()).settings), { webrtcPort: "7000", minimizeToTray: true });
  // The track slides into its ticked colour.
  await page.waitForFunction(() => getComputedStyle(document.querySelector(".switch-track")).backgroundColor === "rgb(191, 229, 210)");
  await page.click("label.switch");
  assert.deepEqual(JSON.parse((await fake.storage()).settings), { webrtcPort: "7000", minimizeToTray: false });
  await view.close();
});

test("every keystroke stores and refreshes at once, and declared bounds are not enforced", async () => {
  const view = await openPage(suite);
  const { page, fake } = view;
  await fake.clearCalls();
  await page.locator("#output-directory").press("End");
  await page.locator("#output-directory").pressSequentially("/x");
  assert.deepEqual((await fake.calls("storage_status")).map((c) => c.args.settings.outputDirectory), [
    "~/Videos/tavrin/", "~/Videos/tavrin/x",
  ]);

  await page.click(".advanced summary");
  await page.fill("#retention-gigabytes", "0");
  await page.fill("#webrtc-port", "70000");
  await page.fill("#playback-port", "-1");
  await page.click("#power-button");
  await view.settled();
  const [start] = await fake.calls("start_server");
  assert.deepEqual(
    [start.args.settings.retentionGigabytes, start.args.settings.webrtcPort, start.args.settings.playbackPort],
    ["0", "70000", "-1"]
  );
  assert.equal(await view.text("recorded-address"), "http://127.0.0.1:-1/orloms");
  await view.close();
});

// A server_status answer that arrives after a newer state event: the event decides whether the
// server runs; the answer only adds the settings it runs with when both say that it runs.
const LATE_STATUS = [
  { event: true, answer: { running: false, settings: null }, status: "Online", snapshotTaken: false },
  { event: false, answer: { running: true, settings: RUNNING_SETTINGS }, status: "Offline", snapshotTaken: false },
  { event: true, answer: { running: true, settings: RUNNING_SETTINGS }, status: "Online", snapshotTaken: true },
];

test("a late server status answer does not override a newer state event", async () => {
  const view = await openPage(suite, { responses: { server_status: { defer: true } } });
  const { page, fake } = view;
  for (const c of LATE_STATUS) {
    if (c !== LATE_STATUS[0]) await view.reload();
    await fake.emit("mediamtx-state", c.event);
    await fake.settle("server_status", { resolve: c.answer });
    await view.settled();
    const name = JSON.stringify(c);
    assert.equal(await view.text("status-text"), c.status, name);
    assert.equal(await view.text("power-button"), c.event ? "Stop server" : "Start server", name);
    if (c.event) {
      // Only a known snapshot lets a port edit show that a restart is needed.
      await page.click(".advanced summary");
      await page.fill("#webrtc-port", "8890");
      assert.equal(await view.text("status-text"), c.snapshotTaken ? "Needs restart" : "Online", name);
      await page.fill("#webrtc-port", "8889");
    }
  }
  await view.close();
});

const alertLook = async (view) => ({
  shown: await view.page.locator("#action-alert").isVisible(),
  role: await view.page.locator("#action-alert").getAttribute("role"),
  text: await view.text("action-alert-text"),
});
const noAlert = { shown: false, role: "alert", text: "" };

async function rotate(page) {
  await page.click("#regenerate-auth");
  await page.click("#auth-confirm-accept");
}

test("a failed start, stop or rotation shows its reason in an alert until closed or the same action succeeds", async () => {
  const missing = "Bundled resource is missing: /opt/orlo/mediamtx";
  const view = await openPage(suite, { responses: { start_server: { reject: missing } } });
  const { page, fake } = view;
  assert.deepEqual(await alertLook(view), noAlert);

  await page.click("#power-button");
  await view.settled();
  const startFailed = { shown: true, role: "alert", text: "Could not start the server: " + missing };
  assert.deepEqual(await alertLook(view), startFailed);
  assert.deepEqual((await view.logLines()).map((l) => l.text.slice(l.time.length + 1)), [missing], "the log keeps the reason too");
  await page.click("[data-view=logs]");
  assert.deepEqual(await alertLook(view), startFailed, "seen from the Logs view as well");
  await page.screenshot({ path: artifactPath("start-failed-alert.png") });
  await page.click("[data-view=settings]");

  await page.click("#action-alert-close");
  assert.deepEqual(await alertLook(view), noAlert);
  await page.click("#power-button");
  await view.settled();
  assert.deepEqual(await alertLook(view), startFailed);

  // Another action's success leaves it; the next good start takes it away.
  await rotate(page);
  await view.settled();
  assert.deepEqual(await alertLook(view), startFailed);
  await fake.respond("start_server", { resolve: null });
  await page.click("#power-button");
  await view.settled();
  assert.deepEqual(await alertLook(view), noAlert);

  await fake.emit("mediamtx-state", true);
  await fake.respond("stop_server", { reject: "Could not stop MediaMTX: Access is denied. (os error 5)" });
  await page.click("#power-button");
  await view.settled();
  assert.deepEqual(await alertLook(view), {
    shown: true, role: "alert", text: "Could not stop the server: Could not stop MediaMTX: Access is denied. (os error 5)",
  });

  // A rotation that cannot restart the server, nor bring back the old one.
  await fake.queue("start_server", [{ reject: "MediaMTX is already running" }, { reject: "Process state is unavailable" }]);
  await fake.respond("stop_server", { resolve: null });
  await rotate(page);
  await view.settled();
  assert.deepEqual(await alertLook(view), {
    shown: true, role: "alert",
    text: "Could not apply rotated authorization keys: MediaMTX is already running. " +
      "Could not restore the previous server credentials: Process state is unavailable",
  });
  await fake.emit("mediamtx-state", false);
  await rotate(page);
  await view.settled();
  assert.deepEqual(await alertLook(view), noAlert, "a rotation that works clears it");
  await view.close();
});

test("Stopping… and a failed start hold the button and the status; a rotation says Rotating…", async () => {
  const view = await openPage(suite, {
    responses: { ...{ server_status: { resolve: { running: true, settings: RUNNING_SETTINGS } } }, stop_server: { defer: true }, start_server: { defer: true } },
  });
  const { page, fake } = view;
  await view.settled();
  const look = async () => ({ ...(await serverLook(view)), disabled: await page.locator("#power-button").isDisabled() });

  await page.click("#power-button");
  assert.deepEqual(await look(), { status: "Stopping\u2026", orb: "is-pending", footer: "MediaMTX session active", button: "Stopping\u2026", disabled: true });
  // The state event may come before the answer; the button waits for the answer.
  await fake.emit("mediamtx-state", false);
  assert.deepEqual(await look(), { status: "Offline", orb: "is-off", footer: "Ready to configure", button: "Start server", disabled: true });
  await fake.settle("stop_server", { resolve: null });
  await view.settled();
  assert.deepEqual(await look(), { status: "Offline", orb: "is-off", footer: "Ready to configure", button: "Start server", disabled: false });

  await page.click("#power-button");
  assert.deepEqual(await look(), { status: "Starting\u2026", orb: "is-pending", footer: "Ready to configure", button: "Starting\u2026", disabled: true });
  await fake.settle("start_server", { reject: "Could not start MediaMTX: No such file or directory (os error 2)" });
  await view.settled();
  assert.deepEqual(await look(), { status: "Offline", orb: "is-off", footer: "Ready to configure", button: "Start server", disabled: false });

  // A server that ends right after its start ends the wait as well.
  await page.click("#power-button");
  await fake.settle("start_server", { resolve: null });
  await view.settled();
  assert.equal((await look()).button, "Starting\u2026");
  await fake.emit("mediamtx-state", true);
  await fake.emit("mediamtx-state", false);
  assert.deepEqual(await look(), { status: "Offline", orb: "is-off", footer: "Ready to configure", button: "Start server", disabled: false });

  // The backend, asked, says so too.
  await fake.respond("server_status", { resolve: { running: false, settings: null } });
  await page.click("#regenerate-auth");
  await page.click("#auth-confirm-accept");
  await view.settled();
  await view.settled();
  assert.equal(await view.text("regenerate-auth"), "Rotate Auth Keys", "a rotation while stopped is over at once");
  await fake.emit("mediamtx-state", true);
  await page.click("#regenerate-auth");
  await page.click("#auth-confirm-accept");
  await view.settled();
  assert.deepEqual(await fake.pending(), ["stop_server"]);
  assert.equal(await view.text("regenerate-auth"), "Rotating\u2026");
  assert.equal(await page.locator("#regenerate-auth").isDisabled(), true);
  await fake.settle("stop_server", { resolve: null });
  await view.settled();
  assert.equal(await view.text("regenerate-auth"), "Rotating\u2026");
  await fake.settle("start_server", { resolve: null });
  await view.settled();
  assert.equal(await view.text("regenerate-auth"), "Rotate Auth Keys");
  assert.equal(await page.locator("#regenerate-auth").isDisabled(), false);
  await view.close();
});
