"use strict";

// The Windows supervisor under Wine, as a Windows user has it: the installation folder holds
// orlo-media-server.exe, the window program's stand-in as orlo-media-server-window.exe (it
// plays a page from a script and records what it receives), the MediaMTX stand-in as
// mediamtx.exe and mediamtx.yml. Wine's explorer.exe docks the tray icon into trayer.

const assert = require("node:assert/strict");
const fs = require("node:fs");
const net = require("node:net");
const path = require("node:path");
const { spawn, execFile, execFileSync } = require("node:child_process");
const { after, before, test } = require("node:test");
const { useDesktop } = require("../e2e/lib/desktop");
const { readWindowText } = require("../e2e/lib/ocr");
const { showsTrayItems } = require("../e2e/lib/panel");
const { windowTree, popupsOf, isViewable } = require("../e2e/lib/x11");
const { waitFor } = require("../e2e/lib/wait");

const REPO = path.resolve(__dirname, "../..");
const BUILD = process.env.WINE_BUILD_DIR ?? path.join(REPO, "build/mingw");
const SCRATCH = path.join(REPO, "build/wine-scratch");
// Screenshots of the tray menu, as last read.
const ARTIFACTS = path.join(REPO, "build/wine-artifacts");
const WINE = "/usr/lib/wine/wine64";
const PROGRAMS = {
  supervisor: path.join(BUILD, "src/shell/orlo-media-server.exe"),
  window: path.join(BUILD, "tests/support/stand_in_window.exe"),
  mediamtx: path.join(BUILD, "tests/support/fake_mediamtx/fake_mediamtx.exe"),
  sessionEnd: path.join(BUILD, "tests/wine/session_end_sender.exe"),
  trayProbe: path.join(BUILD, "tests/wine/tray_probe.exe"),
};

let desktop;
let wineEnv;
const figures = [];

// A Unix path as the Windows programs see it (Wine maps the root to Z:).
const windowsPath = (unixPath) => "Z:" + unixPath.replace(/\//g, "\\");

function run(command, args, env, timeout = 120000) {
  return execFileSync(command, args, { env, stdio: ["ignore", "ignore", "ignore"], timeout });
}

before(async () => {
  desktop = await useDesktop();
  fs.rmSync(SCRATCH, { recursive: true, force: true });
  fs.mkdirSync(SCRATCH, { recursive: true });
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const prefix = fs.mkdtempSync(path.join(SCRATCH, "prefix-"));
  wineEnv = {
    ...process.env,
    DISPLAY: desktop.display,
    WINEPREFIX: prefix,
    WINEDEBUG: "-all",
    // No .NET or HTML engine installers, and a crash ends a program instead of the debugger
    // waiting on it.
    WINEDLLOVERRIDES: "mscoree,mshtml=;winedbg.exe=d",
  };
  // One wineserver for the run, and Wine's services started by a program whose streams lead
  // nowhere (they inherit the first program's streams).
  run("wineserver", ["-p"], wineEnv);
  run(WINE, ["wineboot", "--init"], wineEnv, 180000);
});

after(async () => {
  if (wineEnv) {
    try {
      run("wineserver", ["-k"], wineEnv, 30000);
    } catch {
      // Already gone.
    }
    fs.rmSync(wineEnv.WINEPREFIX, { recursive: true, force: true });
  }
  // Each installation holds a copy of the 40 MB supervisor; WINE_KEEP=1 keeps them.
  if (!process.env.WINE_KEEP) fs.rmSync(SCRATCH, { recursive: true, force: true });
  if (desktop) await desktop.stop();
  for (const line of figures) process.stdout.write(`# ${line}\n`);
});

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// An installation folder; `withWindow` false leaves the window program out, as a broken
// install or an antivirus's quarantine does.
function makeInstall(name, { withWindow = true, script = [] } = {}) {
  const dir = fs.mkdtempSync(path.join(SCRATCH, `${name}-`));
  fs.copyFileSync(PROGRAMS.supervisor, path.join(dir, "orlo-media-server.exe"));
  if (withWindow) fs.copyFileSync(PROGRAMS.window, path.join(dir, "orlo-media-server-window.exe"));
  fs.copyFileSync(PROGRAMS.mediamtx, path.join(dir, "mediamtx.exe"));
  fs.copyFileSync(path.join(REPO, "resources/mediamtx.yml"), path.join(dir, "mediamtx.yml"));
  fs.writeFileSync(path.join(dir, "window-script.txt"), script.join("\n") + "\n");
  return {
    dir,
    exe: path.join(dir, "orlo-media-server.exe"),
    record: path.join(dir, "window-record.txt"),
    received() {
      if (!fs.existsSync(this.record)) return [];
      return fs
        .readFileSync(this.record, "utf8")
        .split("\n")
        .filter(Boolean)
        .map((line) => JSON.parse(line));
    },
    orders(order) {
      return this.received().filter((line) => line.order === order).length;
    },
    answers(id) {
      const found = [];
      for (const line of this.received()) {
        for (const item of line.batch ?? []) if (item.answer === id) found.push(item);
      }
      return found;
    },
    events(name) {
      const found = [];
      for (const line of this.received()) {
        for (const item of line.batch ?? []) if (item.event === name) found.push(item.payload);
      }
      return found;
    },
  };
}

// Starts the supervisor of `install` under Wine; `exited` resolves with its exit code.
function launch(install, args = []) {
  const child = spawn(WINE, [install.exe, ...args], {
    cwd: install.dir,
    env: {
      ...wineEnv,
      ORLO_STAND_IN_WINDOW_RECORD: windowsPath(install.record),
      ORLO_STAND_IN_WINDOW_SCRIPT: windowsPath(path.join(install.dir, "window-script.txt")),
    },
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => {
    if (stderr.length < 50000) stderr += chunk;
  });
  child.exited = new Promise((resolve) => child.on("exit", (code, signal) => resolve(code ?? signal)));
  child.stderrText = () => stderr;
  child.running = () => child.exitCode === null && child.signalCode === null;
  return child;
}

// Windows processes of `install` running `program` (as Unix processes of Wine's loader).
function processesOf(install, program) {
  const found = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let commandLine;
    try {
      commandLine = fs.readFileSync(`/proc/${entry}/cmdline`, "utf8");
    } catch {
      continue;
    }
    const lower = commandLine.toLowerCase();
    if (
      (lower.includes(install.dir.toLowerCase()) ||
        lower.includes(windowsPath(install.dir).toLowerCase())) &&
      lower.includes(program.toLowerCase())
    ) {
      found.push(Number(entry));
    }
  }
  return found;
}

// Windows inside trayer's panel: the icons Wine's explorer.exe docks there.
function trayIcons() {
  const nodes = windowTree(desktop);
  const inside = (node) => {
    for (let up = node.parent; up !== null; up = up.parent) if (up.name === "panel") return true;
    return false;
  };
  return nodes.filter((node) => inside(node) && node.width > 1 && node.height > 1);
}

// Waits until the tray holds an icon; fails if the supervisor ended first.
async function waitDocked(child) {
  await waitFor(() => trayIcons().length > 0 || !child.running(), {
    timeout: 60000,
    what: "the tray icon",
    describe: child.stderrText,
  });
  assert.ok(child.running(), `the supervisor ended: ${child.stderrText()}`);
}

async function stop(child, install) {
  if (child.running()) {
    // Ends the process and with it the job that holds MediaMTX.
    try {
      process.kill(child.pid, "SIGKILL");
    } catch {
      // Already gone.
    }
    await child.exited;
  }
  await waitFor(() => processesOf(install, "mediamtx.exe").length === 0, {
    timeout: 15000,
    what: "MediaMTX's stand-in to end with its panel",
  });
  await waitFor(() => trayIcons().length === 0, { timeout: 15000, what: "the tray to be empty" });
}

function serverSettings(dir, ports) {
  const key = (user) => "Basic " + Buffer.from(`${user}:0123456789abcdef`).toString("base64");
  return {
    settings: {
      webrtcPort: String(ports[0]),
      playbackPort: String(ports[1]),
      controlApiPort: String(ports[2]),
      outputDirectory: windowsPath(path.join(dir, "recordings")),
      retentionGigabytes: "1",
      recordSegmentDuration: "10m",
      webAuth: key("web-read"),
      extensionAuth: key("extension-publish"),
    },
  };
}

// Runs tests/wine/tray_probe.exe under Wine; resolves with its exit code and output lines.
function trayProbe(...args) {
  return new Promise((resolve) => {
    execFile(WINE, [PROGRAMS.trayProbe, ...args], { env: wineEnv, encoding: "utf8", timeout: 60000 }, (error, stdout) => {
      resolve({ code: error ? (error.code ?? 1) : 0, lines: (stdout ?? "").split("\n").filter(Boolean) });
    });
  });
}

// The tool tips the tray holds for its icons: Wine's explorer.exe keeps each docked icon's tip
// in a tool tip control, which the probe reads without hovering (Wine's X tray delivers the
// pointer to a docked icon only some of the time).
async function trayToolTips() {
  const { lines } = await trayProbe("tips");
  return lines.map((line) => JSON.parse(line));
}

// Opens the tray menu with the notification a right click on the icon sends, and returns its
// lines once it is drawn; Escape closes it again.
async function trayMenuLines(step) {
  const owner = { wmClass: "orlo-media-server.exe" };
  const before = new Set(popupsOf(desktop, owner));
  const [icon] = trayIcons();
  assert.ok(icon, "the tray icon is docked");
  const x = icon.x + Math.floor(icon.width / 2);
  const y = icon.y + Math.floor(icon.height / 2);
  const posted = await trayProbe("menu", "orlo-media-server.exe", String(x), String(y));
  assert.equal(posted.code, 0, "the tray icon's window of the supervisor was not found");
  const menu = await waitFor(() => popupsOf(desktop, owner).find((id) => !before.has(id)), {
    timeout: 15000,
    what: "the tray menu to open",
  });
  try {
    const file = path.join(ARTIFACTS, `${step}.png`);
    return (await readWindowText(desktop, menu, file, showsTrayItems, { what: "the tray menu" })).map((line) => line.text);
  } finally {
    // Escape again while it stays open: a key pressed while the menu takes its grab is lost.
    let pressed = 0;
    await waitFor(
      () => {
        if (!isViewable(desktop, menu)) return true;
        if (pressed++ % 20 === 0) desktop.run("xdotool", ["key", "Escape"]);
        return false;
      },
      { timeout: 15000, interval: 100, what: "the tray menu to close" },
    );
  }
}

// Opens the tray menu again and again until its storage line reads `expected`: the storage
// manager measures the recordings folder every ten seconds.
async function waitForTrayStorage(step, expected) {
  let lines = [];
  try {
    await waitFor(
      async () => {
        lines = await trayMenuLines(step);
        return lines[0] === expected;
      },
      { timeout: 60000, interval: 1000, what: `the tray menu to show "${expected}"` },
    );
  } catch (error) {
    error.message += `\ntray menu read: ${JSON.stringify(lines)}`;
    throw error;
  }
}

test("launch docks the icon, a second launch shows the first's window, MediaMTX runs and ends with the panel", async () => {
  await waitFor(() => trayIcons().length === 0, { timeout: 15000, what: "an empty tray" });
  const scratch = fs.mkdtempSync(path.join(SCRATCH, "settings-"));
  const ports = [await freePort(), await freePort(), await freePort()];
  const install = makeInstall("panel", {
    script: [
      `call start_server ${JSON.stringify(serverSettings(scratch, ports))}`,
      "wait-event mediamtx-log",
      "call server_status",
    ],
  });
  const started = Date.now();
  const first = launch(install);
  try {
    await waitDocked(first);
    figures.push(`launch to tray icon under Wine: ${Date.now() - started} ms`);

    // Shown at launch, and the stand-in's page started MediaMTX's stand-in, whose log reaches
    // the window.
    await waitFor(() => install.orders("show") >= 1, { timeout: 30000, what: "the show order" });
    const log = () => install.events("mediamtx-log").map((line) => line.message).join("\n");
    await waitFor(() => /MediaMTX v1\.20\.1 \(stand-in\)/.test(log()), {
      timeout: 30000,
      what: "MediaMTX's own log lines in the window",
      describe: () => JSON.stringify(install.received()).slice(0, 4000) + first.stderrText(),
    });
    assert.equal(processesOf(install, "mediamtx.exe").length, 1);

    // The window program killed while shown is started again, and MediaMTX runs on.
    const windowPrograms = processesOf(install, "orlo-media-server-window.exe");
    assert.equal(windowPrograms.length, 1);
    const showsBefore = install.orders("show");
    process.kill(windowPrograms[0], "SIGKILL");
    const windowKilled = Date.now();
    await waitFor(() => install.orders("show") > showsBefore, {
      timeout: 10000,
      what: "the window program to be started again",
      describe: first.stderrText,
    });
    figures.push(`window program started again after its kill: ${Date.now() - windowKilled} ms`);
    assert.equal(processesOf(install, "mediamtx.exe").length, 1);

    // A second launch hands over to the first, which shows its window, and exits 0.
    const showsBeforeSecond = install.orders("show");
    const second = launch(install);
    assert.equal(await second.exited, 0, second.stderrText());
    await waitFor(() => install.orders("show") > showsBeforeSecond, { timeout: 30000, what: "a show for the second launch" });
    assert.ok(first.running());
    assert.equal(processesOf(install, "orlo-media-server.exe").length, 1);

    // Killed outright, the supervisor takes MediaMTX with it: the job object it is in.
    process.kill(first.pid, "SIGKILL");
    await first.exited;
    const killed = Date.now();
    await waitFor(() => processesOf(install, "mediamtx.exe").length === 0, {
      timeout: 5000,
      interval: 20,
      what: "MediaMTX's stand-in to end with the killed supervisor",
    });
    figures.push(`MediaMTX gone after the supervisor's kill: ${Date.now() - killed} ms`);

    // A new launch takes over from the killed one.
    const showsBeforeThird = install.orders("show");
    const third = launch(install);
    await waitFor(() => install.orders("show") > showsBeforeThird || !third.running(), {
      timeout: 60000,
      what: "the new launch's window",
      describe: third.stderrText,
    });
    assert.ok(third.running(), third.stderrText());
    // Its page starts MediaMTX again; the kill below waits until it runs.
    await waitFor(() => processesOf(install, "mediamtx.exe").length === 1, {
      timeout: 30000,
      what: "the new launch's MediaMTX",
      describe: third.stderrText,
    });
    await waitFor(() => install.answers(1).length >= 3, {
      timeout: 30000,
      what: "the new launch's answer to start_server",
    });
    await stop(third, install);
  } finally {
    await stop(first, install);
  }
});

test("without its window program the panel keeps running in the tray and tries again at each show", async () => {
  await waitFor(() => trayIcons().length === 0, { timeout: 15000, what: "an empty tray" });
  const install = makeInstall("no-window", { withWindow: false });
  const first = launch(install);
  try {
    await waitDocked(first);
    const failures = () => (first.stderrText().match(/cannot start the window/g) ?? []).length;
    await waitFor(() => failures() >= 1 || !first.running(), { timeout: 30000, what: "the failed start" });
    // Each show tries once more: three more than the three that make it report.
    for (let show = 2; show <= 4; ++show) {
      const again = launch(install);
      assert.equal(await again.exited, 0, again.stderrText());
      await waitFor(() => failures() >= show || !first.running(), {
        timeout: 30000,
        what: `failed start ${show}`,
      });
    }
    assert.ok(first.running(), `the supervisor ended: ${first.stderrText()}`);
    assert.equal(failures(), 4, first.stderrText());
    assert.ok(trayIcons().length > 0);
  } finally {
    await stop(first, install);
  }
});

test("the session's end stops MediaMTX and ends the panel cleanly", async () => {
  await waitFor(() => trayIcons().length === 0, { timeout: 15000, what: "an empty tray" });
  const scratch = fs.mkdtempSync(path.join(SCRATCH, "settings-"));
  const ports = [await freePort(), await freePort(), await freePort()];
  const install = makeInstall("session", {
    script: [`call start_server ${JSON.stringify(serverSettings(scratch, ports))}`],
  });
  fs.copyFileSync(PROGRAMS.sessionEnd, path.join(install.dir, "session_end_sender.exe"));
  const panel = launch(install);
  try {
    await waitFor(() => processesOf(install, "mediamtx.exe").length === 1 || !panel.running(), {
      timeout: 60000,
      what: "MediaMTX's stand-in",
      describe: panel.stderrText,
    });
    assert.ok(panel.running(), panel.stderrText());
    const sender = spawn(WINE, [path.join(install.dir, "session_end_sender.exe"), "orlo-media-server.exe"], {
      env: wineEnv,
      stdio: "ignore",
    });
    const sent = await new Promise((resolve) => sender.on("exit", (code) => resolve(code)));
    assert.equal(sent, 0, "no window of the supervisor answered the session's end");
    assert.equal(await Promise.race([panel.exited, new Promise((r) => setTimeout(() => r("still running"), 30000))]), 0);
    assert.equal(processesOf(install, "mediamtx.exe").length, 0);
  } finally {
    await stop(panel, install);
  }
});

test("start with the computer writes the Run key with the quoted program, and --autostart shows only the tray", async () => {
  await waitFor(() => trayIcons().length === 0, { timeout: 15000, what: "an empty tray" });
  const install = makeInstall("autostart", {
    script: ['call set_start_on_login {"enabled":true}', "wait-answer"],
  });
  const panel = launch(install);
  try {
    await waitFor(() => install.answers(1).length > 0 || !panel.running(), {
      timeout: 60000,
      what: "the answer to set_start_on_login",
      describe: panel.stderrText,
    });
    assert.equal(install.answers(1)[0].ok, true, JSON.stringify(install.answers(1)));
    const query = execFileSync(
      WINE,
      ["reg", "query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run", "/v", "orlo-media-server"],
      { env: wineEnv, encoding: "utf8", stdio: ["ignore", "pipe", "ignore"], timeout: 60000 },
    );
    const value = (query.match(/REG_SZ\s+(.*?)\s*$/m) ?? [])[1];
    const match = (value ?? "").match(/^"([^"]+)" --autostart$/);
    assert.ok(match, `Run value: ${value}`);
    assert.equal(match[1].replace(/\//g, "\\").toLowerCase(), windowsPath(install.exe).toLowerCase());
  } finally {
    await stop(panel, install);
  }

  // Started as the Run key starts it: the tray only. The stand-in's page asks one thing, so
  // that its answer marks the point by which a show order would have arrived.
  fs.writeFileSync(path.join(install.dir, "window-script.txt"), "call server_status\n");
  const linesBefore = install.received().length;
  const showsBefore = install.orders("show");
  const atLogin = launch(install, ["--autostart"]);
  try {
    await waitDocked(atLogin);
    await waitFor(
      () => install.received().slice(linesBefore).some((line) => (line.batch ?? []).some((item) => item.answer === 1)),
      { timeout: 30000, what: "the hidden page's answer" },
    );
    assert.equal(install.orders("show"), showsBefore);
  } finally {
    await stop(atLogin, install);
  }
});

test("the tray icon's tool tip names the product and the server's state, and its menu's storage line follows the recordings", async () => {
  await waitFor(() => trayIcons().length === 0, { timeout: 15000, what: "an empty tray" });
  const scratch = fs.mkdtempSync(path.join(SCRATCH, "settings-"));
  // A recordings folder that exists already, as it does once anything was recorded.
  const recordings = path.join(scratch, "recordings", "orloms");
  fs.mkdirSync(recordings, { recursive: true });
  const ports = [await freePort(), await freePort(), await freePort()];
  // Launched at login: the tray only, and the hidden page starts the server.
  const install = makeInstall("tray", {
    script: [`call start_server ${JSON.stringify(serverSettings(scratch, ports))}`, "wait-answer"],
  });
  const panel = launch(install, ["--autostart"]);
  try {
    await waitDocked(panel);
    const ours = (tip) => tip.startsWith("Tavrin Media Server");
    let tips = [];
    const tipReads = (expected) =>
      waitFor(
        async () => {
          tips = (await trayToolTips()).filter(ours);
          return tips.length === 1 && tips[0] === expected;
        },
        { timeout: 30000, interval: 500, what: `the tool tip ${JSON.stringify(expected)}`, describe: () => JSON.stringify(tips) },
      );
    // Two lines: the product, then the server's state as the status refresh reads it.
    await tipReads("Tavrin Media Server\nOnline \u00b7 not receiving");

    // The storage line measures the folder against the 1 GB limit and follows what is recorded
    // into it (a recording counts with its length, sparse or not).
    await waitForTrayStorage("tray-storage", "Storage: 0.0/1.0 GB (0%)");
    const recording = fs.openSync(path.join(recordings, "2026-01-02_03-00-00-000000.mp4"), "w");
    fs.ftruncateSync(recording, 300000000);
    fs.closeSync(recording);
    await waitForTrayStorage("tray-storage-recorded", "Storage: 0.3/1.0 GB (30%)");
  } finally {
    await stop(panel, install);
  }
});
