// Shared set-up of the page tests: one loopback server and one headless browser for all the test
// files of a run, a fresh browser context (and so fresh local storage) per page, and the fake
// bridge installed before the page's own script runs.
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { chromium } = require("playwright-core");
const { startServer } = require("./server");
const { installFakeBridge } = require("./fake-bridge");

const REPO = path.resolve(__dirname, "../../..");
const UI_DIR = path.join(REPO, "ui");
const ARTIFACTS = path.join(REPO, "build", "page-artifacts");
const CHROMIUM = process.env.ORLO_CHROMIUM || "/usr/bin/chromium";

const SETTINGS_KEY = "tavrin-media-server-settings";
const KEYS_KEY = "tavrin-media-server-auth-keys";

// Keeps the browser away from everything but the loopback page server.
const BROWSER_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-default-apps",
  "--disable-extensions",
];

async function launchSuite() {
  const server = await startServer(UI_DIR);
  // Playwright gives every launch a fresh, temporary profile directory.
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: BROWSER_ARGS });
  // Closed pages kept for reuse, by the options they were opened with.
  return { server, browser, pages: new Map() };
}

// Every test file asks for the suite in its set-up and closes it in its tear-down; the files of
// one run share one server and one browser, which end when the last file lets them go.
let shared = null;
let sharedUsers = 0;

async function startSuite() {
  sharedUsers += 1;
  if (shared === null) shared = launchSuite();
  const { server, browser, pages } = await shared;
  let closed = false;
  return {
    server,
    browser,
    pages,
    async close() {
      if (closed) return;
      closed = true;
      sharedUsers -= 1;
      if (sharedUsers > 0) return;
      shared = null;
      await browser.close();
      await server.close();
    },
  };
}

// Opens the page with the fake bridge. Options: storage (key -> raw text), responses
// (command -> {resolve} | {reject} | {defer: true}), server (the server the fake backend keeps:
// {running, keys}), viewport, clock (install the fake clock), styleRewrite (text -> text applied
// to the served style sheet).
// A page closed by an earlier test with the same options (and no fake clock, whose time has
// moved on) is loaded again with emptied storage instead: the same start at a fraction of the
// cost of a new browser context.
async function openPage(suite, options = {}) {
  const reuseKey = options.clock
    ? null
    : JSON.stringify([options.responses || {}, options.server || null, options.viewport || null, String(options.styleRewrite || "")]);
  if (reuseKey !== null && suite.pages.has(reuseKey)) {
    const view = suite.pages.get(reuseKey);
    suite.pages.delete(reuseKey);
    await view.renew(options.storage || {});
    return view;
  }
  const context = await suite.browser.newContext({
    viewport: options.viewport || { width: 1100, height: 900 },
    serviceWorkers: "block",
  });
  const outside = [];
  await context.route("**/*", async (route) => {
    const url = route.request().url();
    if (url.startsWith(suite.server.origin + "/")) {
      if (options.styleRewrite && url === suite.server.origin + "/style.css") {
        const response = await route.fetch();
        return route.fulfill({ response, body: options.styleRewrite(await response.text()) });
      }
      return route.continue();
    }
    outside.push(url);
    return route.abort();
  });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const errors = [];
  page.on("pageerror", (error) => errors.push(error.message));
  if (options.clock) {
    // Fake timers, standing still until the test moves them.
    // (Installed a minute early: the jump to the paused time happens before any timer exists.)
    await page.clock.install({ time: new Date("2026-03-01T14:04:09") });
    await page.clock.pauseAt(new Date("2026-03-01T14:05:09"));
  }
  await page.addInitScript(installFakeBridge, {
    storage: options.storage || null,
    responses: options.responses || {},
    server: options.server || null,
  });
  const loaded = () =>
    page.waitForFunction(() => window.__fake && window.__fake.calls.some((c) => c.command === "connection_ip"));
  await page.goto(suite.server.origin + "/index.html");
  await loaded();
  // What each load of the page left to check at the end: calls the backend would refuse and
  // content the security policy blocked.
  let earlierLoads = { refusals: [], cspViolations: [] };
  const loadFindings = () =>
    page.evaluate(() => ({ refusals: window.__fake.refusals, cspViolations: window.__fake.cspViolations }));

  const fake = {
    calls: (command) =>
      page.evaluate((name) => window.__fake.calls.filter((c) => !name || c.command === name), command || null),
    commands: () => page.evaluate(() => window.__fake.calls.map((c) => c.command)),
    clearCalls: () => page.evaluate(() => { window.__fake.calls.length = 0; }),
    respond: (command, answer) =>
      page.evaluate(([name, value]) => { window.__fake.responses[name] = value; }, [command, answer]),
    queue: (command, answers) =>
      page.evaluate(([name, values]) => { window.__fake.queues[name] = values.slice(); }, [command, answers]),
    settle: (command, outcome) =>
      page.evaluate(([name, value]) => window.__fake.settle(name, value), [command, outcome || null]),
    server: () => page.evaluate(() => window.__fake.server),
    pending: () => page.evaluate(() => window.__fake.pending.map((p) => p.command)),
    emit: (event, payload) =>
      page.evaluate(([name, value]) => window.__fake.emit(name, value), [event, payload]),
    clipboard: () => page.evaluate(() => window.__fake.clipboard.slice()),
    setVisibility: (state) => page.evaluate((value) => window.__fake.setVisibility(value), state),
    storage: () =>
      page.evaluate(([s, k]) => ({ settings: localStorage.getItem(s), keys: localStorage.getItem(k) }), [SETTINGS_KEY, KEYS_KEY]),
  };

  return {
    page,
    fake,
    // Lets answers already given reach the page: one task later, through a channel that the
    // fake clock does not hold back.
    settled: () =>
      page.evaluate(
        () =>
          new Promise((resolve) => {
            const channel = new MessageChannel();
            channel.port1.onmessage = () => resolve();
            channel.port2.postMessage(0);
          })
      ),
    text: (id) => page.locator("#" + id).textContent(),
    classes: (id) => page.evaluate((el) => Array.from(document.getElementById(el).classList), id),
    logLines: () =>
      page.evaluate(() =>
        Array.from(document.querySelectorAll("#log-output .log-line"), (line) => ({
          className: line.className,
          time: line.querySelector("b") ? line.querySelector("b").textContent : null,
          text: line.textContent,
        }))
      ),
    // Loads the page again in the same browser context, cheaper than a new one, after writing
    // the given local storage entries (key -> raw text, null removes); the fake bridge starts
    // afresh with the answers the page was opened with. The backend's run goes on (its log
    // numbering and Clear mark), as for a window opened again, unless newRun is set, as after
    // the application was started again.
    async reload(storage = {}, { newRun = false } = {}) {
      const findings = await loadFindings();
      earlierLoads.refusals.push(...findings.refusals);
      earlierLoads.cspViolations.push(...findings.cspViolations);
      await page.evaluate(([entries, fresh]) => {
        for (const [key, value] of Object.entries(entries)) {
          if (value === null) localStorage.removeItem(key);
          else localStorage.setItem(key, value);
        }
        if (fresh) sessionStorage.removeItem("__fake-backend-run");
      }, [storage, newRun]);
      await page.reload();
      await loaded();
    },
    // Empties local and session storage, writes the given entries and loads the page again,
    // as a fresh context would start (the fake bridge's own seeding is skipped).
    async renew(storage) {
      await page.evaluate((entries) => {
        localStorage.clear();
        sessionStorage.clear();
        sessionStorage.setItem("__fake-storage-seeded", "1");
        for (const [key, value] of Object.entries(entries)) localStorage.setItem(key, value);
      }, storage);
      await page.reload();
      await loaded();
    },
    // Closes the page and checks what every test must hold: no script error, no call the
    // backend would refuse, no request beyond the loopback page server, nothing that the page's
    // own Content-Security-Policy had to block.
    async close() {
      const findings = await loadFindings();
      const refusals = earlierLoads.refusals.concat(findings.refusals);
      const cspViolations = earlierLoads.cspViolations.concat(findings.cspViolations);
      const pageErrors = errors.splice(0);
      const outsideRequests = outside.splice(0);
      earlierLoads = { refusals: [], cspViolations: [] };
      if (reuseKey !== null && !suite.pages.has(reuseKey)) suite.pages.set(reuseKey, this);
      else await context.close();
      assert.deepEqual(pageErrors, [], "page script errors");
      assert.deepEqual(refusals, [], "calls the backend would refuse");
      assert.deepEqual(outsideRequests, [], "requests beyond the page server");
      assert.deepEqual(cspViolations, [], "content blocked by the page's security policy");
    },
  };
}

// The settings of a server the tests find running when the page loads.
const RUNNING_SETTINGS = {
  webrtcPort: "8889", playbackPort: "9996", controlApiPort: "10097",
  outputDirectory: "~/Videos/tavrin", retentionGigabytes: "10", recordSegmentDuration: "10m",
};

function artifactPath(name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  return path.join(ARTIFACTS, name);
}

// What the page says of the server: the status pill, its orb, the footer and the power button.
async function serverLook(view) {
  return {
    status: await view.text("status-text"),
    orb: (await view.classes("status-orb")).filter((c) => c !== "status-orb").join(" "),
    footer: await view.text("footer-state"),
    button: await view.text("power-button"),
  };
}

module.exports = { startSuite, openPage, artifactPath, serverLook, SETTINGS_KEY, KEYS_KEY, RUNNING_SETTINGS };
