"use strict";

// A virtual X desktop for the scenarios: Xvfb on a display number it picks itself, openbox
// as the window manager (so a test can close a window as a user does) and trayer as the
// notification area (so the application gets a real tray). Every process it starts is ended
// when the desktop is stopped, and also when this Node process exits or is interrupted.

const { spawn, execFileSync } = require("node:child_process");
const { waitFor, sleep } = require("./wait");

const SCREEN = "1280x800x24";
const started = new Set();

function killGroup(child) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  try {
    process.kill(-child.pid, "SIGKILL");
  } catch {
    // Already gone.
  }
}

async function endGroup(child, graceMs = 1000) {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const ended = new Promise((resolve) => child.once("exit", resolve));
  try {
    process.kill(-child.pid, "SIGTERM");
  } catch {
    return;
  }
  if (!(await Promise.race([ended.then(() => true), sleep(graceMs).then(() => false)]))) killGroup(child);
}

function killAllStarted() {
  for (const child of started) killGroup(child);
  started.clear();
}

let exitHooksInstalled = false;
function installExitHooks() {
  if (exitHooksInstalled) return;
  exitHooksInstalled = true;
  process.on("exit", killAllStarted);
  for (const signal of ["SIGINT", "SIGTERM", "SIGHUP"]) {
    process.on(signal, () => {
      killAllStarted();
      process.exit(128 + (signal === "SIGINT" ? 2 : signal === "SIGTERM" ? 15 : 1));
    });
  }
}

// Starts a helper in its own process group, so that stopping it also ends whatever it spawned.
function startHelper(command, args, env, logName) {
  installExitHooks();
  const child = spawn(command, args, {
    env,
    detached: true,
    stdio: ["ignore", "ignore", "pipe"],
  });
  let stderr = "";
  child.stderr.on("data", (chunk) => {
    if (stderr.length < 20000) stderr += chunk;
  });
  child.describe = () => `${logName} (pid ${child.pid}) stderr:\n${stderr}`;
  started.add(child);
  child.on("exit", () => started.delete(child));
  return child;
}

function x(display, command, args, options = {}) {
  return execFileSync(command, args, {
    env: { ...process.env, DISPLAY: display },
    encoding: "utf8",
    stdio: ["ignore", "pipe", "pipe"],
    timeout: options.timeout ?? 10000,
  });
}

// Starts Xvfb with -displayfd, which picks a free display number and writes it to the given
// descriptor once the server accepts connections.
async function startXvfb() {
  installExitHooks();
  const child = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", SCREEN, "-nolisten", "tcp"], {
    detached: true,
    stdio: ["ignore", "ignore", "pipe", "pipe"],
  });
  started.add(child);
  child.on("exit", () => started.delete(child));
  let stderr = "";
  child.stderr.on("data", (chunk) => {
    stderr += chunk;
  });
  const number = await new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start:\n${stderr}`)), 15000);
    child.stdio[3].on("data", (chunk) => {
      text += chunk;
      if (text.includes("\n")) {
        clearTimeout(timer);
        resolve(text.trim());
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`Xvfb ended with ${code}:\n${stderr}`));
    });
  });
  child.removeAllListeners("exit");
  child.on("exit", () => started.delete(child));
  return { child, display: `:${number}` };
}

function rootProperty(display, name) {
  try {
    return x(display, "xprop", ["-root", name]);
  } catch {
    return "";
  }
}

// The window id of trayer's panel, or null.
function trayerWindow(display) {
  try {
    const ids = x(display, "xdotool", ["search", "--class", "trayer"]).trim().split("\n");
    return ids.find((id) => id !== "") ?? null;
  } catch {
    return null;
  }
}

class Desktop {
  constructor(display, children) {
    this.display = display;
    this.children = children;
  }

  // Runs an X client program against this desktop and returns its output.
  run(command, args, options) {
    return x(this.display, command, args, options);
  }

  trayWindow() {
    return trayerWindow(this.display);
  }

  // Ends the helpers and then the X server, politely first so that Xvfb removes its lock file
  // and socket.
  async stop() {
    for (const child of [...this.children].reverse()) {
      await endGroup(child);
    }
  }
}

// Starts Xvfb, openbox and trayer, and waits until the window manager and the tray are up.
// A desktop that does not come up is torn down and started once more.
async function startDesktop() {
  try {
    return await startDesktopOnce();
  } catch (error) {
    process.stderr.write(`tests/e2e: the desktop did not come up, trying once more: ${error.message}\n`);
    return startDesktopOnce();
  }
}

async function startDesktopOnce() {
  const { child: xvfb, display } = await startXvfb();
  const env = { ...process.env, DISPLAY: display };
  const children = [xvfb];
  try {
    const openbox = startHelper("openbox", ["--sm-disable"], env, "openbox");
    children.push(openbox);
    await waitFor(() => rootProperty(display, "_NET_SUPPORTING_WM_CHECK").includes("window id"), {
      timeout: 15000,
      what: "openbox to manage the screen",
      describe: openbox.describe,
    });
    const trayer = startHelper(
      "trayer",
      [
        "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
        "--SetDockType", "true", "--transparent", "false", "--tint", "0xdddddd",
        "--expand", "true",
      ],
      env,
      "trayer",
    );
    children.push(trayer);
    await waitFor(() => trayerWindow(display) !== null, {
      timeout: 15000,
      what: "trayer's panel",
      describe: trayer.describe,
    });
    // The panel window exists a moment before trayer owns the tray selection.
    await sleep(300);
  } catch (error) {
    for (const child of children.reverse()) await endGroup(child);
    throw error;
  }
  return new Desktop(display, children);
}

// The desktop for a test file: the one the runner shares (E2E_DISPLAY) or one of its own.
async function useDesktop() {
  if (process.env.E2E_DISPLAY) {
    return new Desktop(process.env.E2E_DISPLAY, []);
  }
  return startDesktop();
}

module.exports = { startDesktop, useDesktop, Desktop };
