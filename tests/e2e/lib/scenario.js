"use strict";

// What the scenarios share: one desktop per test file (the runner's, when it shares one), a
// panel per test that is always disposed, and the user's common moves on the page.

const { before, after } = require("node:test");
const assert = require("node:assert/strict");
const { useDesktop } = require("./desktop");
const { Panel } = require("./panel");
const { waitFor } = require("./wait");

// Registers before/after hooks and returns an object whose `desktop` is set once it runs.
function sharedDesktop() {
  const holder = { desktop: null };
  before(async () => {
    holder.desktop = await useDesktop();
  });
  after(async () => {
    if (holder.desktop) await holder.desktop.stop();
  });
  return holder;
}

// A panel for one test, disposed when the test ends however it ends (`options` as Panel's).
function panelFor(t, holder, name, options) {
  const panel = new Panel(holder.desktop, name, options);
  t.after(() => panel.dispose());
  return panel;
}

// Presses "Start server" and waits for the page to say Online.
async function startServer(launch, { timeout = 20000 } = {}) {
  assert.equal(await launch.page.text("#power-button"), "Start server");
  await launch.page.click("#power-button");
  await launch.page.waitForText("#status-text", "Online", { timeout });
  await launch.page.waitForText("#power-button", "Stop server");
}

// Ticks (or unticks) one of the page's switches with a click on it (the ones under "Advanced"
// need that section open).
async function setSwitch(launch, id, wanted) {
  const checked = () => launch.page.evaluate(`document.getElementById(${JSON.stringify(id)}).checked`);
  if ((await checked()) !== wanted) await launch.page.click(`#${id}`);
  await waitFor(async () => (await checked()) === wanted, { what: `the switch ${id} to change` });
}

// Ticks (or unticks) "Minimize to system tray on close".
async function setMinimizeToTray(launch, wanted) {
  await setSwitch(launch, "minimize-to-tray", wanted);
  // The page tells the supervisor without waiting; the same call again, answered, means the
  // supervisor holds the option before a test closes the window.
  await launch.invoke("set_minimize_to_tray", { enabled: wanted });
}

// Shows one of the page's views with a click on its tab.
async function showView(launch, view) {
  await launch.page.click(`#${view}-tab`);
  await waitFor(() => launch.page.visible(`#${view}-view`), { what: `the ${view} view` });
}

// Opens the form's "Advanced" section (ports and segment duration) if it is closed, on the
// settings view (a window opens on the view the user left).
async function openAdvanced(launch) {
  if (!(await launch.page.visible("#settings-view"))) await showView(launch, "settings");
  const isOpen = () => launch.page.evaluate(`document.querySelector("details.advanced").open`);
  if (!(await isOpen())) await launch.page.click("details.advanced > summary");
  await waitFor(isOpen, { what: "the Advanced section to open" });
}

// The full key a key display holds, read by revealing it with its eye button, as a user
// would before copying it by hand; the display is masked again afterwards.
async function revealedKey(launch, id) {
  const button = `[data-reveal-target="${id}"]`;
  if (!(await launch.page.visible("#settings-view"))) await showView(launch, "settings");
  await launch.page.click(button);
  const key = await launch.page.waitForText(`#${id}`, (text) => !text.includes("\u2022"));
  await launch.page.click(button);
  await launch.page.waitForText(`#${id}`, (text) => text.includes("\u2022"));
  return key;
}

module.exports = {
  sharedDesktop,
  panelFor,
  startServer,
  setSwitch,
  setMinimizeToTray,
  showView,
  openAdvanced,
  revealedKey,
};
