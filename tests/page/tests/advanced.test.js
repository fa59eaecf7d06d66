const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startSuite, openPage, artifactPath, SETTINGS_KEY } = require("../lib/harness");

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

const SWITCHES = ["auto-restart", "alert-stream-stopped", "start-server-on-open", "start-on-login"];

async function switchStates(page) {
  const states = {};
  for (const id of SWITCHES) states[id] = await page.locator("#" + id).isChecked();
  return states;
}

test("the restart, stream-alert and start-on-opening switches are kept with the settings", async () => {
  const view = await openPage(suite);
  const { page, fake } = view;
  await page.click(".advanced summary");
  assert.deepEqual(
    await page.locator(".advanced-switches .switch-text").allTextContents(),
    [
      "Restart the media server if it stops unexpectedly",
      "Tell me when the stream stops",
      "Start the media server when the panel opens",
      "Start with the computer (in the tray)",
    ]
  );
  assert.deepEqual(await switchStates(page), {
    "auto-restart": true, "alert-stream-stopped": true, "start-server-on-open": false, "start-on-login": false,
  });
  await page.locator(".advanced").screenshot({ path: artifactPath("advanced-open.png") });

  await fake.clearCalls();
  await page.click("label[for=auto-restart]");
  await page.click("label[for=alert-stream-stopped]");
  await page.click("label[for=start-server-on-open]");
  assert.deepEqual((await fake.calls()).map((c) => [c.command, c.json]), [
    ["set_auto_restart", '{"enabled":false}'],
    ["set_stream_alerts", '{"enabled":false}'],
  ]);
  assert.deepEqual(JSON.parse((await fake.storage()).settings), { autoRestart: false, alertStreamStopped: false, startServerOnOpen: true });

  // A later edit of the form keeps them, and the next load sends and shows them.
  await page.fill("#output-directory", "/rec");
  const stored = JSON.parse((await fake.storage()).settings);
  assert.equal(stored.autoRestart, false);
  assert.equal(stored.alertStreamStopped, false);
  assert.equal(stored.startServerOnOpen, true);
  await view.reload();
  assert.deepEqual(await switchStates(page), {
    "auto-restart": false, "alert-stream-stopped": false, "start-server-on-open": true, "start-on-login": false,
  });
  assert.equal((await fake.calls("set_auto_restart"))[0].json, '{"enabled":false}');
  assert.deepEqual((await fake.calls("set_stream_alerts")).map((c) => c.json), ['{"enabled":false}']);
  assert.deepEqual(await fake.calls("start_server"), [], "not the first load of the run");

  // Ticked again: sent and kept at once.
  await fake.clearCalls();
  await page.click(".advanced summary");
  await page.click("label[for=alert-stream-stopped]");
  assert.deepEqual((await fake.calls()).map((c) => [c.command, c.json]), [["set_stream_alerts", '{"enabled":true}']]);
  assert.equal(JSON.parse((await fake.storage()).settings).alertStreamStopped, true);

  // Anything but false keeps both on.
  await view.reload({ [SETTINGS_KEY]: '{"autoRestart":"false","alertStreamStopped":0}' });
  assert.equal(await page.locator("#auto-restart").isChecked(), true);
  assert.equal(await page.locator("#alert-stream-stopped").isChecked(), true);
  assert.equal((await fake.calls("set_auto_restart"))[0].json, '{"enabled":true}');
  assert.equal((await fake.calls("set_stream_alerts"))[0].json, '{"enabled":true}');
  await view.close();
});

test("start with the computer shows what the backend finds and undoes a change it refuses", async () => {
  const view = await openPage(suite, { responses: { start_on_login: { resolve: true } } });
  const { page, fake } = view;
  await view.settled();
  await page.click(".advanced summary");
  assert.equal(await page.locator("#start-on-login").isChecked(), true);

  await fake.clearCalls();
  await page.click("label[for=start-on-login]");
  assert.deepEqual((await fake.calls()).map((c) => [c.command, c.json]), [["set_start_on_login", '{"enabled":false}']]);
  assert.equal(await page.locator("#start-on-login").isChecked(), false);
  assert.equal((await fake.storage()).settings, null, "the entry lives with the system, not the page");

  const refusal = "Could not turn on the start with the computer: Permission denied (os error 13)";
  await fake.respond("set_start_on_login", { reject: refusal });
  await page.click("label[for=start-on-login]");
  await view.settled();
  assert.equal(await page.locator("#start-on-login").isChecked(), false);
  const lines = await view.logLines();
  assert.equal(lines.length, 1);
  assert.match(lines[0].className, /log-error/);
  assert.ok(lines[0].text.endsWith(refusal), lines[0].text);
  await view.close();
});

test("the server starts by itself only on the run's first load, with the option on", async () => {
  const storedSettings = { webrtcPort: "18889", outputDirectory: "/rec", startServerOnOpen: true };
  const cases = [
    { name: "first load, option on", claim: true, option: true, starts: true },
    { name: "a later load", claim: false, option: true, starts: false },
    { name: "first load, option off", claim: true, option: false, starts: false },
  ];
  for (const c of cases) {
    const view = await openPage(suite, {
      responses: { claim_start_on_open: { resolve: c.claim }, start_server: { defer: true } },
      storage: { [SETTINGS_KEY]: JSON.stringify({ ...storedSettings, startServerOnOpen: c.option }) },
    });
    const { fake } = view;
    await view.settled();
    const keys = JSON.parse((await fake.storage()).keys);
    const starts = await fake.calls("start_server");
    if (!c.starts) {
      assert.deepEqual(starts, [], c.name);
      assert.equal(await view.text("status-text"), "Offline", c.name);
      await view.close();
      continue;
    }
    assert.equal(starts.length, 1, c.name);
    assert.deepEqual(starts[0].args.settings, {
      webrtcPort: "18889", playbackPort: "9996", controlApiPort: "10097", outputDirectory: "/rec",
      retentionGigabytes: "10", recordSegmentDuration: "10m", webAuth: keys.web, extensionAuth: keys.extension,
    }, c.name);
    // As a click on the power button would: starting until the state event says it runs.
    assert.equal(await view.text("status-text"), "Starting\u2026", c.name);
    const order = await fake.commands();
    assert.ok(order.indexOf("server_status") < order.indexOf("claim_start_on_open"), order.join(", "));
    await fake.settle("start_server", { resolve: null });
    await fake.emit("mediamtx-state", true);
    assert.equal(await view.text("status-text"), "Online", c.name);
    await view.close();
  }
});
