"use strict";

// The panel as the Debian package installs it, started by the path a user types, under the
// virtual desktop: its page answers, the start with the computer names the stable path, and
// the tray's Quit ends it. Run by tests/package/run, which installs the package first and
// names the installed launcher in E2E_INSTALLED.

const { test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { chooseTrayItem, processAlive } = require("../lib/panel");
const { waitFor } = require("../lib/wait");
const { sharedDesktop, panelFor } = require("../lib/scenario");

const LAUNCHER = process.env.E2E_INSTALLED;
const holder = sharedDesktop();

// The program named on the Exec line of a desktop entry this panel writes.
function execOf(entryText) {
  const line = entryText.split("\n").find((l) => l.startsWith("Exec="));
  return line === undefined ? undefined : line.slice("Exec=".length);
}

test("the installed panel starts, answers its page, follows the stable path and quits", { timeout: 180000 }, async (t) => {
  assert.ok(LAUNCHER, "E2E_INSTALLED names the installed launcher");
  const program = fs.realpathSync(LAUNCHER);
  assert.notEqual(program, LAUNCHER, "the launcher is a link to the program in its folder");
  const panel = panelFor(t, holder, "package", { installed: LAUNCHER });

  // An entry written while the panel was started from its folder (before the launcher existed).
  const entry = path.join(panel.configHome, "autostart", "orlo-media-server.desktop");
  fs.mkdirSync(path.dirname(entry), { recursive: true });
  fs.writeFileSync(
    entry,
    `[Desktop Entry]\nType=Application\nName=orlo-media-server\nExec="${program}" --autostart\nTerminal=false\n`,
  );

  const launch = await panel.launch({ label: "package" });
  const status = await launch.invoke("server_status");
  assert.equal(status.running, false);
  assert.equal(status.settings, null);
  assert.equal(await launch.page.text("#status-text"), "Offline");
  await launch.mainWindow();
  await launch.screenshot("installed");

  // The launch rewrote the older entry for the stable path, and the page sees it as in force.
  await waitFor(() => execOf(fs.readFileSync(entry, "utf8")) === `"${LAUNCHER}" --autostart`, {
    what: `the start with the computer to name ${LAUNCHER}`,
  });
  assert.equal(await launch.invoke("start_on_login"), true);
  execFileSync("desktop-file-validate", [entry]);

  const windowPrograms = launch.windowProgramPids();
  assert.equal(windowPrograms.length, 1, "the window program runs from the installed folder");
  await chooseTrayItem(launch, 2, { step: "tray-quit" });
  assert.deepEqual(await launch.waitExit(), { code: 0, signal: null });
  await waitFor(() => windowPrograms.every((pid) => !processAlive(pid)), {
    timeout: 10000,
    what: "the window program to end with the panel",
  });
});
