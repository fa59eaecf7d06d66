"use strict";

// Told in time: with the window hidden in the tray, the publisher goes away and the tray says
// so; the log, shown again from the tray, keeps the notice.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const { freePorts } = require("../lib/ports");
const { waitFor } = require("../lib/wait");
const x11 = require("../lib/x11");
const { sharedDesktop, panelFor, startServer, setMinimizeToTray, showView, openAdvanced } = require("../lib/scenario");

const holder = sharedDesktop();

test("the tray tells when the stream stops", { timeout: 300000 }, async (t) => {
  const panel = panelFor(t, holder, "alerts");
  // The stand-in's publisher sends from the server's start and leaves 25 s later: long enough
  // for the panel's 5 s status refresh to see video for 10 s, whatever the load.
  const launch = await panel.launch({
    env: { FAKE_MEDIAMTX_ONLINE: "1", FAKE_MEDIAMTX_OFFLINE_AFTER_S: "25", FAKE_MEDIAMTX_READERS: "1" },
    label: "alerts",
  });
  const { page } = launch;
  await launch.mainWindow();

  // Ports of this test's own, so that nothing else on the machine is in the way.
  const [webrtcPort, playbackPort, apiPort] = await freePorts(3);
  await openAdvanced(launch);
  assert.equal(await page.evaluate(`document.getElementById("alert-stream-stopped").checked`), true, "on by default");
  await page.fill("#control-api-port", String(apiPort));
  await page.fill("#webrtc-port", String(webrtcPort));
  await page.fill("#playback-port", String(playbackPort));
  await startServer(launch);
  await page.waitForText("#recording-status-text", "Receiving live video", { timeout: 15000 });

  // The window goes to the tray; only the tray can tell the user now.
  await setMinimizeToTray(launch, true);
  await launch.closeWindow();
  await launch.waitWindowViewable(false);
  const popupsBefore = new Set(x11.popupsOf(launch.desktop, launch.pid));
  const startedAt = Date.now();
  const balloon = await waitFor(
    () => x11.popupsOf(launch.desktop, launch.pid).find((id) => !popupsBefore.has(id)),
    // 25 s of video, then 10 s without, seen by a refresh every 5 s, on a loaded machine.
    { timeout: 90000, interval: 250, what: "the tray notification" },
  );
  t.diagnostic(`the notification showed ${Date.now() - startedAt} ms after the window was hidden`);
  const joined = (lines) => lines.map((line) => line.text).join(" ");
  const text = joined(
    await launch.readWindowText(
      balloon,
      "01-stream-stopped",
      (lines) => /Stream stopped/.test(joined(lines)) && /No video has arrived for 10 s/.test(joined(lines)),
      { threshold: 70, what: "the tray notification" },
    ),
  );
  assert.match(text, /Stream stopped/);
  assert.match(text, /No video has arrived for 10 s\. Recording resumes when the extension publishes again\./);
  assert.equal(panel.mediamtxPids().length, 1, "MediaMTX runs on");

  // Hidden for over 30 s, the window program has ended by now: the click starts a new one.
  await launch.clickTrayIcon(1);
  await launch.mainWindow();
  await launch.waitWindowViewable(true, { timeout: 60000 });
  const shown = await launch.waitForPage();
  await shown.waitForText("#recording-status-text", "Not receiving", { timeout: 15000 });
  await showView(launch, "logs");
  const line = await shown.waitForLogLine("Stream stopped: no video has arrived for 10 s.");
  assert.equal(line.kind, "notice");
  await launch.screenshot("02-logs-stream-stopped");

  await showView(launch, "settings");
  await setMinimizeToTray(launch, false);
  await launch.closeWindow();
  assert.deepEqual(await launch.waitExit(), { code: 0, signal: null });
  await panel.waitForMediamtxGone({ timeout: 3000 });
});
