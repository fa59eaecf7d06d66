const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startSuite, openPage, artifactPath } = require("../lib/harness");

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

const logHtml = (page) => page.evaluate(() => document.getElementById("log-output").innerHTML);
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
    Array.from(document.querySelectorAll("#log-output > *"), (line) => ({
      className: line.className,
      stamp: line.firstChild.nodeName + " " + line.firstChild.textContent,
      rest: line.textContent.slice(line.firstChild.textContent.length),
      colour: getComputedStyle(line).color,
      stampColour: getComputedStyle(line.firstChild).color,
      stampWeight: getComputedStyle(line.firstChild).fontWeight,
    }))
  );
  assert.deepEqual(shown, KINDS.map(([kind, className, colour]) => ({
    className, stamp: "B 14:05:09", rest: " line " + kind, colour, stampColour: "rgb(97, 115, 107)", stampWeight: "400",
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

  await emitMany(0, 40); // while the Logs view is hidden
  await page.click("[data-view=logs]");
  assert.equal(await scrolledToEnd(page), true);
  await emitMany(40, 60); // while it is shown
  await page.clock.runFor(50); // the scroll follows on the next frame
  assert.equal(await scrolledToEnd(page), true);
  const incremental = await logHtml(page);

  await page.click("[data-view=settings]");
  await page.click("[data-view=logs]"); // renders the whole log anew
  assert.equal(await logHtml(page), incremental);
  assert.equal(await scrolledToEnd(page), true);
  const lines = await view.logLines();
  assert.equal(lines.length, 100);
  assert.equal(lines[99].text, "14:05:09 line 99 " + "x".repeat(9));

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

test("appending costs the same at 20,000 lines as at the start", async () => {
  const view = await openPage(suite);
  const { page } = view;
  await page.click("[data-view=logs]");
  const TOTAL = Number(process.env.ORLO_LOG_APPENDS || 20000);
  const BLOCK = 1000;
  // Each block of appends is timed on its own, then a frame is let through so that the page
  // scrolls and lays out as it would between bursts of MediaMTX output.
  const blocks = await page.evaluate(async ([total, block]) => {
    const times = [];
    const frames = [];
    for (let start = 0; start < total; start += block) {
      const begin = performance.now();
      for (let i = start; i < start + block; i++) {
        window.__fake.emit("mediamtx-log", {
          message: "2026/03/01 14:05:09 INF [WebRTC] [session " + i + "] created by 127.0.0.1:54321",
          kind: i % 10 === 0 ? "error" : "notice",
        });
      }
      times.push(performance.now() - begin);
      const frameStart = performance.now();
      await new Promise((resolve) => requestAnimationFrame(() => resolve()));
      frames.push(performance.now() - frameStart);
    }
    return { times, frames };
  }, [TOTAL, BLOCK]);
  const first = blocks.times[0] / BLOCK;
  const last = blocks.times[blocks.times.length - 1] / BLOCK;
  const ratio = last / first;
  console.log(
    `log append: first ${BLOCK} ${(first * 1000).toFixed(1)} us/append, ` +
      `last ${BLOCK} ${(last * 1000).toFixed(1)} us/append, ratio ${ratio.toFixed(2)} ` +
      `(${TOTAL} appends, Logs view shown); next frame after the first block ` +
      `${blocks.frames[0].toFixed(1)} ms, after the last ${blocks.frames[blocks.frames.length - 1].toFixed(1)} ms`
  );
  assert.equal((await view.logLines()).length, TOTAL);
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
  assert.equal(await scrolledToEnd(page), true);
  assert.ok(ratio < 2, `last/first append time ratio ${ratio.toFixed(2)} must stay under 2`);
  await view.close();
});
