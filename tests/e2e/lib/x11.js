"use strict";

// Looking at the X desktop the way the window manager and the tray see it, through the
// standard X client programs (xprop, xwininfo, xdotool).

function quiet(desktop, command, args) {
  try {
    return desktop.run(command, args);
  } catch {
    return "";
  }
}

const toDecimal = (hex) => String(parseInt(hex, 16));

// Window ids (decimal strings) of the window manager's clients whose _NET_WM_PID is `pid`.
function managedWindowsOf(desktop, pid) {
  const list = quiet(desktop, "xprop", ["-root", "_NET_CLIENT_LIST"]);
  const ids = (list.match(/0x[0-9a-f]+/gi) ?? []).map(toDecimal);
  return ids.filter((id) => {
    const text = quiet(desktop, "xprop", ["-id", id, "_NET_WM_PID"]);
    return new RegExp(`= ${pid}\\b`).test(text);
  });
}

function windowName(desktop, id) {
  const text = quiet(desktop, "xprop", ["-id", id, "_NET_WM_NAME"]);
  const match = text.match(/= "(.*)"/);
  return match ? match[1] : null;
}

function isViewable(desktop, id) {
  return /Map State: IsViewable/.test(quiet(desktop, "xwininfo", ["-id", id]));
}

// Raises and focuses a window through the window manager.
function activate(desktop, id) {
  quiet(desktop, "xdotool", ["windowactivate", "--sync", id]);
}

// The window that has the input focus, as a decimal id string.
function activeWindow(desktop) {
  return quiet(desktop, "xdotool", ["getactivewindow"]).trim();
}

// Parses `xwininfo -root -tree` into nodes { id, name, depth, width, height, x, y } (x, y
// absolute) with their parent links.
function windowTree(desktop) {
  const text = quiet(desktop, "xwininfo", ["-root", "-tree"]);
  const nodes = [];
  const stack = [];
  for (const line of text.split("\n")) {
    const match = line.match(/^(\s+)(0x[0-9a-f]+) (?:"(.*)"|\(has no name\)):.*?(\d+)x(\d+)[+-]-?\d+[+-]-?\d+\s+\+?(-?\d+)\+?(-?\d+)\s*$/i);
    if (!match) continue;
    const depth = (match[1].length - 5) / 3 + 1;
    const node = {
      id: toDecimal(match[2]),
      name: match[3] ?? null,
      depth,
      width: Number(match[4]),
      height: Number(match[5]),
      x: Number(match[6]),
      y: Number(match[7]),
      parent: null,
    };
    while (stack.length > 0 && stack[stack.length - 1].depth >= depth) stack.pop();
    node.parent = stack.length > 0 ? stack[stack.length - 1] : null;
    stack.push(node);
    nodes.push(node);
  }
  return nodes;
}

function insideTrayer(node) {
  for (let up = node.parent; up !== null; up = up.parent) {
    if (up.name === "panel") return true;
  }
  return false;
}

// The tray icon named `name` inside trayer's panel: { id, x, y } with the centre on screen.
function trayIconOf(desktop, name) {
  const icon = windowTree(desktop).find(
    (node) => node.name === name && node.width > 1 && node.height > 1 && insideTrayer(node),
  );
  if (!icon) return null;
  return {
    id: icon.id,
    x: icon.x + Math.floor(icon.width / 2),
    y: icon.y + Math.floor(icon.height / 2),
    width: icon.width,
    height: icon.height,
  };
}

// Shown top-level windows that the window manager does not manage (menus, tool tips and
// balloons: override-redirect windows) of `owner`: a process id, or { wmClass } for windows
// whose WM_CLASS instance is that name (a Wine program's windows carry its .exe name, and its
// tray icon's tool tip belongs to Wine's explorer.exe, not to the program).
function popupsOf(desktop, owner) {
  const byPid = typeof owner === "number";
  const search = byPid ? ["--pid", String(owner), ""] : ["--classname", `^${owner.wmClass.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}$`];
  const visible = quiet(desktop, "xdotool", ["search", "--onlyvisible", ...search])
    .split("\n")
    .filter(Boolean);
  if (visible.length === 0) return [];
  const topLevel = new Set(windowTree(desktop).filter((node) => node.depth === 1).map((node) => node.id));
  if (!byPid) return visible.filter((id) => topLevel.has(id) && isOverrideRedirect(desktop, id));
  const managed = new Set(managedWindowsOf(desktop, owner));
  // xdotool's --pid also matches the window manager's frames around our windows.
  const ours = (id) => new RegExp(`= ${owner}\\b`).test(quiet(desktop, "xprop", ["-id", id, "_NET_WM_PID"]));
  return visible.filter((id) => topLevel.has(id) && !managed.has(id) && ours(id));
}

function isOverrideRedirect(desktop, id) {
  return /Override Redirect State: yes/.test(quiet(desktop, "xwininfo", ["-id", id]));
}

function geometry(desktop, id) {
  const text = quiet(desktop, "xwininfo", ["-id", id]);
  const read = (label) => Number((text.match(new RegExp(`${label}:\\s+(-?\\d+)`)) ?? [])[1]);
  return {
    x: read("Absolute upper-left X"),
    y: read("Absolute upper-left Y"),
    width: read("Width"),
    height: read("Height"),
  };
}

module.exports = {
  managedWindowsOf,
  windowName,
  isViewable,
  activate,
  activeWindow,
  windowTree,
  trayIconOf,
  popupsOf,
  geometry,
};
