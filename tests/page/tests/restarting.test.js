// A server that ended unexpectedly and will be started again by the backend: the page counts
// it as running, so that a stop cancels the restart and a rotation reaches the backend, and it
// learns again what runs whenever a server starts, whoever started it.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startSuite, openPage, serverLook, RUNNING_SETTINGS } = require("../lib/harness");

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

const WAITING = { running: false, restarting: true, settings: RUNNING_SETTINGS };
const RUNS = { running: true, settings: RUNNING_SETTINGS };
const STOPPED = { running: false, settings: null };

const RESTARTING_LOOK = {
  status: "Restarting\u2026",
  orb: "is-restart",
  footer: "MediaMTX stopped unexpectedly and will start again",
  button: "Stop server",
};
const OFFLINE_LOOK = { status: "Offline", orb: "is-off", footer: "Ready to configure", button: "Start server" };
const ONLINE_LOOK = { status: "Online", orb: "is-on", footer: "MediaMTX session active", button: "Stop server" };

test("a waiting restart shows as Restarting… in amber, is looked at until it ends, and the power button's stop cancels it", async () => {
  const view = await openPage(suite, { clock: true, responses: { server_status: { resolve: WAITING } } });
  const { page, fake } = view;
  await view.settled();
  assert.deepEqual(await serverLook(view), RESTARTING_LOOK);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("status-orb")).backgroundColor), "rgb(226, 166, 118)");

  // The page looks again every 2 s while the restart waits, also after a look that failed.
  await fake.clearCalls();
  await fake.queue("server_status", [{ reject: "Process state is unavailable" }]);
  for (let i = 0; i < 2; i++) {
    await page.clock.runFor(2000);
    await view.settled();
  }
  assert.equal((await fake.calls("server_status")).length, 2);
  assert.deepEqual(await serverLook(view), RESTARTING_LOOK);

  await fake.clearCalls();
  await page.click("#power-button");
  await view.settled();
  const ours = async () => (await fake.commands()).filter((command) => command !== "media_status");
  assert.deepEqual(await ours(), ["stop_server"]);
  assert.deepEqual(await serverLook(view), OFFLINE_LOOK);
  // Stopped by the user: the page stops looking for the restart it cancelled.
  await fake.clearCalls();
  await page.clock.runFor(10000);
  await view.settled();
  assert.deepEqual(await fake.calls("server_status"), []);
  await view.close();
});

// However the page learns that a restart waits, a rotation goes the running way: a stop, which
// cancels the wait, then a start with the new keys.
const HOW_KNOWN = [
  { name: "known at load", atLoad: WAITING },
  { name: "told after the end", atLoad: RUNS, ended: true },
  { name: "found by the rotation", atLoad: STOPPED },
];

test("a rotation while a restart waits stops and starts with the new keys", async () => {
  for (const c of HOW_KNOWN) {
    const view = await openPage(suite, {
      server: { running: false, keys: null },
      responses: { server_status: { resolve: c.atLoad } },
    });
    const { page, fake } = view;
    await view.settled();
    await fake.respond("server_status", { resolve: WAITING });
    if (c.ended) {
      await fake.emit("mediamtx-state", false);
      await view.settled();
      assert.deepEqual(await serverLook(view), RESTARTING_LOOK, c.name);
    }
    await fake.clearCalls();
    await page.click("#regenerate-auth");
    await page.click("#auth-confirm-accept");
    await page.waitForFunction(() => document.getElementById("regenerate-auth").textContent === "Rotate Auth Keys");
    const calls = (await fake.calls()).filter((call) => !["storage_status", "media_status", "server_status"].includes(call.command));
    assert.deepEqual(calls.map((call) => call.command), ["stop_server", "start_server", "keep_log_line"], c.name);
    const keys = JSON.parse((await fake.storage()).keys);
    assert.deepEqual((await fake.server()).keys, { web: keys.web, extension: keys.extension }, c.name + ": the server has the new keys");
    await fake.respond("server_status", { resolve: RUNS });
    await fake.emit("mediamtx-state", true);
    await view.settled();
    assert.deepEqual(await serverLook(view), ONLINE_LOOK, c.name);
    await view.close();
  }
});

// After an end the page asks whether a restart follows, at once and once more a moment later
// (the backend may still be deciding), and while one waits, every 2 s until it is given up.
const AFTER_END = [
  { name: "decided at once", first: WAITING, second: WAITING, shown: [RESTARTING_LOOK, RESTARTING_LOOK] },
  { name: "decided a moment later", first: STOPPED, second: WAITING, shown: [OFFLINE_LOOK, RESTARTING_LOOK] },
  { name: "no restart", first: STOPPED, second: STOPPED, shown: [OFFLINE_LOOK, OFFLINE_LOOK] },
];

test("after an unexpected end the pill follows whether a restart waits, until it is given up", async () => {
  for (const c of AFTER_END) {
    const view = await openPage(suite, { clock: true, responses: { server_status: { resolve: RUNS } } });
    const { page, fake } = view;
    await view.settled();
    assert.deepEqual(await serverLook(view), ONLINE_LOOK, c.name);
    await fake.queue("server_status", [{ resolve: c.first }]);
    await fake.respond("server_status", { resolve: c.second });
    await fake.emit("mediamtx-state", false);
    await view.settled();
    assert.deepEqual(await serverLook(view), c.shown[0], c.name + ": at once");
    await page.clock.runFor(1500);
    await view.settled();
    assert.deepEqual(await serverLook(view), c.shown[1], c.name + ": a moment later");
    // The backend gives up: the next look finds nothing waiting.
    await fake.respond("server_status", { resolve: STOPPED });
    await page.clock.runFor(2100);
    await view.settled();
    assert.deepEqual(await serverLook(view), OFFLINE_LOOK, c.name + ": given up");
    await fake.clearCalls();
    await page.clock.runFor(10000);
    await view.settled();
    assert.deepEqual(await fake.calls("server_status"), [], c.name + ": no more looks once nothing waits");
    await view.close();
  }
});

test("Needs restart follows what runs: the settings are asked again at every start, automatic ones too", async () => {
  const view = await openPage(suite, { responses: { server_status: { resolve: RUNS } } });
  const { page, fake } = view;
  await view.settled();
  await page.click(".advanced summary");
  await page.fill("#webrtc-port", "8890");
  assert.equal(await view.text("status-text"), "Needs restart");

  // MediaMTX ends and the backend starts it again with the settings in force.
  await fake.respond("server_status", { resolve: WAITING });
  await fake.emit("mediamtx-state", false);
  await view.settled();
  assert.equal(await view.text("status-text"), "Restarting\u2026");
  await fake.respond("server_status", { resolve: RUNS });
  await fake.emit("mediamtx-state", true);
  await view.settled();
  assert.deepEqual(await serverLook(view), {
    status: "Needs restart", orb: "is-restart", footer: "Changes will apply when restarted", button: "Stop server",
  });

  // A start whose settings the backend tells differ from the form's: the backend's count.
  await fake.respond("server_status", { resolve: { running: true, settings: { ...RUNNING_SETTINGS, webrtcPort: "8890" } } });
  await fake.emit("mediamtx-state", false);
  await fake.emit("mediamtx-state", true);
  await view.settled();
  assert.deepEqual(await serverLook(view), ONLINE_LOOK);
  await view.close();
});
