"use strict";

// Keeping the media server up: a stand-in killed outright comes back by itself; a start that
// fails says why where the user pressed Start, and the log can be saved through the save dialog;
// a launch with the computer (--autostart) stays in the tray and starts the server when the
// user asked for that, or says in a tray notification why it could not.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const path = require("node:path");
const net = require("node:net");
const { processAlive } = require("../lib/panel");
const { freePorts, listenOnLoopback } = require("../lib/ports");
const { sleep, waitFor } = require("../lib/wait");
const x11 = require("../lib/x11");
const { sharedDesktop, panelFor, startServer, setSwitch, showView, openAdvanced } = require("../lib/scenario");

const holder = sharedDesktop();

// Times on the clock the kernel stamps process starts with (since boot), in milliseconds; its
// resolution is one clock tick.
const TICK_MS = 1000 / Number(execFileSync("getconf", ["CLK_TCK"], { encoding: "utf8" }));
const sinceBootMs = () => Number(fs.readFileSync("/proc/uptime", "utf8").split(" ")[0]) * 1000;
function startedAtMs(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
  return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[19]) * TICK_MS;
}

// The window program's managed windows that are shown, across the launch's window programs.
function viewableWindowsOf(launch) {
  const shown = [];
  for (const pid of launch.windowProgramPids()) {
    for (const id of x11.managedWindowsOf(launch.desktop, pid)) {
      if (x11.isViewable(launch.desktop, id)) shown.push({ pid, id, name: x11.windowName(launch.desktop, id) });
    }
  }
  return shown;
}

test("the media server stays up, says why it cannot start, and starts with the computer", { timeout: 300000 }, async (t) => {
  const panel = panelFor(t, holder, "staying-up");
  const launch = await panel.launch({ label: "staying-up-1" });
  const { page } = launch;
  const mainWindow = await launch.mainWindow();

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

  // Ports of this test's own, so that nothing else on the machine is in the way.
  const [webrtcPort, playbackPort, apiPort] = await freePorts(3);

  await step("kill -9 of MediaMTX: a new one after the 1 s wait, and the page is Online again", async () => {
    await openAdvanced(launch);
    assert.equal(await page.evaluate(`document.getElementById("auto-restart").checked`), true, "on by default");
    // (The control API port first: the page keeps the form when one of the other two changes.)
    await page.fill("#control-api-port", String(apiPort));
    await page.fill("#webrtc-port", String(webrtcPort));
    await page.fill("#playback-port", String(playbackPort));
    await startServer(launch);
    const [first] = panel.mediamtxPids();
    const killedAt = Date.now();
    const killedSinceBoot = sinceBootMs();
    process.kill(first, "SIGKILL");
    const [second] = await waitFor(
      () => {
        const pids = panel.mediamtxPids();
        return pids.length === 1 && pids[0] !== first ? pids : null;
      },
      // The 1 s wait, the exit monitor's notice of the end and a sanitized launch, on a loaded
      // machine (the schedule itself is checked on a fake clock by the restart unit tests).
      { timeout: 10000, what: "a new MediaMTX process" },
    );
    t.diagnostic(`a new MediaMTX ran ${Date.now() - killedAt} ms after the kill`);
    // The start is read in whole ticks, so it may read up to one tick early.
    const restartedAfter = startedAtMs(second) - killedSinceBoot;
    assert.ok(restartedAfter >= 1000 - TICK_MS, `the restart waited 1 s first (it started ${restartedAfter} ms after the kill)`);
    assert.equal(processAlive(first), false);
    await page.waitForText("#status-text", "Online", { timeout: 10000 });
    await page.waitForText("#power-button", "Stop server");
    assert.deepEqual(panel.mediamtxPids(), [second]);
    await page.waitForLogLine("MediaMTX exited with status signal: 9 (SIGKILL).");
    await page.waitForLogLine(/^Restarting MediaMTX in 1 s \(attempt 1 of \d+\)\.$/);
    await launch.screenshot("01-back-online");

    await page.click("#power-button");
    await page.waitForText("#status-text", "Offline");
    await panel.waitForMediamtxGone();
  });

  const savedLog = path.join(panel.home, "saved", "panel.log");
  await step("a start that fails: the alert where the user pressed Start; Save… writes the log", async () => {
    // Something else holds the control API's port.
    const squatter = await listenOnLoopback();
    t.after(() => new Promise((resolve) => squatter.close(resolve)));
    const heldPort = squatter.address().port;
    await openAdvanced(launch);
    await page.fill("#control-api-port", String(heldPort));

    // The user is reading the logs when Start fails.
    await showView(launch, "logs");
    assert.equal(await page.visible("#action-alert"), false);
    await page.click("#power-button");
    const alert = await page.waitForText("#action-alert", /^Could not start the server/);
    assert.match(alert, new RegExp(`port ${heldPort} is already in use`));
    assert.equal(await page.visible("#action-alert"), true);
    assert.equal(await page.visible("#logs-view"), true, "the alert shows in the view the user is in");
    assert.equal(await page.evaluate(`document.getElementById("action-alert").getAttribute("role")`), "alert");
    assert.equal(await page.text("#status-text"), "Offline");
    assert.deepEqual(panel.mediamtxPids(), []);
    await page.waitForLogLine((message) => message.includes(`port ${heldPort} is already in use`));
    await launch.screenshot("02-start-failed");

    // Save… opens the save dialog: a second window of the window program.
    const windowsBefore = new Set(launch.windowProgramPids().flatMap((pid) => x11.managedWindowsOf(launch.desktop, pid)));
    await page.click("#save-log");
    const dialog = await waitFor(
      () => viewableWindowsOf(launch).find((w) => !windowsBefore.has(w.id) && w.id !== mainWindow),
      { timeout: 10000, what: "the save dialog" },
    );
    await sleep(500); // it takes keys a moment after it maps
    launch.screenshotOf("03-save-dialog", dialog.id);
    fs.mkdirSync(path.dirname(savedLog), { recursive: true });
    x11.activate(launch.desktop, dialog.id);
    // The file name field has the focus, holding the suggested name.
    launch.desktop.run("xdotool", ["key", "--clearmodifiers", "ctrl+a"]);
    launch.desktop.run("xdotool", ["type", "--delay", "20", savedLog]);
    launch.desktop.run("xdotool", ["key", "Return"]);
    await waitFor(() => fs.existsSync(savedLog), { timeout: 10000, what: "the saved log" });
    await page.waitForText("#log-tools-status", `Saved to ${savedLog}`);
    await waitFor(() => !x11.isViewable(launch.desktop, dialog.id), { what: "the dialog to close" });
    const saved = fs.readFileSync(savedLog, "utf8");
    assert.match(saved, new RegExp(`port ${heldPort} is already in use`));
    assert.match(saved, /MediaMTX process stopped\./, "the earlier lines are in it too");
    assert.equal(fs.statSync(savedLog).mode & 0o777, 0o600, "readable by its owner only");
  });

  await step("--autostart: no window, only the tray; the option on starts MediaMTX", async () => {
    await showView(launch, "settings");
    await openAdvanced(launch);
    await page.fill("#control-api-port", String(apiPort));
    await setSwitch(launch, "start-server-on-open", true);
    // Closing the window quits the panel (minimizing to the tray is off).
    await launch.closeWindow();
    assert.deepEqual(await launch.waitExit(), { code: 0, signal: null });

    const started = await panel.launch({ args: ["--autostart"], waitForPage: false, label: "staying-up-2" });
    const shown = [];
    let watching = true;
    const watcher = (async () => {
      while (watching) {
        shown.push(...viewableWindowsOf(started));
        await sleep(100);
      }
    })();
    try {
      await started.trayIcon();
      const [mediamtx] = await waitFor(() => {
        const pids = panel.mediamtxPids();
        return pids.length === 1 ? pids : null;
      }, { timeout: 30000, what: "MediaMTX to start with the panel" });
      const args = fs.readFileSync(`/proc/${mediamtx}/cmdline`, "utf8").split("\0").filter(Boolean);
      const config = fs.readFileSync(args[1], "utf8");
      assert.match(config, new RegExp(`^webrtcAddress: :${webrtcPort}$`, "m"), "with the stored settings");
      assert.match(config, new RegExp(`^apiAddress: 127\\.0\\.0\\.1:${apiPort}$`, "m"));
      // A while longer, for a window shown late.
      await sleep(2000);
    } finally {
      watching = false;
      await watcher;
    }
    assert.deepEqual(shown, [], "no window of the panel was shown");
    assert.equal(started.exited, null, "the panel runs");
    await started.kill("SIGTERM");
    await panel.waitForMediamtxGone();
  });

  await step("--autostart with a start that fails: a tray notification says why", async () => {
    // Something else holds the stored control API port by now.
    const squatter = net.createServer();
    await new Promise((resolve, reject) => {
      squatter.on("error", reject);
      squatter.listen(apiPort, "127.0.0.1", resolve);
    });
    t.after(() => new Promise((resolve) => squatter.close(resolve)));

    const started = await panel.launch({ args: ["--autostart"], waitForPage: false, label: "staying-up-3" });
    await started.trayIcon();
    // The hidden page loads, claims the start and fails: only the tray can tell the user.
    const balloon = await waitFor(() => x11.popupsOf(started.desktop, started.pid)[0], {
      timeout: 60000,
      what: "the tray notification",
    });
    const joined = (lines) => lines.map((line) => line.text).join(" ");
    const reason = new RegExp(`port ${apiPort} is already in use`);
    const text = joined(
      await started.readWindowText(
        balloon,
        "04-autostart-start-failed",
        (lines) => /MediaMTX did not start/.test(joined(lines)) && reason.test(joined(lines)),
        { threshold: 70, what: "the tray notification" },
      ),
    );
    assert.match(text, /MediaMTX did not start/);
    assert.match(text, reason);
    assert.deepEqual(panel.mediamtxPids(), []);
    assert.equal(started.exited, null, "the panel runs");
    await started.kill("SIGTERM");
  });
});
