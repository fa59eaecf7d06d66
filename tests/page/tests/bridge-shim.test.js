// The window program's real bridge shim, on a stand-in for the web channel that the test drives
// by hand: when the channel is ready, what the backend sends, and what the shim sends back.
const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { startSuite } = require("../lib/harness");

const SHIM = fs.readFileSync(path.resolve(__dirname, "../../../src/window/bridge_shim.js"), "utf8");

// Stands in for qwebchannel.js and the transport. window.channelStub records what the shim does
// and lets the test open the channel (ready) and send a batch (deliver).
const CHANNEL_STUB = `
window.channelStub = { log: [], ready: null, deliver: null };
window.qt = { webChannelTransport: {} };
window.QWebChannel = function (transport, onReady) {
  const stub = window.channelStub;
  const backend = {
    messagesArrived: { connect(handler) { stub.deliver = handler; } },
    pageConnected() { stub.log.push(["connected"]); },
    acknowledge() { stub.log.push(["ack"]); },
    invoke(id, command, args) { stub.log.push(["invoke", id, command, args]); },
  };
  stub.ready = () => onReady({ objects: { orloBackend: backend } });
};
`;

let suite;
let context;
before(async () => {
  suite = await startSuite();
  context = await suite.browser.newContext();
});
after(async () => {
  await context.close();
  await suite.close();
});

async function openShim({ body = "<!doctype html><title>shim</title>", prepare = async () => {}, waitUntil = "domcontentloaded" } = {}) {
  const page = await context.newPage();
  const url = `${suite.server.origin}/shim-test.html`;
  // Served here, so the page needs nothing from the server's folder.
  await page.route(url, (route) => route.fulfill({ contentType: "text/html", body }));
  await prepare(page);
  await page.addInitScript(CHANNEL_STUB);
  await page.addInitScript(SHIM);
  const errors = [];
  page.on("console", (message) => {
    if (message.type() === "error") errors.push(message.text());
  });
  await page.goto(url, { waitUntil });
  return { page, url, errors, log: () => page.evaluate(() => window.channelStub.log) };
}

// Starts a call in the page and keeps its outcome in window.outcomes[name] once it settles.
async function call(page, name, command, args) {
  await page.evaluate(([n, c, a]) => {
    window.outcomes = window.outcomes || {};
    window.orloBridge.invoke(c, a).then(
      (value) => { window.outcomes[n] = { ok: value }; },
      (error) => { window.outcomes[n] = { error }; },
    );
  }, [name, command, args]);
}

const deliver = (page, batch) =>
  page.evaluate((text) => { window.channelStub.deliver(text); }, typeof batch === "string" ? batch : JSON.stringify(batch));

const outcomes = (page) => page.evaluate(() => ({ ...(window.outcomes || {}) }));

test("calls made before the channel is ready are sent once it is, in order, after the page says it is there", async () => {
  const { page, log } = await openShim();
  await call(page, "first", "get_status");
  await call(page, "second", "save", { name: "a\"b", list: [1, 2] });
  assert.deepEqual(await log(), []);

  await page.evaluate(() => window.channelStub.ready());
  const sent = await log();
  assert.deepEqual(sent.map((entry) => entry[0]), ["connected", "invoke", "invoke"]);
  const [, first, second] = sent;
  assert.deepEqual([first[2], first[3]], ["get_status", "null"]);
  assert.deepEqual([second[2], JSON.parse(second[3])], ["save", { name: "a\"b", list: [1, 2] }]);
  assert.equal(second[1], first[1] + 1);

  // A call after the channel is up goes straight out; answers settle each call by its own id.
  await call(page, "third", "stop");
  const third = (await log()).at(-1);
  assert.deepEqual([third[0], third[2]], ["invoke", "stop"]);
  await deliver(page, [
    { answer: second[1], ok: false, value: "no room" },
    { answer: third[1], ok: true, value: null },
    { answer: first[1], ok: true, value: { running: true } },
  ]);
  assert.deepEqual(await outcomes(page), { first: { ok: { running: true } }, second: { error: "no room" }, third: { ok: null } });
  assert.deepEqual((await log()).at(-1), ["ack"]);
  await page.close();
});

test("a listener that throws neither stops the others nor the batch, and the batch is still acknowledged", async () => {
  const { page, log, errors } = await openShim();
  await page.evaluate(() => window.channelStub.ready());
  await call(page, "status", "get_status");
  const id = (await log()).at(-1)[1];
  await page.evaluate(() => {
    window.heard = [];
    window.orloBridge.listen("line", () => { throw new Error("listener broke"); });
    window.orloBridge.listen("line", (payload) => window.heard.push(payload));
  });
  await deliver(page, [
    { event: "line", payload: "one" },
    { event: "line", payload: "two" },
    { answer: id, ok: true, value: 7 },
  ]);
  assert.deepEqual(await page.evaluate(() => window.heard), ["one", "two"]);
  assert.deepEqual(await outcomes(page), { status: { ok: 7 } });
  assert.equal((await log()).filter((entry) => entry[0] === "ack").length, 1);
  assert.ok(errors.some((text) => text.includes("listener broke")), errors.join("\n"));
  await page.close();
});

test("a malformed batch is acknowledged without throwing, and the batches after it are delivered", async () => {
  const { page, log } = await openShim();
  await page.evaluate(() => window.channelStub.ready());
  await page.evaluate(() => {
    window.heard = [];
    window.orloBridge.listen("line", (payload) => window.heard.push(payload));
  });
  const malformed = [
    ["not JSON", "[{\"event\":"],
    ["not a list", "{\"event\":\"line\",\"payload\":\"x\"}"],
    ["null", "null"],
    ["a number", "42"],
  ];
  for (const [name, text] of malformed) {
    const thrown = await page.evaluate((batch) => {
      try {
        window.channelStub.deliver(batch);
        return null;
      } catch (error) {
        return String(error);
      }
    }, text);
    assert.equal(thrown, null, name);
  }
  assert.equal((await log()).filter((entry) => entry[0] === "ack").length, malformed.length);
  assert.deepEqual(await page.evaluate(() => window.heard), []);

  // Entries that are not messages are passed over; the ones around them still count.
  await deliver(page, [{ event: "line", payload: "before" }, null, 5, "text", { event: "line", payload: "after" }]);
  assert.deepEqual(await page.evaluate(() => window.heard), ["before", "after"]);
  assert.equal((await log()).filter((entry) => entry[0] === "ack").length, malformed.length + 1);
  await page.close();
});

test("answers meant for the page before a reload settle nothing in the reloaded page", async () => {
  const { page, log } = await openShim();
  await page.evaluate(() => window.channelStub.ready());
  await call(page, "old1", "get_status");
  await call(page, "old2", "get_status");
  const oldIds = (await log()).filter((entry) => entry[0] === "invoke").map((entry) => entry[1]);

  await page.reload();
  await page.evaluate(() => window.channelStub.ready());
  await call(page, "fresh", "get_status");
  const freshId = (await log()).filter((entry) => entry[0] === "invoke")[0][1];
  await deliver(page, oldIds.map((id) => ({ answer: id, ok: true, value: "meant for the old page" })));
  assert.deepEqual(await outcomes(page), {});

  await deliver(page, [{ answer: freshId, ok: true, value: "mine" }]);
  assert.deepEqual(await outcomes(page), { fresh: { ok: "mine" } });
  await page.close();
});

test("a channel up before the page's deferred scripts have run waits for them before the page says it is there", async () => {
  // The page's script is deferred and held back: the document reads "interactive" while it
  // has not run, and the channel comes up in that time, as it does when a page loads again.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  const { page, log } = await openShim({
    body: '<!doctype html><title>shim</title><script src="late.js" defer></script>',
    prepare: (p) =>
      p.route(`${suite.server.origin}/late.js`, async (route) => {
        await held;
        await route.fulfill({
          contentType: "text/javascript",
          body: `window.heard = []; window.listenedAfter = window.channelStub.log.length;
                 window.orloBridge.listen("line", (payload) => window.heard.push(payload));
                 window.orloBridge.invoke("get_status");`,
        });
      }),
    waitUntil: "commit",
  });
  await page.waitForFunction(() => document.readyState === "interactive");
  await page.evaluate(() => window.channelStub.ready());
  assert.deepEqual(await log(), [], "nothing is said while the page's scripts have not run");

  release();
  await page.waitForFunction(() => window.channelStub.log.length >= 2);
  assert.equal(await page.evaluate(() => window.listenedAfter), 0, "the page listened before it was connected");
  assert.deepEqual((await log()).map((entry) => entry[0]), ["connected", "invoke"]);
  await deliver(page, [{ event: "line", payload: "kept line" }]);
  assert.deepEqual(await page.evaluate(() => window.heard), ["kept line"]);
  await page.close();
});
