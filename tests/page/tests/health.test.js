const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startSuite, openPage } = require("../lib/harness");

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

// A stream that arrives, as the backend describes it; `changes` replace members.
function live(changes = {}) {
  return {
    available: true, receiving: true, liveViewerCount: 2,
    bitrate: 2000000,
    video: { codec: "H264", width: 1920, height: 1080 },
    audio: { codec: "Opus" },
    onlineSeconds: 125,
    framesInError: 0,
    ...changes,
  };
}

async function healthLook(view) {
  return view.page.evaluate(() => {
    const shown = (id) => document.getElementById(id).getClientRects().length > 0;
    const points = document.getElementById("bitrate-graph-line").getAttribute("points").trim();
    return {
      line: shown("stream-health") ? document.getElementById("stream-health").textContent : null,
      graph: shown("bitrate-graph") ? (points === "" ? [] : points.split(" ").map((p) => p.split(",").map(Number))) : null,
      unstable: shown("stream-unstable"),
    };
  });
}

// One poll tick answered with `answer`.
async function tick(view, answer) {
  await view.fake.respond("media_status", { resolve: answer });
  await view.page.clock.runFor(10000);
  await view.settled();
  return healthLook(view);
}

test("the stream's line: picture, codecs, bitrate and time live, whatever the answer knows", async () => {
  const view = await openPage(suite, { clock: true });
  const cases = [
    [live(), "1920\u00d71080 \u00b7 H264 \u00b7 Opus \u00b7 2.0 Mbit/s \u00b7 live for 2m 05s"],
    [live({ bitrate: 849500, video: { codec: "VP8", width: null, height: null }, audio: null, onlineSeconds: 42 }),
      "VP8 \u00b7 850 kbit/s \u00b7 live for 42s"],
    [live({ bitrate: 999500, video: null, onlineSeconds: 3725 }), "Opus \u00b7 1.0 Mbit/s \u00b7 live for 1h 2m"],
    [live({ bitrate: 12349999, onlineSeconds: 90000 }),
      "1920\u00d71080 \u00b7 H264 \u00b7 Opus \u00b7 12.3 Mbit/s \u00b7 live for 1d 1h"],
    [live({ bitrate: null, video: { codec: "H265", width: 3840, height: null }, onlineSeconds: null }),
      "H265 \u00b7 Opus"],
    // A backend that answers only whether video arrives and who watches.
    [{ available: true, receiving: true, liveViewerCount: 1 }, "Receiving, no details yet"],
    // Members of an unexpected kind are left out rather than shown.
    [live({ bitrate: -5, video: { codec: 7, width: 1, height: 1 }, audio: "Opus", onlineSeconds: 1.5 }),
      "Receiving, no details yet"],
  ];
  for (const [answer, line] of cases) {
    assert.equal((await tick(view, answer)).line, line, JSON.stringify(answer));
  }
  await view.close();
});

test("the graph keeps five minutes of bitrate, newest at the right edge, scaled to its peak", async () => {
  const view = await openPage(suite, { clock: true });
  let look = await tick(view, live({ bitrate: 3000000 }));
  assert.deepEqual(look.graph, [[300, 12]]);
  assert.equal(await view.text("bitrate-graph-peak"), "peak 3.0 Mbit/s");

  look = await tick(view, live({ bitrate: 1500000 }));
  assert.deepEqual(look.graph, [[290, 12], [300, 36]]);

  for (let i = 0; i < 30; i += 1) look = await tick(view, live({ bitrate: 1500000 }));
  // 31 readings in the last 300 s: the 3 Mbit/s one has gone, and the scale with it.
  assert.equal(look.graph.length, 31);
  assert.deepEqual(look.graph[0], [0, 12]);
  assert.deepEqual(look.graph[30], [300, 12]);
  assert.equal(await view.text("bitrate-graph-peak"), "peak 1.5 Mbit/s");

  // The graph and the line are hidden while nothing arrives, and a new stream starts afresh.
  look = await tick(view, { ...live(), receiving: false, bitrate: null, video: null, audio: null, onlineSeconds: null, framesInError: null });
  assert.deepEqual(look, { line: null, graph: null, unstable: false });
  look = await tick(view, live());
  assert.deepEqual(look.graph, [[300, 12]]);
  await view.close();
});

test("the line and the graph are hidden without a stream, a server or an answer", async () => {
  const view = await openPage(suite, { clock: true });
  assert.deepEqual(await healthLook(view), { line: null, graph: null, unstable: false }, "at load, offline");
  const hidden = [
    { resolve: { available: true, receiving: false, liveViewerCount: 3, bitrate: null, video: null, audio: null, onlineSeconds: null, framesInError: null } },
    { resolve: { available: false, receiving: false, liveViewerCount: 0, bitrate: null, video: null, audio: null, onlineSeconds: null, framesInError: null } },
    { reject: "Could not connect to MediaMTX API: Connection refused (os error 111)" },
  ];
  for (const answer of hidden) {
    await view.fake.respond("media_status", { resolve: live() });
    await view.page.clock.runFor(10000);
    await view.settled();
    assert.notEqual((await healthLook(view)).line, null);
    await view.fake.respond("media_status", answer);
    await view.page.clock.runFor(10000);
    await view.settled();
    assert.deepEqual(await healthLook(view), { line: null, graph: null, unstable: false }, JSON.stringify(answer));
  }
  await view.close();
});

test("the amber Unstable mark: no bitrate for 5 s while receiving, or frames in error growing", async () => {
  const view = await openPage(suite, { clock: true });
  const marks = [];
  const steps = [
    live({ bitrate: 0 }), // the first reading of nothing: too soon to tell
    live({ bitrate: 0 }), // still nothing 10 s later
    live({ bitrate: 1800000 }),
    live({ framesInError: 4 }), // frames lost since the last answer
    live({ framesInError: 4 }),
    live({ framesInError: 0 }), // a new session counts from nothing again
    live({ bitrate: null }), // no figure says nothing about a stall
  ];
  for (const answer of steps) marks.push((await tick(view, answer)).unstable);
  assert.deepEqual(marks, [false, true, false, true, false, false, false]);

  await tick(view, live({ bitrate: 0 }));
  await tick(view, live({ bitrate: 0 }));
  const style = await view.page.evaluate(() => {
    const mark = getComputedStyle(document.getElementById("stream-unstable"));
    return [document.getElementById("stream-unstable").textContent, mark.color, mark.borderTopColor];
  });
  assert.deepEqual(style, ["Unstable", "rgb(226, 166, 118)", "rgb(226, 166, 118)"]);
  await view.close();
});
