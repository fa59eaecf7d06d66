const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startSuite, openPage } = require("../lib/harness");

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

const GB = 1000000000;

async function storageLook(view) {
  return {
    label: await view.text("storage-usage-label"),
    percent: await view.text("storage-usage-percent"),
    width: await view.page.evaluate(() => document.getElementById("storage-meter-fill").style.width),
    warning: (await view.classes("storage-meter-fill")).includes("is-warning"),
    recorded: (await view.text("storage-recorded-time")).replace("Total time recorded so far: ", ""),
    estimate: (await view.text("storage-time-estimate")).replace("Estimated time remaining before loss of older video: ", ""),
    amber: (await view.classes("storage-time-estimate")).includes("is-warning"),
    error: (await view.page.locator("#storage-error").isVisible()) ? await view.text("storage-error") : null,
    disk: (await view.page.locator("#storage-disk-warning").isVisible()) ? await view.text("storage-disk-warning") : null,
  };
}

// Answers of storage_status and what the meter then shows.
const STORAGE_CASES = [
  {
    answer: { usedBytes: 2.5 * GB, limitBytes: 10 * GB, recordedSeconds: 9000 },
    look: { label: "2.5 GB / 10 GB", percent: "(25%)", width: "25%", warning: false, recorded: "2h 30m", estimate: "7h 30m", amber: false, error: null, disk: null },
  },
  {
    answer: { usedBytes: 3 * GB, limitBytes: 0, recordedSeconds: 0 },
    look: { label: "3.0 GB / 0 GB", percent: "(0%)", width: "0%", warning: false, recorded: "unavailable", estimate: "unavailable until recordings are measured", amber: false, error: null, disk: null },
  },
  {
    answer: { usedBytes: 12 * GB, limitBytes: 10 * GB, recordedSeconds: 90000 },
    look: { label: "12.0 GB / 10 GB", percent: "(100%)", width: "100%", warning: true, recorded: "1d 1h", estimate: "1m", amber: false, error: null, disk: null },
  },
  {
    answer: { usedBytes: 8 * GB, limitBytes: 10 * GB, recordedSeconds: 30.5 },
    look: { label: "8.0 GB / 10 GB", percent: "(80%)", width: "80%", warning: true, recorded: "1m", estimate: "1m", amber: false, error: null, disk: null },
  },
  {
    // Less than half an hour to the limit is the recordings rolling over as chosen: not amber.
    answer: { usedBytes: 0.79999 * GB, limitBytes: GB, recordedSeconds: 3599 },
    look: { label: "0.8 GB / 1 GB", percent: "(80%)", width: "79.999%", warning: false, recorded: "59m", estimate: "14m", amber: false, error: null, disk: null },
  },
  {
    answer: { usedBytes: 1 * GB, limitBytes: 25 * GB, recordedSeconds: 3600 },
    look: { label: "1.0 GB / 25 GB", percent: "(4%)", width: "4%", warning: false, recorded: "1h 0m", estimate: "1d", amber: false, error: null, disk: null },
  },
  // With the disk's free space and reserve: the smaller room counts.
  {
    answer: { usedBytes: 2.5 * GB, limitBytes: 10 * GB, recordedSeconds: 9000, freeBytes: 1.5 * GB, reserveBytes: GB },
    look: {
      label: "2.5 GB / 10 GB", percent: "(25%)", width: "25%", warning: false, recorded: "2h 30m", estimate: "30m", amber: false, error: null,
      disk: "Only 1.5 GB free on this disk: older recordings will be removed before the 10 GB limit is reached.",
    },
  },
  {
    // The disk's room lasts less than half an hour: amber, as the tray warns then. Exactly
    // 30 minutes (above) is not less.
    answer: { usedBytes: 2.5 * GB, limitBytes: 10 * GB, recordedSeconds: 9000, freeBytes: 1.49 * GB, reserveBytes: GB },
    look: {
      label: "2.5 GB / 10 GB", percent: "(25%)", width: "25%", warning: false, recorded: "2h 30m", estimate: "29m", amber: true, error: null,
      disk: "Only 1.5 GB free on this disk: older recordings will be removed before the 10 GB limit is reached.",
    },
  },
  {
    answer: { usedBytes: 2.5 * GB, limitBytes: 10 * GB, recordedSeconds: 9000, freeBytes: 100 * GB, reserveBytes: GB },
    look: { label: "2.5 GB / 10 GB", percent: "(25%)", width: "25%", warning: false, recorded: "2h 30m", estimate: "7h 30m", amber: false, error: null, disk: null },
  },
  {
    // Both rooms the same: the limit is reached first, as far as anyone can tell.
    answer: { usedBytes: 2.5 * GB, limitBytes: 10 * GB, recordedSeconds: 9000, freeBytes: 9.5 * GB, reserveBytes: 2 * GB },
    look: { label: "2.5 GB / 10 GB", percent: "(25%)", width: "25%", warning: false, recorded: "2h 30m", estimate: "7h 30m", amber: false, error: null, disk: null },
  },
  {
    // Free space the backend could not read: as without it.
    answer: { usedBytes: 2.5 * GB, limitBytes: 10 * GB, recordedSeconds: 9000, freeBytes: null, reserveBytes: GB },
    look: { label: "2.5 GB / 10 GB", percent: "(25%)", width: "25%", warning: false, recorded: "2h 30m", estimate: "7h 30m", amber: false, error: null, disk: null },
  },
  {
    answer: { usedBytes: 2.5 * GB, limitBytes: 10 * GB, recordedSeconds: 9000, freeBytes: 0.44 * GB, reserveBytes: 1.2 * GB },
    look: {
      label: "2.5 GB / 10 GB", percent: "(25%)", width: "25%", warning: false, recorded: "2h 30m", estimate: "1m", amber: true, error: null,
      disk: "Only 0.4 GB free on this disk: older recordings will be removed before the 10 GB limit is reached.",
    },
  },
  {
    answer: { usedBytes: 0, limitBytes: 25 * GB, recordedSeconds: 0, freeBytes: 3 * GB, reserveBytes: GB },
    look: {
      label: "0.0 GB / 25 GB", percent: "(0%)", width: "0%", warning: false, recorded: "unavailable",
      estimate: "unavailable until recordings are measured", amber: false, error: null,
      disk: "Only 3.0 GB free on this disk: older recordings will be removed before the 25 GB limit is reached.",
    },
  },
];

test("storage answers render the meter, the recorded time and the estimate", async () => {
  const view = await openPage(suite, { clock: true });
  for (const { answer, look } of STORAGE_CASES) {
    await view.fake.respond("storage_status", { resolve: answer });
    await view.page.clock.runFor(10000);
    await view.settled();
    assert.deepEqual(await storageLook(view), look, JSON.stringify(answer));
  }
  await view.close();
});

test("a storage failure keeps the meter and shows the error until the next good answer", async () => {
  const view = await openPage(suite, {
    clock: true,
    responses: { storage_status: { resolve: { usedBytes: 2.5 * GB, limitBytes: 10 * GB, recordedSeconds: 9000, freeBytes: 1.5 * GB, reserveBytes: GB } } },
  });
  await view.settled();
  assert.notEqual((await storageLook(view)).disk, null);
  const cases = [
    ["Could not read directory: Permission denied (os error 13)", "Error: Could not read directory: Permission denied (os error 13)"],
    [{ code: 7 }, 'Error: {"code":7}'],
    ["<b>bold</b>", "Error: <b>bold</b>"],
  ];
  for (const [rejection, shown] of cases) {
    await view.fake.respond("storage_status", { reject: rejection });
    await view.page.clock.runFor(10000);
    await view.settled();
    assert.deepEqual(await storageLook(view), {
      label: "2.5 GB / 10 GB", percent: "(25%)", width: "25%", warning: false,
      recorded: "unavailable", estimate: "unavailable", amber: false, error: shown, disk: null,
    });
  }
  assert.equal(await view.page.locator("#storage-error b").count(), 0);
  assert.equal(await view.page.evaluate(() => getComputedStyle(document.getElementById("storage-error")).color), "rgb(247, 194, 179)");

  await view.fake.respond("storage_status", { resolve: { usedBytes: GB, limitBytes: 10 * GB, recordedSeconds: 0 } });
  await view.page.fill("#retention-gigabytes", "10");
  await view.settled();
  assert.equal((await storageLook(view)).error, null);
  await view.close();
});

async function mediaLook(view) {
  return {
    orb: (await view.classes("recording-status-orb")).filter((c) => c !== "status-dot").join(" "),
    text: await view.text("recording-status-text"),
    viewers: await view.text("live-viewer-count"),
    viewerError: (await view.classes("viewer-status-icon")).includes("is-error"),
  };
}

const MEDIA_CASES = [
  [{ resolve: { available: true, receiving: false, liveViewerCount: 1 } },
    { orb: "is-off", text: "Not receiving", viewers: "1 live viewer", viewerError: false }],
  [{ resolve: { available: true, receiving: true, liveViewerCount: 2 } },
    { orb: "is-on", text: "Receiving live video", viewers: "2 live viewers", viewerError: false }],
  [{ resolve: { available: false, receiving: false, liveViewerCount: 0 } },
    { orb: "is-error", text: "Server offline", viewers: "0 live viewers", viewerError: true }],
  [{ reject: "Could not connect to MediaMTX API: Connection refused (os error 111)" },
    { orb: "is-error", text: "Status unavailable", viewers: "Live viewers unavailable", viewerError: true }],
  [{ resolve: { available: true, receiving: true, liveViewerCount: 0 } },
    { orb: "is-on", text: "Receiving live video", viewers: "0 live viewers", viewerError: false }],
];

test("media answers and failures render the recording and viewer status", async () => {
  const view = await openPage(suite, { clock: true });
  for (const [answer, look] of MEDIA_CASES) {
    await view.fake.respond("media_status", answer);
    await view.fake.emit("mediamtx-state", false);
    await view.settled();
    assert.deepEqual(await mediaLook(view), look, JSON.stringify(answer));
  }
  // Colours: a red orb for "not receiving", a green viewer icon while available.
  await view.fake.respond("media_status", MEDIA_CASES[0][0]);
  await view.page.clock.runFor(10000);
  await view.settled();
  const colours = await view.page.evaluate(() => [
    getComputedStyle(document.getElementById("recording-status-orb")).backgroundColor,
    getComputedStyle(document.getElementById("viewer-status-icon")).backgroundColor,
  ]);
  assert.deepEqual(colours, ["rgb(239, 107, 97)", "rgb(69, 212, 131)"]);
  await view.close();
});

test("polling: every 10 s while visible, every 60 s while hidden; a visibility change only re-arms", async () => {
  const view = await openPage(suite, { clock: true });
  const { page, fake } = view;
  const ticks = async (ms) => {
    await fake.clearCalls();
    await page.clock.runFor(ms);
    await view.settled();
    return fake.commands();
  };
  assert.deepEqual(await ticks(9999), []);
  assert.deepEqual(await ticks(1), ["storage_status", "media_status"]);
  assert.deepEqual(await ticks(20000), ["storage_status", "media_status", "storage_status", "media_status"]);

  await page.clock.runFor(5000);
  await fake.clearCalls();
  await fake.setVisibility("hidden");
  assert.deepEqual(await fake.commands(), [], "hiding refreshes nothing");
  assert.deepEqual(await ticks(59999), []);
  assert.deepEqual(await ticks(1), ["storage_status", "media_status"]);

  await page.clock.runFor(30000);
  await fake.setVisibility("visible");
  assert.deepEqual(await ticks(9999), []);
  assert.deepEqual(await ticks(1), ["storage_status", "media_status"]);
  assert.deepEqual(await fake.calls("server_status").then((c) => c.length), 0, "server status is not polled");
  await view.close();
});

// Answers that do not have the backend's shape fail the refresh as a refused command does.
const ODD_STORAGE = [
  null,
  {},
  [],
  "12",
  { usedBytes: "2500000000", limitBytes: 10 * GB, recordedSeconds: 9000 },
  { usedBytes: 2.5 * GB, limitBytes: 10 * GB },
  { usedBytes: 2.5 * GB, limitBytes: null, recordedSeconds: 9000 },
  { usedBytes: -1, limitBytes: 10 * GB, recordedSeconds: 9000 },
  { usedBytes: 2.5 * GB, limitBytes: 10 * GB, recordedSeconds: 9000, freeBytes: "1500000000", reserveBytes: GB },
  { usedBytes: 2.5 * GB, limitBytes: 10 * GB, recordedSeconds: 9000, freeBytes: GB, reserveBytes: null },
];
const ODD_MEDIA = [
  null,
  {},
  { available: true, receiving: false },
  { available: true, receiving: false, liveViewerCount: "2" },
  { available: "true", receiving: false, liveViewerCount: 2 },
  { available: true, receiving: null, liveViewerCount: 2 },
  { available: true, receiving: false, liveViewerCount: 1.5 },
];

test("storage and media answers of another shape show as failed refreshes", async () => {
  const view = await openPage(suite, {
    clock: true,
    responses: { storage_status: { resolve: { usedBytes: 2.5 * GB, limitBytes: 10 * GB, recordedSeconds: 9000 } } },
  });
  await view.page.clock.runFor(10000);
  await view.settled();
  for (const answer of ODD_STORAGE) {
    await view.fake.respond("storage_status", { resolve: answer });
    await view.page.clock.runFor(10000);
    await view.settled();
    assert.deepEqual(await storageLook(view), {
      label: "2.5 GB / 10 GB", percent: "(25%)", width: "25%", warning: false,
      recorded: "unavailable", estimate: "unavailable", amber: false, error: "Error: Unexpected storage status answer: " + JSON.stringify(answer), disk: null,
    }, JSON.stringify(answer));
  }
  for (const answer of ODD_MEDIA) {
    await view.fake.respond("media_status", { resolve: { available: true, receiving: true, liveViewerCount: 3 } });
    await view.page.clock.runFor(10000);
    await view.settled();
    assert.equal(await view.text("live-viewer-count"), "3 live viewers");
    await view.fake.respond("media_status", { resolve: answer });
    await view.page.clock.runFor(10000);
    await view.settled();
    assert.deepEqual(await mediaLook(view), {
      orb: "is-error", text: "Status unavailable", viewers: "Live viewers unavailable", viewerError: true,
    }, JSON.stringify(answer));
  }
  await view.close();
});

test("a failed media refresh right after a start is tried again each second for five seconds", async () => {
  const view = await openPage(suite, { clock: true, responses: { media_status: { reject: "Could not connect to MediaMTX API: Connection refused (os error 111)" } } });
  const { page, fake } = view;
  const mediaCalls = async () => (await fake.calls("media_status")).length;
  const run = async (ms) => {
    await page.clock.runFor(ms);
    await view.settled();
  };
  // The poll ticks every 10 s from load; each case below keeps clear of the ticks.
  await page.clock.runFor(3000);
  await fake.clearCalls();

  // The control API listens on the third try.
  await fake.queue("media_status", [{ reject: "refused" }, { reject: "refused" }, { resolve: { available: true, receiving: false, liveViewerCount: 0 } }]);
  await fake.emit("mediamtx-state", true);
  await view.settled();
  assert.equal(await mediaCalls(), 1);
  assert.equal(await view.text("recording-status-text"), "Status unavailable");
  await run(999);
  assert.equal(await mediaCalls(), 1);
  await run(1);
  assert.equal(await mediaCalls(), 2);
  await run(1000);
  assert.equal(await mediaCalls(), 3);
  assert.equal(await view.text("recording-status-text"), "Not receiving");
  await run(3000);
  assert.equal(await mediaCalls(), 3, "no more tries after a success");

  // It never answers: five more tries, then it is left to the poll.
  await run(3000);
  await fake.emit("mediamtx-state", false);
  await view.settled();
  await fake.clearCalls();
  await fake.emit("mediamtx-state", true);
  await view.settled();
  await run(5000);
  assert.equal(await mediaCalls(), 6);
  await run(3000);
  assert.equal(await mediaCalls(), 6);

  // A stop ends the tries.
  await run(2000);
  await fake.clearCalls();
  await fake.emit("mediamtx-state", true);
  await view.settled();
  await fake.emit("mediamtx-state", false);
  await view.settled();
  await run(4000);
  // (The state events also ask what runs, and whether a restart follows: not media status.)
  assert.deepEqual((await fake.commands()).filter((c) => c !== "server_status"), ["media_status", "media_status"]);
  await view.close();
});
