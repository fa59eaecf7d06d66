"use strict";

// The built application as a user has it: an installation folder holding the executable,
// our mediamtx.yml and the MediaMTX stand-in as `mediamtx`, and a user of its own (data,
// runtime, temporary and home folders). A Panel is that installation and user; each start
// is a Launch, so a restart keeps the user's data.

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { spawn } = require("node:child_process");
const { listTargets, DevToolsSession } = require("./devtools");
const { readWindowText } = require("./ocr");
const { Page } = require("./page");
const { freePort } = require("./ports");
const { sleep, waitFor } = require("./wait");
const x11 = require("./x11");

const REPO = path.resolve(__dirname, "../../..");
const BUILD = process.env.E2E_BUILD_DIR ?? path.join(REPO, "build/debug");
const PANEL_BINARY = process.env.E2E_PANEL_BINARY ?? path.join(BUILD, "src/shell/orlo-media-server");
// The window program is built beside the supervisor, which starts it on demand.
const WINDOW_BINARY = path.join(path.dirname(PANEL_BINARY), "orlo-media-server-window");
const STAND_IN = process.env.E2E_STAND_IN ?? path.join(BUILD, "tests/support/fake_mediamtx/fake_mediamtx");
const TEMPLATE = path.join(REPO, "resources/mediamtx.yml");
const ARTIFACTS = path.join(REPO, "build/e2e-artifacts");
const SCRATCH = path.join(REPO, "build/e2e-scratch");
const PAGE_URL = "qrc:/ui/index.html";
const WINDOW_TITLE = "orlo-media-server";

// Hard-links when the build and the scratch folder share a file system, copies otherwise.
// (A symbolic link would not do: the application finds its resources beside the real file.)
function install(source, target) {
  try {
    fs.linkSync(source, target);
  } catch {
    fs.copyFileSync(source, target);
    fs.chmodSync(target, fs.statSync(source).mode);
  }
}

// Process ids of running (not zombie) processes whose program is `exe`.
function processesOf(exe) {
  const found = [];
  for (const entry of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) === exe) found.push(Number(entry));
    } catch {
      // Gone, a zombie, or not ours to read.
    }
  }
  return found;
}

function processAlive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return !/^\d+ \(.*\) [ZX] /s.test(stat);
  } catch {
    return false;
  }
}

class Panel {
  // Makes the installation and the user's folders under build/e2e-scratch/<name>-*. With
  // `installed` (the path a user starts, such as /usr/bin/orlo-media-server) the panel is that
  // installation as a package put it in place, and only the user's folders are made.
  constructor(desktop, name, { installed } = {}) {
    if (!installed) {
      for (const file of [PANEL_BINARY, WINDOW_BINARY, STAND_IN]) {
        if (!fs.existsSync(file)) throw new Error(`${file} is missing: build the debug preset first`);
      }
    }
    this.desktop = desktop;
    this.name = name;
    fs.mkdirSync(SCRATCH, { recursive: true });
    fs.mkdirSync(ARTIFACTS, { recursive: true });
    this.root = fs.mkdtempSync(path.join(SCRATCH, `${name}-`));
    const dir = (relative, mode = 0o755) => {
      const full = path.join(this.root, relative);
      fs.mkdirSync(full, { recursive: true, mode });
      fs.chmodSync(full, mode);
      return full;
    };
    // Started by the path given; its processes run the program that path leads to.
    this.appDir = installed ? path.dirname(fs.realpathSync(installed)) : dir("app");
    this.launcher = installed ?? path.join(this.appDir, "orlo-media-server");
    this.dataHome = dir("data");
    this.configHome = dir("config");
    this.cacheHome = dir("cache");
    this.runtimeDir = dir("runtime", 0o700);
    this.tmpDir = dir("tmp", 0o700);
    this.home = dir("home");
    this.binDir = dir("bin");
    this.executable = path.join(this.appDir, "orlo-media-server");
    this.windowProgram = path.join(this.appDir, "orlo-media-server-window");
    this.mediamtx = path.join(this.appDir, "mediamtx");
    if (!installed) {
      install(PANEL_BINARY, this.executable);
      install(WINDOW_BINARY, this.windowProgram);
      install(STAND_IN, this.mediamtx);
      fs.copyFileSync(TEMPLATE, path.join(this.appDir, "mediamtx.yml"));
    }
    // The system's URL handler, as the application finds it through PATH.
    this.openedLog = path.join(this.root, "xdg-open.log");
    const handler = path.join(this.binDir, "xdg-open");
    fs.writeFileSync(handler, `#!/bin/sh\nprintf '%s\\n' "$*" >> '${this.openedLog}'\n`, { mode: 0o755 });
    this.launches = [];
  }

  // The recordings folder the default settings name ("~/Videos/tavrin").
  get recordingsDir() {
    return path.join(this.home, "Videos/tavrin");
  }

  // The addresses handed to the system's URL handler so far.
  openedUrls() {
    try {
      return fs.readFileSync(this.openedLog, "utf8").split("\n").filter(Boolean);
    } catch {
      return [];
    }
  }

  // The running MediaMTX stand-ins of this installation.
  mediamtxPids() {
    return processesOf(this.mediamtx);
  }

  // The running window programs of this installation.
  windowPids() {
    return processesOf(this.windowProgram);
  }

  async waitForMediamtxGone({ timeout = 5000 } = {}) {
    await waitFor(() => this.mediamtxPids().length === 0, { timeout, what: "MediaMTX to end" });
  }

  environment(extra) {
    const env = {};
    for (const name of ["LANG", "LC_ALL", "TZ"]) {
      if (process.env[name] !== undefined) env[name] = process.env[name];
    }
    return {
      ...env,
      PATH: `${this.binDir}:/usr/local/bin:/usr/bin:/bin`,
      HOME: this.home,
      DISPLAY: this.desktop.display,
      QT_QPA_PLATFORM: "xcb",
      XDG_DATA_HOME: this.dataHome,
      XDG_CONFIG_HOME: this.configHome,
      XDG_CACHE_HOME: this.cacheHome,
      XDG_RUNTIME_DIR: this.runtimeDir,
      TMPDIR: this.tmpDir,
      QTWEBENGINE_DISABLE_SANDBOX: "1",
      // No session bus: without this, D-Bus would try to autolaunch one by forking the
      // (sanitized, multi-threaded) application, and such a child can hang at start-up.
      DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(this.root, "no-session-bus")}`,
      ASAN_OPTIONS: "detect_leaks=0",
      ...extra,
    };
  }

  // Starts the application. `env` adds variables (they reach MediaMTX too), `args` goes on its
  // command line. Unless `waitForPage` is false, resolves once the page is loaded and its
  // bridge is there.
  async launch({ env = {}, args = [], waitForPage = true, label } = {}) {
    const port = await freePort();
    const index = this.launches.length + 1;
    const logPath = path.join(this.root, `launch-${index}.log`);
    const log = fs.openSync(logPath, "w");
    const child = spawn(this.launcher, args, {
      cwd: this.home,
      env: this.environment({ QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${port}`, ...env }),
      stdio: ["ignore", log, log],
    });
    fs.closeSync(log);
    const launch = new Launch(this, child, port, logPath, label ?? `${this.name}-${index}`);
    this.launches.push(launch);
    if (waitForPage) {
      try {
        await launch.waitForPage();
      } catch (error) {
        error.message += `\n${launch.describe()}`;
        throw error;
      }
    }
    return launch;
  }

  // Ends whatever this panel still runs and removes its folders (kept when E2E_KEEP is set).
  async dispose() {
    for (const launch of this.launches) {
      await launch.kill();
      // The application's own output, kept beside the screenshots.
      try {
        fs.copyFileSync(launch.logPath, path.join(ARTIFACTS, `${launch.label}.log`));
      } catch {
        // Nothing was written.
      }
    }
    // MediaMTX, and anything else started from this installation (a forked copy of the
    // application included).
    for (const pid of [...this.mediamtxPids(), ...processesOf(this.executable), ...this.windowPids()]) {
      try {
        process.kill(pid, "SIGKILL");
      } catch {
        // Ended meanwhile.
      }
    }
    if (!process.env.E2E_KEEP) fs.rmSync(this.root, { recursive: true, force: true });
  }
}

class Launch {
  constructor(panel, child, port, logPath, label) {
    this.panel = panel;
    this.desktop = panel.desktop;
    this.child = child;
    this.pid = child.pid;
    this.port = port;
    this.logPath = logPath;
    this.label = label;
    this.session = null;
    this.page = null;
    this.windowId = null;
    this.exit = new Promise((resolve) => {
      child.on("exit", (code, signal) => resolve({ code, signal }));
    });
    this.exited = null;
    this.exit.then((result) => {
      this.exited = result;
    });
  }

  output() {
    try {
      return fs.readFileSync(this.logPath, "utf8");
    } catch {
      return "";
    }
  }

  describe() {
    const tail = this.output().split("\n").slice(-40).join("\n");
    const state = this.exited ? `ended ${JSON.stringify(this.exited)}` : "running";
    return `application pid ${this.pid} (${state}); output tail:\n${tail}`;
  }

  // Waits until the DevTools target shows our page, its script has run and the bridge exists.
  // Called again after the window program or its page was replaced, it connects to the new one.
  async waitForPage({ timeout = 60000 } = {}) {
    const started = Date.now();
    if (this.session) {
      this.session.close();
      this.session = null;
    }
    await waitFor(
      async () => {
        if (this.exited) throw new Error(`the application ended: ${JSON.stringify(this.exited)}`);
        const targets = await listTargets(this.port);
        return targets.find((target) => target.url === PAGE_URL && target.webSocketDebuggerUrl);
      },
      { timeout, interval: 100, what: "the page's DevTools target" },
    ).then(async (target) => {
      this.session = await DevToolsSession.connect(target.webSocketDebuggerUrl);
    });
    this.page = new Page(this.session);
    await waitFor(
      () =>
        this.page.evaluate(
          `location.href === ${JSON.stringify(PAGE_URL)} && document.readyState === "complete" &&
           typeof window.orloBridge === "object" && document.getElementById("web-auth-key").textContent !== ""`,
        ),
      { timeout: Math.max(5000, timeout - (Date.now() - started)), what: "the page to finish loading" },
    );
    this.pageLoadedAfter = Date.now() - started;
    return this.page;
  }

  // Calls a backend command through the page's bridge, as the page's own script does.
  invoke(command, args) {
    return this.page.evaluate(
      `window.orloBridge.invoke(${JSON.stringify(command)}${args === undefined ? "" : `, ${JSON.stringify(args)}`})`,
    );
  }

  // The X window of the main window: the window manager's client titled like the product that
  // belongs to this launch's window program (the tray icon's window carries that name too, but
  // is no managed client). A window program started again has a new window. (A window program
  // starts its web engine first: on a loaded machine that can take as long as a page load.)
  async mainWindow({ timeout = 60000 } = {}) {
    this.windowId = await waitFor(
      () => {
        for (const pid of this.windowProgramPids()) {
          const found = x11.managedWindowsOf(this.desktop, pid).find((w) => x11.windowName(this.desktop, w) === WINDOW_TITLE);
          if (found) return found;
        }
        return undefined;
      },
      { timeout, what: "the main window among the window manager's clients" },
    );
    return this.windowId;
  }

  // The window programs this launch started (its children running the window program).
  windowProgramPids() {
    return this.panel.windowPids().filter((pid) => {
      try {
        const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
        return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]) === this.pid;
      } catch {
        return false;
      }
    });
  }

  windowViewable() {
    return this.windowId !== null && x11.isViewable(this.desktop, this.windowId);
  }

  async waitWindowViewable(viewable, { timeout = 5000 } = {}) {
    await waitFor(() => this.windowViewable() === viewable, {
      timeout,
      what: `the main window to be ${viewable ? "shown" : "hidden"}`,
    });
  }

  // Closes the main window as a user does with Alt+F4 (the window manager then asks the
  // window to close through WM_DELETE_WINDOW).
  async closeWindow() {
    const id = this.windowId ?? (await this.mainWindow());
    // The key goes to the window that has the focus: wait until the window manager gave it.
    await waitFor(
      () => {
        if (x11.activeWindow(this.desktop) === id) return true;
        x11.activate(this.desktop, id);
        return false;
      },
      { timeout: 15000, interval: 100, what: "the main window to take the focus before Alt+F4" },
    );
    this.desktop.run("xdotool", ["key", "--clearmodifiers", "alt+F4"]);
  }

  // The tray icon's window (embedded in trayer) and its centre on the screen.
  async trayIcon({ timeout = 15000 } = {}) {
    return waitFor(() => x11.trayIconOf(this.desktop, WINDOW_TITLE), { timeout, what: "the tray icon" });
  }

  async clickTrayIcon(button = 1) {
    const icon = await this.trayIcon();
    // (No --sync: xdotool waits forever for a move when the pointer is already there.)
    this.desktop.run("xdotool", ["mousemove", String(icon.x), String(icon.y), "sleep", "0.1", "click", String(button)]);
  }

  // Opens the tray menu with a right click and resolves with its X window once it is mapped.
  // It may not be drawn yet, nor take keys: read it with readWindowText before pressing any.
  async openTrayMenu() {
    const before = new Set(x11.popupsOf(this.desktop, this.pid));
    await this.clickTrayIcon(3);
    // (A sanitized build on a loaded machine may take seconds to map it.)
    return waitFor(
      () => x11.popupsOf(this.desktop, this.pid).find((id) => !before.has(id)),
      { timeout: 15000, what: "the tray menu to open" },
    );
  }

  // The lines of text of one of the application's X windows (a menu, a tool tip, a balloon),
  // read from screenshots again and again until `accept(lines)` holds: such a window is drawn
  // a moment after it maps. Resolves with the accepted lines ([{ text, darkest }], see ocr.js);
  // fails after `timeout` ms with the last lines read. The screenshot is kept as `step`.
  readWindowText(windowId, step, accept, { what = step, ...options } = {}) {
    const file = path.join(ARTIFACTS, `${this.label}-${step}.png`);
    return readWindowText(this.desktop, windowId, file, accept, { what, ...options });
  }

  keys(...names) {
    this.desktop.run("xdotool", ["key", "--delay", "80", ...names]);
  }

  // A screenshot of the main window as the X server has it, into build/e2e-artifacts, once
  // the page has drawn its latest changes and the window has had time to show them.
  async screenshot(step) {
    if (this.page) {
      await this.page.evaluate(`new Promise((resolve) => {
        setTimeout(resolve, 500); // a hidden page draws no frames
        requestAnimationFrame(() => requestAnimationFrame(resolve));
      })`);
    }
    await sleep(250);
    return this.screenshotOf(step, this.windowId ?? (await this.mainWindow()));
  }

  // A screenshot of any X window of the application (a menu, a tool tip, a balloon).
  screenshotOf(step, windowId) {
    const file = path.join(ARTIFACTS, `${this.label}-${step}.png`);
    this.desktop.run("import", ["-window", windowId, file]);
    return file;
  }

  // What a running application must never do (show a window, start a program) cannot be
  // waited for, only watched: `take()` samples it at once, then every 50 ms until the
  // application has ended, and at each `now()` (a moment the test needs looked at). `done`
  // resolves with the number of samples taken.
  watchWhileRunning(take) {
    let samples = 0;
    const now = () => {
      take();
      samples++;
    };
    const done = (async () => {
      while (!this.exited) {
        now();
        await Promise.race([sleep(50), this.exit]);
      }
      return samples;
    })();
    return { now, done };
  }

  async waitExit({ timeout = 15000 } = {}) {
    const result = await Promise.race([this.exit, sleep(timeout).then(() => null)]);
    if (!result) throw new Error(`the application did not end within ${timeout} ms\n${this.describe()}`);
    return result;
  }

  async kill(signal = "SIGKILL") {
    if (this.session) this.session.close();
    if (!this.exited) {
      try {
        process.kill(this.pid, signal);
      } catch {
        // Ended meanwhile.
      }
      await Promise.race([this.exit, sleep(5000)]);
    }
  }
}

// What the tray menu shows below its storage line, in order; the storage line cannot be chosen.
const TRAY_ITEMS = ["Show Media Server", "Quit"];

// Whether `lines` read from the tray menu end with its items, as they do once it is drawn.
function showsTrayItems(lines) {
  const texts = lines.map((line) => line.text);
  return texts.length > TRAY_ITEMS.length && TRAY_ITEMS.every((item, i) => texts[texts.length - TRAY_ITEMS.length + i] === item);
}

// Opens the tray menu and chooses the item `n` presses of Down reach (1 "Show Media Server",
// 2 "Quit"). The keys go only once the menu's items read from the screen: until it is drawn it
// may not take them yet.
async function chooseTrayItem(launch, n, { step = "tray-menu-choice" } = {}) {
  const menu = await launch.openTrayMenu();
  await launch.readWindowText(menu, step, showsTrayItems, { what: "the tray menu" });
  launch.keys(...Array(n).fill("Down"), "Return");
}

module.exports = { Panel, Launch, processAlive, chooseTrayItem, showsTrayItems, TRAY_ITEMS, ARTIFACTS, REPO, PAGE_URL };
