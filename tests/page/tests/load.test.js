const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startSuite, openPage, artifactPath, SETTINGS_KEY, KEYS_KEY, RUNNING_SETTINGS } = require("../lib/harness");

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

const KEY_PATTERN = /^Basic ([A-Za-z0-9+/]+={0,2})$/;

function decodeKey(key) {
  const match = KEY_PATTERN.exec(key);
  assert.ok(match, "key has the Basic form: " + key);
  return Buffer.from(match[1], "base64").toString("utf8");
}

test("the markup alone shows the stopped Settings view", async () => {
  const context = await suite.browser.newContext({ javaScriptEnabled: false });
  const page = await context.newPage();
  await page.goto(suite.server.origin + "/index.html");
  assert.equal(await page.title(), "Tavrin Media Server");
  assert.equal(await page.locator("#settings-view").isVisible(), true);
  assert.equal(await page.locator("#logs-view").isVisible(), false);
  assert.equal(await page.locator("#status-text").textContent(), "Offline");
  assert.deepEqual(await page.evaluate(() => Array.from(document.getElementById("status-orb").classList)), ["status-orb", "is-off"]);
  assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById("status-orb")).backgroundColor), "rgb(239, 107, 97)");
  assert.equal(await page.locator("#power-button").textContent(), "Start server");
  assert.equal(await page.locator("#power-button").getAttribute("aria-pressed"), "false");
  assert.equal(await page.locator("#storage-error").isVisible(), false);
  assert.equal(await page.locator("[data-view=settings]").getAttribute("aria-selected"), "true");
  assert.equal(await page.locator("[data-view=logs]").getAttribute("aria-selected"), "false");
  assert.deepEqual(
    await page.locator("#record-segment-duration option").evaluateAll((options) => options.map((o) => [o.value, o.textContent])),
    [["5m", "5 minutes"], ["10m", "10 minutes"], ["20m", "20 minutes"], ["30m", "30 minutes"], ["1h", "1 hour"]]
  );
  await context.close();
});

test("first run makes and stores two keys, shows defaults and reports the switch off", async () => {
  const view = await openPage(suite);
  const { page, fake } = view;

  const stored = JSON.parse((await fake.storage()).keys);
  assert.deepEqual(Object.keys(stored), ["web", "extension"]);
  const web = decodeKey(stored.web);
  const extension = decodeKey(stored.extension);
  assert.match(web, /^tavrin-web-read:[0-9a-f]{48}$/);
  assert.match(extension, /^tavrin-extension-publish:[0-9a-f]{48}$/);
  assert.notEqual(web.split(":")[1], extension.split(":")[1]);

  // Masked: scheme, eight bullets, last four characters of the token.
  for (const [id, key] of [["web-auth-key", stored.web], ["extension-auth-key", stored.extension]]) {
    const display = page.locator("#" + id);
    assert.equal(await display.textContent(), "Basic " + "\u2022".repeat(8) + key.slice(-4));
    assert.equal(await display.getAttribute("data-secret"), key);
    assert.equal(await display.getAttribute("data-revealed"), "false");
  }

  const values = await page.evaluate(() =>
    ["webrtc-port", "playback-port", "control-api-port", "output-directory", "retention-gigabytes", "record-segment-duration"]
      .map((id) => document.getElementById(id).value));
  assert.deepEqual(values, ["8889", "9996", "10097", "~/Videos/tavrin", "10", "10m"]);
  assert.equal(await page.locator("#minimize-to-tray").isChecked(), false);
  assert.equal(await view.text("live-address"), "http://127.0.0.1:8889/orloms");
  assert.equal(await view.text("recorded-address"), "http://127.0.0.1:9996/orloms");
  assert.equal((await fake.storage()).settings, null, "settings are stored only on an edit");

  // Load sequence: the commands in their order; nothing waits on an earlier answer.
  assert.deepEqual(await fake.commands(), [
    "set_minimize_to_tray", "set_auto_restart", "set_stream_alerts", "start_on_login", "storage_status", "media_status",
    "server_status", "claim_start_on_open", "log_cleared_through", "connection_ip",
  ]);
  const calls = await fake.calls();
  assert.equal(calls[0].json, '{"enabled":false}');
  assert.equal(calls[1].json, '{"enabled":true}', "restarts are on unless turned off");
  assert.equal(calls[2].json, '{"enabled":true}', "the word when the stream stops is on unless turned off");
  assert.equal(calls[3].args, undefined);
  assert.equal(calls[4].json, '{"settings":{"outputDirectory":"~/Videos/tavrin","retentionGigabytes":"10"}}');
  assert.equal(calls[5].json, JSON.stringify({ authorization: stored.web }));
  for (const call of calls.slice(6)) assert.equal(call.args, undefined, call.command);
  assert.equal(await page.locator("#recording-guide-link").getAttribute("href"), "https://tavrin.example/guides/recording");
  assert.equal(await page.locator("#site-settings-link").getAttribute("href"), "https://tavrin.example/app/settings");
  await page.screenshot({ path: artifactPath("settings-at-load.png"), fullPage: true });
  await view.close();
});

test("answers of the load sequence render as they arrive", async () => {
  const view = await openPage(suite, {
    responses: {
      connection_ip: { resolve: "192.168.1.20" },
      server_status: {
        resolve: {
          running: true,
          settings: RUNNING_SETTINGS,
        },
      },
    },
  });
  await view.settled();
  assert.equal(await view.text("live-address"), "http://192.168.1.20:8889/orloms");
  assert.equal(await view.text("site-live-address"), "http://192.168.1.20:8889/orloms");
  assert.equal(await view.text("recorded-address"), "http://192.168.1.20:9996/orloms");
  assert.equal(await view.text("status-text"), "Online");
  assert.equal(await view.text("power-button"), "Stop server");
  await view.close();
});

test("stored settings fill the form; legacy and unknown keys survive the next edit", async () => {
  const view = await openPage(suite, {
    storage: {
      [SETTINGS_KEY]: JSON.stringify({ hlsPort: 8888, outputDirectory: "D:/rec", minimizeToTray: true, theme: "x" }),
    },
  });
  const { page, fake } = view;
  assert.equal(await page.inputValue("#playback-port"), "8888");
  assert.equal(await page.inputValue("#output-directory"), "D:/rec");
  assert.equal(await page.locator("#minimize-to-tray").isChecked(), true);
  assert.equal((await fake.calls("set_minimize_to_tray"))[0].json, '{"enabled":true}');

  await page.fill("#retention-gigabytes", "12");
  assert.deepEqual(JSON.parse((await fake.storage()).settings), {
    hlsPort: 8888, outputDirectory: "D:/rec", minimizeToTray: true, theme: "x",
    webrtcPort: "8889", playbackPort: "8888", controlApiPort: "10097",
    retentionGigabytes: "12", recordSegmentDuration: "10m",
  });
  await view.close();
});

test("a switch value other than the boolean true leaves the switch off", async () => {
  const view = await openPage(suite, { storage: { [SETTINGS_KEY]: '{"minimizeToTray":"true"}' } });
  assert.equal(await view.page.locator("#minimize-to-tray").isChecked(), false);
  await view.close();
});

test("stored settings that are not JSON count as absent and are replaced on the next edit", async () => {
  const view = await openPage(suite, { storage: { [SETTINGS_KEY]: "{not json" } });
  const { page, fake } = view;
  await page.click(".advanced summary");
  assert.equal(await page.inputValue("#webrtc-port"), "8889");
  assert.equal(await page.inputValue("#output-directory"), "~/Videos/tavrin");
  await page.fill("#webrtc-port", "8890");
  assert.deepEqual(JSON.parse((await fake.storage()).settings), {
    webrtcPort: "8890", playbackPort: "9996", controlApiPort: "10097",
    outputDirectory: "~/Videos/tavrin", retentionGigabytes: "10", recordSegmentDuration: "10m",
    minimizeToTray: false,
  });
  await view.close();
});

const WEB = "Basic " + Buffer.from("tavrin-web-read:" + "a".repeat(48)).toString("base64");
const EXT = "Basic " + Buffer.from("tavrin-extension-publish:" + "b".repeat(48)).toString("base64");

// Stored keys value -> which keys survive, and which notices the log gets.
const STORED_KEYS = [
  { name: "both usable", raw: JSON.stringify({ web: WEB, extension: EXT }), keeps: ["web", "extension"], notices: [] },
  { name: "not JSON", raw: "Basic abc", keeps: [], notices: [] },
  { name: "web missing", raw: JSON.stringify({ extension: EXT }), keeps: ["extension"], notices: [/web authorization key/] },
  { name: "extension not a string", raw: JSON.stringify({ web: WEB, extension: 5 }), keeps: ["web"], notices: [/extension authorization key/] },
  { name: "extension empty", raw: JSON.stringify({ web: WEB, extension: "" }), keeps: ["web"], notices: [/extension authorization key/] },
  { name: "JSON null", raw: "null", keeps: [], notices: [/extension authorization key/, /web authorization key/] },
];

// One page serves the cases, loaded again with each stored value; the last case closes it.
let keysView = null;
for (const c of STORED_KEYS) {
  test(`stored keys: ${c.name}`, async () => {
    if (keysView === null) keysView = await openPage(suite);
    const view = keysView;
    await view.reload({ [KEYS_KEY]: c.raw });
    const stored = JSON.parse((await view.fake.storage()).keys);
    const original = { web: WEB, extension: EXT };
    for (const name of ["web", "extension"]) {
      if (c.keeps.includes(name)) assert.equal(stored[name], original[name], name + " kept");
      else assert.match(decodeKey(stored[name]), name === "web" ? /^tavrin-web-read:[0-9a-f]{48}$/ : /^tavrin-extension-publish:[0-9a-f]{48}$/);
    }
    assert.equal(await view.page.locator("#web-auth-key").getAttribute("data-secret"), stored.web);
    assert.equal(await view.page.locator("#extension-auth-key").getAttribute("data-secret"), stored.extension);
    const lines = await view.logLines();
    assert.equal(lines.length, c.notices.length);
    c.notices.forEach((pattern, i) => {
      assert.match(lines[i].text, pattern);
      assert.equal(lines[i].className, "log-line log-notice");
    });
    if (c === STORED_KEYS[STORED_KEYS.length - 1]) {
      keysView = null;
      await view.close();
    }
  });
}

test("without a backend bridge the page still loads and shows the failures", async () => {
  const context = await suite.browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  await page.goto(suite.server.origin + "/index.html");
  await page.locator("#storage-error").waitFor({ state: "visible" });
  assert.equal(await page.locator("#storage-error").textContent(), "Error: Backend bridge is unavailable");
  assert.equal(await page.locator("#recording-status-text").textContent(), "Status unavailable");
  assert.match(await page.locator("#web-auth-key").textContent(), /^Basic \u2022{8}/);
  assert.deepEqual(errors, []);
  await context.close();
});
