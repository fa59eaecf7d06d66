"use strict";

// One user's day with the panel, in order: first run, start, status, storage, edits while
// running, key rotation, MediaMTX ending on its own, stop, restart of the application,
// working from the tray, and a crash of the application.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const crypto = require("node:crypto");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const { processAlive, chooseTrayItem, showsTrayItems } = require("../lib/panel");
const { freePorts } = require("../lib/ports");
const { waitFor } = require("../lib/wait");
const x11 = require("../lib/x11");
const {
  sharedDesktop,
  panelFor,
  startServer,
  setSwitch,
  setMinimizeToTray,
  showView,
  openAdvanced,
  revealedKey,
} = require("../lib/scenario");

const holder = sharedDesktop();

const MASKED_KEY = /^Basic \u2022{8}[A-Za-z0-9+/=]{4}$/;
const SEGMENT = 600000000;

// The status code the control API gives for `authorization`.
function controlApiStatus(port, authorization) {
  return new Promise((resolve, reject) => {
    const request = http.get(
      { host: "127.0.0.1", port, path: "/v3/paths/get/orloms", headers: { Authorization: authorization }, timeout: 5000 },
      (response) => {
        response.resume();
        resolve(response.statusCode);
      },
    );
    request.on("timeout", () => request.destroy(new Error("control API timed out")));
    request.on("error", reject);
  });
}

function filesUnder(folder) {
  if (!fs.existsSync(folder)) return [];
  return fs.readdirSync(folder, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => path.join(entry.parentPath ?? entry.path, entry.name));
}

const totalSize = (files) => files.reduce((sum, file) => sum + fs.statSync(file).size, 0);

// How many files of exactly `bytes` the folder holds (files may vanish while it looks).
function filesOfSize(folder, bytes) {
  return filesUnder(folder).filter((file) => {
    try {
      return fs.statSync(file).size === bytes;
    } catch {
      return false;
    }
  }).length;
}

// The rendered MediaMTX configuration the running stand-in was given on its command line.
function renderedConfiguration(panel, mediamtxPid) {
  const args = fs.readFileSync(`/proc/${mediamtxPid}/cmdline`, "utf8").split("\0").filter(Boolean);
  assert.equal(args.length, 2, `MediaMTX gets one argument: ${args.join(" ")}`);
  const file = args[1];
  return { file, text: fs.readFileSync(file, "utf8"), mode: fs.statSync(file).mode & 0o777 };
}

const sha256Base64 = (text) => crypto.createHash("sha256").update(text).digest("base64");
const secretOf = (key) => Buffer.from(key.slice("Basic ".length), "base64").toString("utf8").split(":")[1];
// A key as the page shows it masked: its scheme, eight dots and the token's last four characters.
const maskedAs = (key) => `Basic ${"\u2022".repeat(8)}${key.slice("Basic ".length).slice(-4)}`;

// The tray menu's lines as the screen shows them once it is drawn; the menu is closed again.
async function trayMenuLines(launch, step) {
  const menu = await launch.openTrayMenu();
  try {
    return (await launch.readWindowText(menu, step, showsTrayItems, { what: "the tray menu" })).map((line) => line.text);
  } finally {
    launch.keys("Escape");
    await waitFor(() => !x11.isViewable(launch.desktop, menu), { what: "the tray menu to close" });
  }
}

async function waitForTrayStorage(launch, step, expected) {
  let lines = [];
  try {
    await waitFor(
      async () => {
        lines = await trayMenuLines(launch, step);
        return lines[0] === expected;
      },
      { timeout: 25000, interval: 500, what: `the tray to show "${expected}"` },
    );
  } catch (error) {
    error.message += `\ntray menu read: ${JSON.stringify(lines)}`;
    throw error;
  }
}

test("a user's day with the panel", { timeout: 480000 }, async (t) => {
  const panel = panelFor(t, holder, "day");
  const desktop = holder.desktop;
  const [webrtcPort, playbackPort, apiPort, otherPort] = await freePorts(4);
  const dayScript = [
    "out:INF MediaMTX v1.20.1 (stand-in)\\n",
    "err:WAR stand-in note on standard error\\n",
    `record:4:${SEGMENT}`,
    "hang",
  ].join(";");
  const launch = await panel.launch({ env: { FAKE_MEDIAMTX_SCRIPT: dayScript }, label: "day-1" });
  const { page } = launch;
  await launch.mainWindow();

  // Each step builds on the ones before it: after a failure the rest are skipped.
  let failedStep = null;
  const step = (name, body) =>
    t.test(name, { skip: failedStep ? `after the failed step "${failedStep}"` : false }, async (st) => {
      try {
        await body(st);
      } catch (error) {
        failedStep = name;
        throw error;
      }
    });

  await step("first run: keys made and shown masked, defaults, Offline", async () => {
    const webShown = await page.text("#web-auth-key");
    const extensionShown = await page.text("#extension-auth-key");
    assert.match(webShown, MASKED_KEY);
    assert.match(extensionShown, MASKED_KEY);
    const web = await revealedKey(launch, "web-auth-key");
    const extension = await revealedKey(launch, "extension-auth-key");
    assert.match(Buffer.from(web.slice(6), "base64").toString(), /^tavrin-web-read:[0-9a-f]{48}$/);
    assert.match(Buffer.from(extension.slice(6), "base64").toString(), /^tavrin-extension-publish:[0-9a-f]{48}$/);
    assert.equal(webShown.slice(-4), web.slice(-4));

    await openAdvanced(launch);
    const shown = {};
    for (const id of ["webrtc-port", "playback-port", "control-api-port", "output-directory", "retention-gigabytes"]) {
      shown[id] = await page.value(`#${id}`);
    }
    assert.deepEqual(shown, {
      "webrtc-port": "8889",
      "playback-port": "9996",
      "control-api-port": "10097",
      "output-directory": "~/Videos/tavrin",
      "retention-gigabytes": "10",
    });
    assert.equal(await page.evaluate(`document.getElementById("record-segment-duration").selectedOptions[0].text`), "10 minutes");
    assert.equal(await page.evaluate(`document.getElementById("minimize-to-tray").checked`), false);
    assert.equal(await page.text("#status-text"), "Offline");
    assert.equal(await page.text("#footer-state"), "Ready to configure");
    assert.equal(await page.text("#power-button"), "Start server");
    assert.match(await page.text("#live-address"), /^http:\/\/[\d.]+:8889\/orloms$/);
    await launch.screenshot("01-first-run");
  });

  let web;
  let firstMediamtx;
  await step("start: Online, the started notice, log lines of both kinds, the rendered configuration", async () => {
    // Ports of this test's own, so that nothing else on the machine is in the way.
    await openAdvanced(launch);
    await page.fill("#control-api-port", String(apiPort));
    await page.fill("#webrtc-port", String(webrtcPort));
    await page.fill("#playback-port", String(playbackPort));
    await page.fill("#retention-gigabytes", "2");
    await startServer(launch);
    assert.equal(await page.text("#footer-state"), "MediaMTX session active");
    await showView(launch, "logs");
    await page.waitForLogLine("MediaMTX process started.");
    const notice = await page.waitForLogLine("INF MediaMTX v1.20.1 (stand-in)");
    const error = await page.waitForLogLine("WAR stand-in note on standard error");
    assert.equal(notice.kind, "notice");
    assert.equal(error.kind, "error");
    assert.equal((await page.waitForLogLine("MediaMTX process started.")).kind, "notice");
    await launch.screenshot("02-logs-started");

    [firstMediamtx] = panel.mediamtxPids();
    const config = renderedConfiguration(panel, firstMediamtx);
    assert.equal(path.dirname(config.file), panel.tmpDir);
    assert.equal(config.mode, 0o600, "the configuration is readable by its owner only");
    web = await revealedKey(launch, "web-auth-key");
    const extension = await revealedKey(launch, "extension-auth-key");
    for (const key of [web, extension]) {
      assert.ok(config.text.includes(`sha256:${sha256Base64(secretOf(key))}`), "the password is stored hashed");
      assert.ok(!config.text.includes(secretOf(key)), "the password is not stored in the clear");
    }
    assert.match(config.text, new RegExp(`apiAddress: .*:${apiPort}`));
    assert.equal(await controlApiStatus(apiPort, web), 200);
  });

  await step("media status idle; storage meter, tray label and pruning over the recordings", async () => {
    await showView(launch, "settings");
    await page.waitForText("#recording-status-text", "Not receiving");
    assert.equal(await page.text("#live-viewer-count"), "0 live viewers");

    // Four segments of 0.6 GB against a 2 GB limit: the oldest goes.
    await showView(launch, "logs");
    await page.waitForLogLine(/segment written: .*orloms.*\.mp4$/);
    const removed = await page.waitForLogLine(/^Removed \d+ old recording chunk\(s\)/, { timeout: 25000 });
    assert.equal(removed.message, `Removed 1 old recording chunk(s) (${SEGMENT} bytes) to stay within the storage limit.`);
    assert.equal(removed.kind, "notice");
    assert.equal(totalSize(filesUnder(panel.recordingsDir)), 3 * SEGMENT);

    await showView(launch, "settings");
    await page.waitForText("#storage-usage-label", "1.8 GB / 2 GB", { timeout: 15000 });
    assert.equal(await page.text("#storage-usage-percent"), "(90%)");
    assert.ok((await page.classes("#storage-meter-fill")).includes("is-warning"));
    assert.match(await page.text("#storage-recorded-time"), /^Total time recorded so far: \d+[mhd]/);
    await waitForTrayStorage(launch, "03-tray-storage", "Storage: 1.8/2.0 GB (90%)");
    await launch.screenshot("03-storage");
  });

  await step("edits while running: a port needs a restart; a new limit, once confirmed, replaces the storage manager", async () => {
    await page.fill("#webrtc-port", String(otherPort));
    await page.waitForText("#status-text", "Needs restart");
    assert.equal(await page.text("#footer-state"), "Changes will apply when restarted");
    assert.ok((await page.classes("#status-orb")).includes("is-restart"));
    await launch.screenshot("04-needs-restart");
    await page.fill("#webrtc-port", String(webrtcPort));
    await page.waitForText("#status-text", "Online");

    // The limit goes to the storage manager once the edit is done; below what is recorded,
    // the page asks first.
    await page.fill("#retention-gigabytes", "1");
    await page.press("Enter");
    await page.waitForText("#limit-confirm-title", "Lower the limit to 1 GB?");
    assert.match(await page.text("#limit-confirm-text"), /^The oldest recordings, \d+\.\d GB, will be deleted\.$/);
    await page.click("#limit-confirm-accept");
    await showView(launch, "logs");
    const removed = await page.waitForLogLine(/^Removed 2 old recording chunk/, { timeout: 25000 });
    assert.equal(removed.message, `Removed 2 old recording chunk(s) (${2 * SEGMENT} bytes) to stay within the storage limit.`);
    assert.equal(totalSize(filesUnder(panel.recordingsDir)), SEGMENT);
    await waitForTrayStorage(launch, "04-tray-new-limit", "Storage: 0.6/1.0 GB (60%)");
    await showView(launch, "settings");
    assert.equal(await page.text("#status-text"), "Online");
  });

  await step("key rotation while running restarts MediaMTX with the new keys", async () => {
    const oldWeb = web;
    const oldShown = await page.text("#web-auth-key");
    await page.click("#regenerate-auth");
    await waitFor(() => page.evaluate(`document.getElementById("auth-confirm-dialog").open`), { what: "the dialog" });
    await launch.screenshot("05-rotation-dialog");
    await page.click("#auth-confirm-accept");
    await showView(launch, "logs");
    await page.waitForLogLine("Local read and publish authorization keys rotated.", { timeout: 20000 });
    await showView(launch, "settings");
    await page.waitForText("#status-text", "Online");

    const [restarted] = await waitFor(() => {
      const pids = panel.mediamtxPids();
      return pids.length === 1 && pids[0] !== firstMediamtx ? pids : null;
    }, { what: "a new MediaMTX process" });
    assert.equal(processAlive(firstMediamtx), false);
    web = await revealedKey(launch, "web-auth-key");
    const extension = await revealedKey(launch, "extension-auth-key");
    assert.notEqual(web, oldWeb);
    // (Two keys may end in the same four characters: the shown text is judged against the new key.)
    assert.equal(await page.text("#web-auth-key"), maskedAs(web), `shown before the rotation: ${oldShown}`);
    assert.match(await page.text("#web-auth-key"), MASKED_KEY);
    const config = renderedConfiguration(panel, restarted);
    assert.ok(config.text.includes(`sha256:${sha256Base64(secretOf(web))}`));
    assert.ok(config.text.includes(`sha256:${sha256Base64(secretOf(extension))}`));
    await waitFor(async () => (await controlApiStatus(apiPort, web)) === 200, { what: "the control API to take the new key" });
    assert.equal(await controlApiStatus(apiPort, oldWeb), 401, "the old key is refused");
    firstMediamtx = restarted;
  });

  await step("MediaMTX ending on its own while the window is hidden: Offline, the exit line, the tray notification", async () => {
    // Restarting a server that stopped unexpectedly is on by default and would bring the
    // stand-in back a second later: this step is about the end itself, so the user turns it off
    // (it stays off for the rest of the day).
    await openAdvanced(launch);
    await setSwitch(launch, "auto-restart", false);
    await setMinimizeToTray(launch, true);
    await launch.closeWindow();
    await launch.waitWindowViewable(false);
    const popupsBefore = new Set(x11.popupsOf(desktop, launch.pid));
    process.kill(firstMediamtx, "SIGTERM");
    const balloon = await waitFor(
      () => x11.popupsOf(desktop, launch.pid).find((id) => !popupsBefore.has(id)),
      { timeout: 10000, what: "the tray notification" },
    );
    // Read until it shows its title and the exit status: it is drawn a moment after it maps.
    await launch.readWindowText(
      balloon,
      "06-tray-notification",
      (lines) => {
        const text = lines.map((line) => line.text).join("\n");
        return /Media server stopped/.test(text) && /^MediaMTX exited with status signal: 15 \(SIGTERM\)\.$/m.test(text);
      },
      { threshold: 70, what: "the tray notification" },
    );

    await launch.clickTrayIcon(1);
    await launch.waitWindowViewable(true);
    await page.waitForText("#status-text", "Offline");
    assert.equal(await page.text("#power-button"), "Start server");
    await showView(launch, "logs");
    const exitLine = await page.waitForLogLine(/^MediaMTX exited with status /);
    assert.equal(exitLine.kind, "error");
    assert.match(exitLine.message, /^MediaMTX exited with status signal: 15 \(SIGTERM\)\.$/);
    await launch.screenshot("06-logs-exit-line");
  });

  await step("stop from the page", async () => {
    await startServer(launch);
    assert.equal(panel.mediamtxPids().length, 1);
    await page.click("#power-button");
    await page.waitForText("#status-text", "Offline");
    await page.waitForLogLine("MediaMTX process stopped.");
    await panel.waitForMediamtxGone({ timeout: 3000 });
    assert.deepEqual(fs.readdirSync(panel.tmpDir).filter((name) => name.startsWith("tavrin-mediamtx-")), [],
      "the configuration file is deleted");
    const menuLines = await trayMenuLines(launch, "07-tray-after-stop");
    assert.deepEqual(menuLines.slice(1), ["Show Media Server", "Quit"]);
  });

  // The stand-in now reports a publisher and two viewers, and records once the test says so.
  const recordCue = path.join(panel.root, "record-now");
  const laterScript = ["out:INF MediaMTX v1.20.1 (stand-in)\\n", `await:${recordCue}`, `record:2:${SEGMENT / 6}`, "hang"].join(";");
  let second;
  await step("restart of the application: settings and keys kept", async () => {
    await chooseTrayItem(launch, 2, { step: "07-tray-quit" });
    assert.deepEqual(await launch.waitExit(), { code: 0, signal: null });

    second = await panel.launch({
      env: { FAKE_MEDIAMTX_SCRIPT: laterScript, FAKE_MEDIAMTX_ONLINE: "1", FAKE_MEDIAMTX_READERS: "2" },
      label: "day-2",
    });
    await second.mainWindow();
    await openAdvanced(second);
    assert.equal(await second.page.value("#webrtc-port"), String(webrtcPort));
    assert.equal(await second.page.value("#control-api-port"), String(apiPort));
    assert.equal(await second.page.value("#retention-gigabytes"), "1");
    assert.equal(await second.page.evaluate(`document.getElementById("minimize-to-tray").checked`), true);
    assert.equal(await revealedKey(second, "web-auth-key"), web);
    assert.equal(await second.page.text("#status-text"), "Offline");
  });

  await step("working from the tray: hidden while it records, back with the lines received meanwhile", async () => {
    await startServer(second);
    const [mediamtx] = panel.mediamtxPids();
    await showView(second, "logs");
    await second.closeWindow();
    await second.waitWindowViewable(false);
    const shownBeforeHiding = await second.page.logLines();
    fs.writeFileSync(recordCue, "");
    // This launch's stand-in records segments of a size of their own.
    await waitFor(() => filesOfSize(panel.recordingsDir, SEGMENT / 6) === 2, {
      timeout: 20000,
      what: "the hidden panel's MediaMTX to record",
    });
    assert.ok(processAlive(mediamtx));
    assert.ok(!shownBeforeHiding.some((line) => /segment written/.test(line.message)), "it recorded after the window was hidden");
    await second.clickTrayIcon(1);
    await second.waitWindowViewable(true);
    const written = async () => (await second.page.logLines()).filter((line) => /segment written/.test(line.message));
    await waitFor(async () => (await written()).length >= 2, { what: "the recorder's two lines in the log" });
    assert.equal((await written()).length, 2, "the lines recorded while hidden are shown, once each");
    await second.screenshot("08-back-from-tray");
  });

  await step("media status with a publisher and viewers; Quit from the tray while hidden", async () => {
    await showView(second, "settings");
    await second.page.waitForText("#recording-status-text", "Receiving live video", { timeout: 15000 });
    await second.page.waitForText("#live-viewer-count", "2 live viewers");
    await second.screenshot("09-receiving");
    const [mediamtx] = panel.mediamtxPids();
    await second.closeWindow();
    await second.waitWindowViewable(false);
    await chooseTrayItem(second, 2, { step: "09-tray-quit" });
    assert.deepEqual(await second.waitExit(), { code: 0, signal: null });
    assert.equal(processAlive(mediamtx), false);
  });

  await step("kill -9 of the application: MediaMTX goes within a second; the next launch starts cleanly", async () => {
    const third = await panel.launch({ label: "day-3" });
    await startServer(third);
    const [mediamtx] = panel.mediamtxPids();
    const killedAt = Date.now();
    await third.kill("SIGKILL");
    await waitFor(() => !processAlive(mediamtx), { timeout: 1000, what: "MediaMTX to end with the application" });
    t.diagnostic(`MediaMTX ended ${Date.now() - killedAt} ms after the application was killed`);

    const fourth = await panel.launch({ label: "day-4" });
    await fourth.mainWindow();
    await startServer(fourth);
    assert.equal(await controlApiStatus(apiPort, web), 200, "the control API port was free again");
    await fourth.screenshot("10-after-crash");
    await setMinimizeToTray(fourth, false);
    await fourth.closeWindow();
    assert.deepEqual(await fourth.waitExit(), { code: 0, signal: null });
    await panel.waitForMediamtxGone({ timeout: 2000 });
  });
});
