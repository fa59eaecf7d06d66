const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const axe = require("axe-core");
const { startSuite, openPage, RUNNING_SETTINGS } = require("../lib/harness");

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

// The page's own policy allows only its files, so the checker goes in as the test's own
// script rather than as a tag of the page.
async function seriousViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === "object"))) await page.evaluate(axe.source);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(" ") + ": " + n.failureSummary) }));
  });
  return violations.filter((v) => v.impact === "serious" || v.impact === "critical");
}

async function withLines(view) {
  const lines = [
    { message: "MediaMTX process started.", kind: "notice" },
    { message: "2026/03/01 14:05:09 INF [WebRTC] listener opened on :8889", kind: "" },
    { message: "Could not start MediaMTX: Access is denied. (os error 5)", kind: "error" },
  ];
  for (const line of lines) await view.fake.emit("mediamtx-log", line);
}

// Each state the user meets, and how to get there from a freshly loaded page.
const STATES = [
  ["the Settings view", {}, async () => {}],
  ["the Settings view with a failed start in the alert", { responses: { start_server: { reject: "Bundled resource is missing: /opt/orlo/mediamtx" }, storage_status: { reject: "Could not read the recordings directory" } } },
    async ({ page, settled }) => {
      await page.click("#power-button");
      await settled();
    }],
  ["the Logs view with lines, a filter and a saved log", { responses: { save_log: { resolve: "/home/ana/orlo-media-server-log.txt" } } },
    async (view) => {
      await withLines(view);
      await view.page.click("[data-view=logs]");
      await view.page.fill("#log-filter", "mediamtx");
      await view.page.click("#save-log");
      await view.settled();
    }],
  ["the open rotation dialog", {}, async ({ page }) => {
    await page.click("#regenerate-auth");
    await page.locator("#auth-confirm-dialog").waitFor({ state: "visible" });
  }],
  ["a running server that needs a restart", { responses: { server_status: { resolve: { running: true, settings: RUNNING_SETTINGS } } } },
    async ({ page, settled }) => {
      await settled();
      await page.click(".advanced summary");
      await page.fill("#webrtc-port", "8890");
      assert.equal(await page.locator("#status-text").textContent(), "Needs restart");
    }],
  ["the Settings view at 320 pixels", { viewport: { width: 320, height: 720 } }, async () => {}],
  ["the Logs view at 320 pixels", { viewport: { width: 320, height: 720 } }, async (view) => {
    await withLines(view);
    await view.page.click("[data-view=logs]");
  }],
];

for (const [name, options, reach] of STATES) {
  test("no serious or critical accessibility violation: " + name, async () => {
    const view = await openPage(suite, options);
    await reach(view);
    assert.deepEqual(await seriousViolations(view.page), []);
    await view.close();
  });
}
