const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startSuite, openPage, artifactPath } = require("../lib/harness");

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

const LOG_LIMIT = 20000;
const countFormat = new Intl.NumberFormat("en-US");
const logHtml = (page) => page.evaluate(() => document.getElementById("log-output").innerHTML);
// Sends count lines numbered from `from` as the backend would, in one go.
const emitLines = (page, from, count) =>
  page.evaluate(([start, n]) => {
    for (let i = start; i < start + n; i++) {
      window.__fake.emit("mediamtx-log", {
        message: "2026/03/01 14:05:09 INF [WebRTC] [session " + i + "] created by 127.0.0.1:54321",
        kind: i % 10 === 0 ? "error" : "notice",
      });
    }
  }, [from, count]);
// The drawn lines that the output shows at least in part.
const linesInView = (page) =>
  page.evaluate(() => {
    const output = document.getElementById("log-output");
    const box = output.getBoundingClientRect();
    return Array.from(output.querySelectorAll(".log-line"))
      .filter((line) => {
        const r = line.getBoundingClientRect();
        return r.bottom > box.top + 1 && r.top < box.bottom - 1;
      })
      .map((line) => line.textContent);
  });
// Scrolls the output and waits until the page has handled the scroll (its own listener comes
// first) and so drawn what is then in view.
const scrollOutput = (page, top) =>
  page.evaluate(
    (y) =>
      new Promise((resolve) => {
        const output = document.getElementById("log-output");
        const before = output.scrollTop;
        output.addEventListener("scroll", () => resolve(), { once: true });
        output.scrollTop = y;
        if (output.scrollTop === before) resolve();
      }),
    top
  );
const scrolledToEnd = (page) =>
  page.evaluate(() => {
    const output = document.getElementById("log-output");
    return output.scrollHeight > output.clientHeight && Math.abs(output.scrollTop + output.clientHeight - output.scrollHeight) <= 1;
  });

test("log lines show outside text as text and run nothing", async () => {
  const view = await openPage(suite, { clock: true });
  const { page, fake } = view;
  const hostile = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>';
  await fake.emit("mediamtx-log", { message: hostile, kind: "error" });
  await page.click("[data-view=logs]");
  await fake.emit("mediamtx-log", { message: hostile, kind: "notice" });
  await view.settled();
  const lines = await view.logLines();
  assert.deepEqual(lines.map((l) => l.text), ["14:05:09 " + hostile, "14:05:09 " + hostile]);
  assert.equal(await page.locator("#log-output img, #log-output script").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await view.close();
});

// Kind of a log event -> classes of its line.
const KINDS = [
  ["notice", "log-line log-notice", "rgb(191, 229, 210)"],
  ["error", "log-line log-error", "rgb(247, 194, 179)"],
  ["", "log-line", "rgb(145, 162, 154)"],
  ["debug", "log-line log-debug", "rgb(145, 162, 154)"],
];

test("each line has its time stamp, message and kind class, oldest first", async () => {
  const view = await openPage(suite, { clock: true });
  const { page, fake } = view;
  await page.click("[data-view=logs]");
  for (const [kind] of KINDS) await fake.emit("mediamtx-log", { message: "line " + kind, kind });
  const shown = await page.evaluate(() =>
    Array.from(document.querySelectorAll("#log-output .log-line"), (line) => ({
      className: line.className,
      stamp: line.firstChild.nodeName + " " + line.firstChild.textContent,
      rest: line.textContent.slice(line.firstChild.textContent.length),
      colour: getComputedStyle(line).color,
      stampColour: getComputedStyle(line.firstChild).color,
      stampWeight: getComputedStyle(line.firstChild).fontWeight,
    }))
  );
  assert.deepEqual(shown, KINDS.map(([kind, className, colour]) => ({
    className, stamp: "B 14:05:09", rest: " line " + kind, colour, stampColour: "rgb(110, 130, 121)", stampWeight: "400",
  })));
  await view.close();
});

test("appended lines read exactly as a full rendering, hidden or shown, and Clear empties the log", async () => {
  const view = await openPage(suite, { clock: true });
  const { page, fake } = view;
  const emitMany = (from, count) =>
    page.evaluate(([start, n]) => {
      for (let i = start; i < start + n; i++) {
        window.__fake.emit("mediamtx-log", { message: "line " + i + " " + "x".repeat(i % 90), kind: i % 3 === 0 ? "error" : "notice" });
      }
    }, [from, count]);

  // Enough lines to fill more than one of the output's blocks, some while hidden.
  await emitMany(0, 300); // while the Logs view is hidden
  await page.click("[data-view=logs]");
  assert.equal(await scrolledToEnd(page), true);
  await emitMany(300, 300); // while it is shown
  await page.clock.runFor(50); // the scroll follows on the next frame
  assert.equal(await scrolledToEnd(page), true);
  const incremental = await logHtml(page);

  await page.click("[data-view=settings]");
  await page.click("[data-view=logs]"); // renders the whole log anew
  assert.equal(await logHtml(page), incremental);
  assert.equal(await scrolledToEnd(page), true);
  const lines = await view.logLines();
  assert.equal(await view.text("log-count"), "600 lines");
  assert.ok(lines.length < 150, "only the lines in view and a margin are drawn: " + lines.length);
  assert.equal(lines[lines.length - 1].text, "14:05:09 line 599 " + "x".repeat(599 % 90));

  await page.screenshot({ path: artifactPath("logs-view.png") });

  await page.click("#clear-logs");
  assert.deepEqual(await view.logLines(), []);
  await fake.emit("mediamtx-log", { message: "after clear", kind: "notice" });
  assert.deepEqual((await view.logLines()).map((l) => l.text), ["14:05:09 after clear"]);
  await view.close();
});

test("narrow windows stack the layout into one column", async () => {
  const view = await openPage(suite, { viewport: { width: 390, height: 844 } });
  const { page } = view;
  await page.click(".advanced summary");
  const layout = await page.evaluate(() => {
    const box = (selector) => document.querySelector(selector).getBoundingClientRect();
    const columns = (selector) => getComputedStyle(document.querySelector(selector)).gridTemplateColumns.split(" ").length;
    return {
      tabsBelowBrand: box(".tabs").top >= box(".brand").bottom - 1,
      tabsAtLeft: box(".tabs").left < 40,
      captionShown: getComputedStyle(document.querySelector(".server-caption")).display !== "none",
      grids: [".settings-grid", ".storage-control", ".advanced-grid", ".detail-row"].map(columns),
      dangerStacked: box("#regenerate-auth").top >= box(".danger-text").bottom - 1,
      noSideScroll: document.documentElement.scrollWidth <= window.innerWidth,
    };
  });
  assert.deepEqual(layout, { tabsBelowBrand: true, tabsAtLeft: true, captionShown: false, grids: [1, 1, 1, 1], dangerStacked: true, noSideScroll: true });
  await page.screenshot({ path: artifactPath("narrow-layout.png"), fullPage: true });
  await view.close();
});

// Payloads of another shape than {message: text, kind: text}: shown as their JSON text.
const ODD_LINES = [
  [null, "log-line", "null"],
  ["plain text", "log-line", '"plain text"'],
  [42, "log-line", "42"],
  [true, "log-line", "true"],
  [["a", "b"], "log-line", '["a","b"]'],
  [{}, "log-line", "{}"],
  [{ kind: "error" }, "log-line log-error", '{"kind":"error"}'],
  [{ message: 7, kind: "notice" }, "log-line log-notice", '{"message":7,"kind":"notice"}'],
];

test("log payloads of another shape show as their JSON text", async () => {
  const view = await openPage(suite, { clock: true });
  for (const [payload] of ODD_LINES) await view.fake.emit("mediamtx-log", payload);
  const lines = await view.logLines();
  assert.deepEqual(lines.map((l) => [l.className, l.text]), ODD_LINES.map(([, className, text]) => [className, "14:05:09 " + text]));
  await view.close();
});

test("a wrapped log line continues under its message, not under the time stamp", async () => {
  const view = await openPage(suite, { viewport: { width: 700, height: 800 } });
  const { page, fake } = view;
  await page.click("[data-view=logs]");
  const messages = [
    "2026/03/01 14:05:09 INF [path orloms] [recorder] recording segment " + "/very/long/path ".repeat(12),
    "token:" + "x".repeat(300),
  ];
  for (const message of messages) await fake.emit("mediamtx-log", { message, kind: "notice" });
  const layout = await page.evaluate(() =>
    Array.from(document.querySelectorAll("#log-output .log-line"), (line) => {
      const stamp = line.querySelector("b").getBoundingClientRect();
      // The message's text, after the space that follows the stamp: where each of its rows starts.
      const text = line.lastChild;
      const range = document.createRange();
      range.setStart(text, 1);
      range.setEnd(text, text.length);
      const starts = new Map();
      for (const box of range.getClientRects()) {
        const top = Math.round(box.top);
        starts.set(top, Math.min(starts.has(top) ? starts.get(top) : Infinity, box.left));
      }
      return { starts: Array.from(starts.values()), stampRight: stamp.right };
    })
  );
  assert.equal(layout.length, messages.length, "each message is drawn as one line");
  for (const { starts, stampRight } of layout) {
    assert.ok(starts.length >= 2, "the message wraps");
    assert.ok(starts[0] > stampRight, "the message starts after the time stamp");
    assert.ok(starts.every((left) => Math.abs(left - starts[0]) < 1), "every row of the message starts under its first: " + starts);
  }
  await view.close();
});

// The panel runs for weeks in the tray: lines arrive while the Logs view is not shown.
test("the log keeps its newest 20,000 lines under a notice of how many were dropped, in bounded memory", async () => {
  const view = await openPage(suite, { clock: true });
  const { page } = view;
  const firstLines = (n) => page.evaluate((count) => Array.from(document.querySelectorAll("#log-output .log-line"), (l) => l.textContent).slice(0, count), n);
  const lineCount = () => page.evaluate(() => document.querySelectorAll("#log-output .log-line").length);
  const session = (i) => "14:05:09 2026/03/01 14:05:09 INF [WebRTC] [session " + i + "] created by 127.0.0.1:54321";
  const cdp = await page.context().newCDPSession(page);
  // Script heap and the heap of the page's objects (its nodes), after a full collection.
  const heap = async () => {
    await cdp.send("HeapProfiler.collectGarbage");
    const usage = await cdp.send("Runtime.getHeapUsage");
    const { nodes } = await cdp.send("Memory.getDOMCounters");
    return { bytes: usage.usedSize + (usage.embedderHeapUsedSize || 0), script: usage.usedSize, nodes };
  };

  await emitLines(page, 0, LOG_LIMIT);
  assert.equal(await view.text("log-count"), "20,000 lines");
  assert.ok(await lineCount() < 150, "the hidden output draws a window of the newest lines only");
  const atLimit = await heap();

  await emitLines(page, LOG_LIMIT, 1);
  assert.deepEqual(await firstLines(1), ["1 earlier line was dropped; the log keeps the newest 20,000 lines."]);
  await emitLines(page, LOG_LIMIT + 1, 1234);
  assert.equal(await view.text("log-count"), "20,000 lines");
  assert.deepEqual(await firstLines(1), ["1,235 earlier lines were dropped; the log keeps the newest 20,000 lines."]);

  const TOTAL = 10 * LOG_LIMIT;
  await emitLines(page, LOG_LIMIT + 1235, TOTAL - LOG_LIMIT - 1235);
  const after = await heap();
  const mb = (bytes) => (bytes / 1e6).toFixed(1) + " MB";
  const ratio = after.bytes / atLimit.bytes;
  console.log(
    `log memory: after 20,000 lines ${mb(atLimit.bytes)} (script ${mb(atLimit.script)}, ${atLimit.nodes} nodes), ` +
      `after 200,000 lines ${mb(after.bytes)} (script ${mb(after.script)}, ${after.nodes} nodes), ratio ${ratio.toFixed(2)}`
  );
  assert.ok(ratio <= 1.5, `memory ratio ${ratio.toFixed(2)} must stay within 1.5`);
  assert.ok(after.nodes < 2000, `the hidden output holds a window of lines, not all of them: ${after.nodes} nodes`);

  // Shown, the output lays out only the lines in view and a margin.
  await page.click("[data-view=logs]");
  const shown = await heap();
  console.log(`log memory with the Logs view shown, 20,000 lines: ${mb(shown.bytes)} (script ${mb(shown.script)}, ${shown.nodes} nodes)`);
  assert.ok(shown.bytes < 20e6, `heap and layout ${mb(shown.bytes)} must stay under 20 MB`);
  await cdp.detach();
  assert.ok(await lineCount() < 150);
  assert.deepEqual((await linesInView(page)).slice(-1), [session(199999)]);

  // The oldest kept line is there at the top, under the notice.
  await scrollOutput(page, 0);
  assert.deepEqual((await linesInView(page)).slice(0, 3), [
    "180,000 earlier lines were dropped; the log keeps the newest 20,000 lines.", session(180000), session(180001),
  ]);
  // Halfway down: the lines about there, in order.
  const middle = await page.evaluate(() => document.getElementById("log-output").scrollHeight / 2);
  await scrollOutput(page, middle);
  const numbers = (await linesInView(page)).map((text) => Number(/session (\d+)/.exec(text)[1]));
  assert.ok(numbers.length > 5 && numbers.every((n, i) => i === 0 || n === numbers[i - 1] + 1), "consecutive lines: " + numbers);
  assert.ok(Math.abs(numbers[0] - 190000) < 200, "about the middle of the log: " + numbers[0]);

  // Lines added while shown, line by line, read as a full rendering (as showing the view does).
  await scrollOutput(page, 1e9);
  await emitLines(page, TOTAL, 500);
  await page.clock.runFor(50);
  const incremental = await logHtml(page);
  await page.click("[data-view=settings]");
  await page.click("[data-view=logs]");
  assert.equal(await logHtml(page), incremental);
  assert.equal(await scrolledToEnd(page), true);

  await page.click("#clear-logs");
  await emitLines(page, 0, 1);
  assert.equal(await lineCount(), 1, "Clear also forgets the dropped lines");
  await view.close();
});

// One measurement on a fresh page; answers each check with its ratios and whether they hold.
async function measureLogAppends() {
  const view = await openPage(suite);
  const { page } = view;
  await page.click("[data-view=logs]");
  // The last thousand appends each drop the oldest line.
  const TOTAL = Number(process.env.ORLO_LOG_APPENDS || 22000);
  const GROUP = 10;
  // Appends go in groups of ten: the group's event handling is timed, then the layout and
  // scroll to the end that the next frame does. A thousand appends give a hundred groups, and
  // the lower quartile of the groups stands for the thousand: other work on the machine only
  // ever adds time, so a collection pause or a busy neighbour does not decide the result.
  // Only the thousands that are compared are timed (all of them with ORLO_LOG_TREND); the others
  // are appended in one go, which leaves the log as it would be, in less time.
  const timed = process.env.ORLO_LOG_TREND ? null : [1, Math.min(TOTAL, LOG_LIMIT) / 1000, TOTAL / 1000];
  assert.equal(await page.evaluate(() => window.crossOriginIsolated), true, "fine-grained clock");
  const thousands = await page.evaluate(([total, group, timedThousands]) => {
    const output = document.getElementById("log-output");
    const quartile = (values) => values.slice().sort((a, b) => a - b)[values.length >> 2];
    const result = [];
    let appends = [];
    let withLayout = [];
    for (let i = 0; i < total; ) {
      if (timedThousands && !timedThousands.includes(Math.floor(i / 1000) + 1)) {
        for (let j = 0; j < 1000; j++, i++) {
          window.__fake.emit("mediamtx-log", {
            message: "2026/03/01 14:05:09 INF [WebRTC] [session " + i + "] created by 127.0.0.1:54321",
            kind: i % 10 === 0 ? "error" : "notice",
          });
        }
        output.scrollTop = output.scrollHeight;
        result.push(null);
        continue;
      }
      const begin = performance.now();
      for (let j = 0; j < group; j++, i++) {
        window.__fake.emit("mediamtx-log", {
          message: "2026/03/01 14:05:09 INF [WebRTC] [session " + i + "] created by 127.0.0.1:54321",
          kind: i % 10 === 0 ? "error" : "notice",
        });
      }
      const appended = performance.now();
      output.scrollTop = output.scrollHeight;
      const laidOut = performance.now();
      appends.push((appended - begin) / group);
      withLayout.push((laidOut - begin) / group);
      if (i % 1000 === 0) {
        result.push({ append: quartile(appends), withLayout: quartile(withLayout) });
        appends = [];
        withLayout = [];
      }
    }
    return result;
  }, [TOTAL, GROUP, timed]);
  if (process.env.ORLO_LOG_TREND) console.log(thousands.map((t) => (t.append * 1000).toFixed(0) + "/" + (t.withLayout * 1000).toFixed(0)).join(" "));
  const us = (ms) => (ms * 1000).toFixed(2) + " us";
  const first = thousands[0];
  // The thousand that fills the log up to its limit, and the last one, where every append also
  // takes the oldest line away.
  const checks = [
    { name: "up to the limit", thousand: thousands[Math.min(TOTAL, LOG_LIMIT) / 1000 - 1], append: 2, withLayout: 4 },
  ];
  // Taking a line away costs about as much as adding one, so at the limit an append may cost
  // up to twice as much as at the start, and noise comes on top; a cost that grew with the log
  // would still be many times higher.
  if (TOTAL > LOG_LIMIT) checks.push({ name: "at the limit", thousand: thousands[thousands.length - 1], append: 3, withLayout: 6 });
  for (const c of checks) {
    c.appendRatio = c.thousand.append / first.append;
    c.layoutRatio = c.thousand.withLayout / first.withLayout;
    console.log(
      `log append (Logs view shown), ${c.name}: per append first thousand ${us(first.append)}, ` +
        `this thousand ${us(c.thousand.append)}, ratio ${c.appendRatio.toFixed(2)}; with the layout and scroll ` +
        `of the output: first ${us(first.withLayout)}, this ${us(c.thousand.withLayout)}, ratio ${c.layoutRatio.toFixed(2)}`
    );
  }
  assert.equal(await view.text("log-count"), countFormat.format(Math.min(TOTAL, LOG_LIMIT)) + " lines");
  if (TOTAL > LOG_LIMIT) assert.equal((await view.logLines())[0].className, "log-line log-dropped");
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  assert.equal(await scrolledToEnd(page), true);
  await view.close();
  for (const c of checks) c.holds = c.appendRatio < c.append && c.layoutRatio < c.withLayout;
  return checks;
}

test("appending costs no more with a full log than at the start, also at the 20,000-line limit", async () => {
  // Other work on the machine only ever adds time, to either thousand: a measurement that
  // misses a bound is taken again on a fresh page, up to three times. A cost that grew with the
  // log misses every time.
  let checks;
  for (let attempt = 1; attempt <= 3; attempt++) {
    checks = await measureLogAppends();
    if (checks.every((c) => c.holds)) break;
    console.log(`log append: attempt ${attempt} missed a bound; measuring again`);
  }
  for (const c of checks) {
    assert.ok(c.appendRatio < c.append, `${c.name}: append time ratio ${c.appendRatio.toFixed(2)} must stay under ${c.append}`);
    // The browser's layout and scrolling are noisier than the page's own work; a layout that
    // walked every line would be tens of times slower at the end, which this bound still catches.
    assert.ok(c.layoutRatio < c.withLayout, `${c.name}: append-and-layout time ratio ${c.layoutRatio.toFixed(2)} must stay under ${c.withLayout}`);
  }
});

test("the filter shows the lines that contain its text in any case, says how many, and tailing goes on", async () => {
  const view = await openPage(suite, { clock: true });
  const { page, fake } = view;
  await page.click("[data-view=logs]");
  const kinds = ["notice", "error", ""];
  const emitMixed = (from, count) =>
    page.evaluate(([start, n, k]) => {
      for (let i = start; i < start + n; i++) {
        const message = i % 3 === 0 ? "INF [WebRTC] [session " + i + "] created" : i % 3 === 1 ? "inf [webrtc] [session " + i + "] closed" : "WAR [RTSP] line " + i;
        window.__fake.emit("mediamtx-log", { message, kind: k[i % 3] });
      }
    }, [from, count, kinds]);
  await emitMixed(0, 300);
  assert.equal(await view.text("log-count"), "300 lines");

  await page.fill("#log-filter", "WEBRTC");
  assert.equal(await view.text("log-count"), "200 of 300 lines");
  let shown = await linesInView(page);
  assert.ok(shown.length > 5);
  assert.ok(shown.every((line) => /webrtc/i.test(line)), "only matching lines: " + shown.join(" | "));
  assert.match(shown[shown.length - 1], /\[session 298\] closed$/);
  assert.equal(await scrolledToEnd(page), true);

  // New lines go on arriving: the matching ones show at the end, the others only count.
  await emitMixed(300, 30);
  await page.clock.runFor(50);
  assert.equal(await view.text("log-count"), "220 of 330 lines");
  shown = await linesInView(page);
  assert.match(shown[shown.length - 1], /\[session 328\] closed$/);
  assert.equal(await scrolledToEnd(page), true);
  const kindsShown = await page.evaluate(() => Array.from(document.querySelectorAll("#log-output .log-line"), (l) => l.className));
  assert.ok(kindsShown.includes("log-line log-notice") && kindsShown.includes("log-line log-error"), "lines keep their kind");

  await page.fill("#log-filter", "nothing like this");
  assert.equal(await view.text("log-count"), "0 of 330 lines");
  assert.deepEqual(await view.logLines(), []);
  await fake.emit("mediamtx-log", { message: "Nothing like this, at last", kind: "notice" });
  assert.deepEqual((await view.logLines()).map((l) => l.text), ["14:05:09 Nothing like this, at last"]);

  await page.fill("#log-filter", "");
  assert.equal(await view.text("log-count"), "331 lines");
  assert.match((await linesInView(page)).pop(), /Nothing like this, at last$/);
  await view.close();
});

test("Copy all copies every kept line with its time stamp; Save… hands them to save_log and says where they went", async () => {
  const view = await openPage(suite, { clock: true, responses: { save_log: { defer: true } } });
  const { page, fake } = view;
  await page.click("[data-view=logs]");
  for (const message of ["MediaMTX process started.", "ERR listener failed", "INF ready"]) {
    await fake.emit("mediamtx-log", { message, kind: "notice" });
  }
  const kept = "14:05:09 MediaMTX process started.\n14:05:09 ERR listener failed\n14:05:09 INF ready";
  // The filter narrows the view, not what is copied or saved.
  await page.fill("#log-filter", "ready");

  await page.click("#copy-log");
  await view.settled();
  assert.deepEqual(await fake.clipboard(), [kept]);
  assert.equal(await view.text("copy-log"), "Copied");
  await page.clock.runFor(1400);
  assert.equal(await view.text("copy-log"), "Copy all");

  const status = async () => ({
    text: await view.text("log-tools-status"),
    error: (await view.classes("log-tools-status")).includes("is-error"),
    saveDisabled: await page.locator("#save-log").isDisabled(),
  });
  const SAVES = [
    [{ resolve: "/home/ana/Documents/orlo log.txt" }, { text: "Saved to /home/ana/Documents/orlo log.txt", error: false, saveDisabled: false }],
    [{ resolve: null }, { text: "", error: false, saveDisabled: false }],
    [{ reject: "Could not save the log: Permission denied (os error 13)" }, { text: "Could not save the log: Permission denied (os error 13)", error: true, saveDisabled: false }],
  ];
  for (const [answer, expected] of SAVES) {
    await fake.clearCalls();
    await page.click("#save-log");
    assert.equal(await page.locator("#save-log").isDisabled(), true, "one save at a time");
    assert.deepEqual(await fake.calls("save_log"), [{ command: "save_log", args: { text: kept + "\n" }, json: JSON.stringify({ text: kept + "\n" }) }]);
    await fake.settle("save_log", answer);
    await view.settled();
    assert.deepEqual(await status(), expected, JSON.stringify(answer));
  }
  await view.close();
});

test("a range of lines selected in the view stays put, and selected, while lines arrive and drop", async () => {
  const view = await openPage(suite, { clock: true });
  const { page } = view;
  await emitLines(page, 0, LOG_LIMIT);
  await page.click("[data-view=logs]");
  const middle = await page.evaluate(() => document.getElementById("log-output").scrollHeight / 2);
  await scrollOutput(page, middle);
  const before = await linesInView(page);

  // Drag from the start of the third line in view to the end of the seventh.
  const boxes = await page.evaluate(() => {
    const output = document.getElementById("log-output");
    const box = output.getBoundingClientRect();
    return Array.from(output.querySelectorAll(".log-line"))
      .map((line) => ({ r: line.getBoundingClientRect(), text: line.textContent }))
      .filter(({ r }) => r.top >= box.top && r.bottom <= box.bottom)
      .map(({ r, text }) => ({ left: r.left, top: r.top, right: r.right, bottom: r.bottom, text }));
  });
  const first = boxes[2];
  const last = boxes[6];
  await page.mouse.move(first.left + 1, first.top + 3);
  await page.mouse.down();
  await page.mouse.move(last.right - 1, last.bottom - 3, { steps: 5 });
  await page.mouse.up();
  const selected = () => page.evaluate(() => window.getSelection().toString());
  const selection = await selected();
  assert.deepEqual(selection.trim().split("\n"), boxes.slice(2, 7).map((b) => b.text));

  // New lines at the limit drop the oldest, far above: what the reader sees and selected stays.
  await emitLines(page, LOG_LIMIT, 300);
  await page.clock.runFor(50);
  assert.deepEqual(await linesInView(page), before);
  assert.equal(await selected(), selection);
  // A small scroll within the drawn margin keeps it too.
  await scrollOutput(page, (await page.evaluate(() => document.getElementById("log-output").scrollTop)) + 40);
  assert.equal(await selected(), selection);
  await view.close();
});

// Lines that come between the page's scroll to the end and the browser's scroll event put the
// end further down; the view must go on following it.
test("the view keeps following the end through bursts of lines that outrun its scrolling", async () => {
  const view = await openPage(suite);
  const { page } = view;
  await page.click("[data-view=logs]");
  const outcome = await page.evaluate(async () => {
    const emit = (from, n) => {
      for (let i = from; i < from + n; i++) window.__fake.emit("mediamtx-log", { message: "burst line " + i, kind: "" });
    };
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
    let next = 0;
    for (let round = 0; round < 10; round++) {
      emit(next, 50);
      next += 50;
      // Runs after the page's own frame callback has scrolled to the end.
      await frame();
      emit(next, 50);
      next += 50;
      await new Promise((resolve) => setTimeout(resolve, 0));
    }
    await frame();
    await frame();
    const output = document.getElementById("log-output");
    const lines = output.querySelectorAll(".log-line");
    return {
      last: lines[lines.length - 1].textContent.replace(/^\S+ /, ""),
      atEnd: Math.abs(output.scrollTop + output.clientHeight - output.scrollHeight) <= 1,
    };
  });
  assert.deepEqual(outcome, { last: "burst line 999", atEnd: true });
  await view.close();
});

test("the page's own lines go to the backend, which keeps them for later windows; one that cannot keep them still sees them", async () => {
  const kinds = async (view) => (await view.logLines()).map((l) => [l.className.replace("log-line ", ""), l.text.slice(l.time.length + 1)]);
  for (const backendKeeps of [true, false]) {
    const responses = { start_server: { reject: "Port 8889 is in use" } };
    if (!backendKeeps) responses.keep_log_line = { reject: "command keep_log_line not found" };
    const view = await openPage(suite, { responses });
    await view.page.click("#power-button");
    await view.settled();
    const kept = (await view.fake.calls()).filter((c) => c.command === "keep_log_line").map((c) => c.args);
    assert.deepEqual(kept, [{ message: "Port 8889 is in use", kind: "error" }], `backend keeps: ${backendKeeps}`);
    // Shown once either way: sent back by the backend, or else shown by the page itself.
    assert.deepEqual(await kinds(view), [["log-error", "Port 8889 is in use"]], `backend keeps: ${backendKeeps}`);
    await view.close();
  }
});
