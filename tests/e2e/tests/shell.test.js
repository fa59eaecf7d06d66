"use strict";

// The desktop application itself: its window and page, the bridge, the tray, closing and
// quitting, links, one instance, and staying responsive under slow commands and floods.

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const http = require("node:http");
const { processAlive, chooseTrayItem, TRAY_ITEMS } = require("../lib/panel");
const { percentile } = require("../lib/stats");
const { sleep, waitFor } = require("../lib/wait");
const x11 = require("../lib/x11");
const {
  sharedDesktop,
  panelFor,
  startServer,
  setMinimizeToTray,
  showView,
  revealedKey,
} = require("../lib/scenario");

const holder = sharedDesktop();

// A loopback web server that only records what reaches it: the address a refused navigation
// or window would have loaded.
async function recordingServer(t) {
  const requests = [];
  const server = http.createServer((request, response) => {
    requests.push(request.url);
    response.end("<title>foreign</title>foreign page");
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  return { base: `http://127.0.0.1:${server.address().port}`, requests };
}

// Whether the lines read from a window say exactly `texts`, in order.
const sameTexts = (lines, texts) => lines.length === texts.length && lines.every((line, i) => line.text === texts[i]);

describe("the desktop application", () => {
  test("the page talks to the core, keeps its storage across a restart, and closing ends everything", { timeout: 120000 }, async (t) => {
    const panel = panelFor(t, holder, "restart");
    const first = await panel.launch();
    const { page } = first;

    assert.deepEqual(await first.invoke("server_status"), { running: false, settings: null, restarting: false });
    assert.equal(await page.text("#status-text"), "Offline");
    await assert.rejects(first.invoke("no_such_command"), /no_such_command/);

    await page.evaluate(`window.seenStates = [];
      window.orloBridge.listen("mediamtx-state", (running) => window.seenStates.push(running)); true`);
    await startServer(first);
    assert.deepEqual(await page.evaluate("window.seenStates"), [true]);
    assert.equal(panel.mediamtxPids().length, 1);
    const status = await first.invoke("server_status");
    assert.equal(status.running, true);
    assert.equal(status.settings.webrtcPort, "8889");

    await page.fill("#retention-gigabytes", "25");
    await page.waitForText("#storage-usage-label", /\/ 25 GB$/);
    const webKey = await revealedKey(first, "web-auth-key");
    const extensionKey = await revealedKey(first, "extension-auth-key");
    assert.match(webKey, /^Basic [A-Za-z0-9+/]+=*$/);

    const window = await first.mainWindow();
    assert.deepEqual(
      { width: x11.geometry(holder.desktop, window).width, height: x11.geometry(holder.desktop, window).height },
      { width: 800, height: 600 },
    );
    await first.screenshot("settings-running");

    // "Minimize to system tray on close" is off: closing ends the application and MediaMTX.
    await first.closeWindow();
    assert.deepEqual(await first.waitExit(), { code: 0, signal: null });
    await panel.waitForMediamtxGone({ timeout: 2000 });

    const second = await panel.launch();
    assert.equal(await second.page.value("#retention-gigabytes"), "25");
    assert.equal(await revealedKey(second, "web-auth-key"), webKey);
    assert.equal(await revealedKey(second, "extension-auth-key"), extensionKey);
    assert.equal(await second.page.text("#status-text"), "Offline");
    await second.closeWindow();
    assert.deepEqual(await second.waitExit(), { code: 0, signal: null });
  });

  test("close to tray, the tray icon and its menu, and Quit", { timeout: 120000 }, async (t) => {
    const panel = panelFor(t, holder, "tray");
    const launch = await panel.launch();
    const desktop = holder.desktop;
    const window = await launch.mainWindow();

    // Hovering the icon names the product and, below, the server's state.
    const icon = await launch.trayIcon();
    const popupsBefore = new Set(x11.popupsOf(desktop, launch.pid));
    // From elsewhere onto the icon, so that the pointer enters it.
    desktop.run("xdotool", ["mousemove", "400", "400", "sleep", "0.1", "mousemove", String(icon.x), String(icon.y)]);
    const tooltip = await waitFor(
      () => x11.popupsOf(desktop, launch.pid).find((id) => !popupsBefore.has(id)),
      { timeout: 5000, what: "the tray icon's tool tip" },
    );
    // Read until it says both lines: it is drawn a moment after it maps.
    const tooltipLines = ["Tavrin Media Server", "Offline"];
    await launch.readWindowText(tooltip, "tray-tooltip", (lines) => sameTexts(lines, tooltipLines), { what: "the tool tip" });
    desktop.run("xdotool", ["mousemove", "400", "400"]);

    await setMinimizeToTray(launch, true);
    await startServer(launch);
    const [mediamtx] = panel.mediamtxPids();

    await launch.closeWindow();
    await launch.waitWindowViewable(false);
    await sleep(500);
    assert.equal(launch.exited, null, "the application keeps running");
    assert.ok(processAlive(mediamtx), "MediaMTX keeps running");

    await launch.clickTrayIcon(1);
    await launch.waitWindowViewable(true);
    await waitFor(() => x11.activeWindow(desktop) === window, { what: "the shown window to have the focus" });
    assert.equal(await launch.page.text("#status-text"), "Online");

    // The menu: greyed storage label, separator, Show, separator, Quit.
    const menu = await launch.openTrayMenu();
    const storageLine = /^Storage: (calculating\.\.\.|\d+\.\d\/10\.0 GB \(\d+%\))$/;
    const lines = await launch.readWindowText(
      menu,
      "tray-menu",
      (read) => read.length > 0 && storageLine.test(read[0].text) && sameTexts(read.slice(1), TRAY_ITEMS),
      { what: "the tray menu" },
    );
    assert.ok(lines[0].darkest > 100, `the storage item is greyed out (darkest ${lines[0].darkest})`);
    assert.ok(lines[1].darkest < 80 && lines[2].darkest < 80, "Show and Quit are drawn enabled");
    launch.keys("Escape");

    // The first item the keyboard reaches is "Show Media Server": the storage item cannot be
    // chosen.
    await launch.closeWindow();
    await launch.waitWindowViewable(false);
    await chooseTrayItem(launch, 1, { step: "tray-show" });
    await launch.waitWindowViewable(true);

    // The next is Quit, which ends the hidden application with code 0, MediaMTX first.
    await launch.closeWindow();
    await launch.waitWindowViewable(false);
    await chooseTrayItem(launch, 2, { step: "tray-quit" });
    assert.deepEqual(await launch.waitExit(), { code: 0, signal: null });
    assert.equal(processAlive(mediamtx), false, "MediaMTX ended with the application");
  });

  test("links go to the system's handler; navigation and new windows are refused", { timeout: 120000 }, async (t) => {
    const panel = panelFor(t, holder, "links");
    const foreign = await recordingServer(t);
    const launch = await panel.launch();
    const { page } = launch;
    await launch.mainWindow();

    let sentinels = 0;
    const SENTINEL = /^mailto:sentinel-\d+@example\.com$/;
    // Clicks a link made for the case and returns what reached the system's handler by then. A
    // link that must open is waited for. For one that must not, a following mailto link that
    // must open marks the point by which the case was handled (each goes to a handler process
    // of its own, and those may write in either order: a late one shows in a later case).
    async function clickLink(href, { target = "_blank", modifiers = [], opened } = {}) {
      await page.call(
        (address, where) => {
          document.getElementById("probe-link")?.remove();
          const link = document.createElement("a");
          link.id = "probe-link";
          link.href = address;
          if (where) link.target = where;
          link.textContent = "probe link";
          link.style.cssText = "position:fixed;left:20px;top:80px;z-index:9;background:#fff;padding:8px";
          document.body.append(link);
        },
        href,
        target,
      );
      const before = panel.openedUrls().length;
      await page.click("#probe-link", { modifiers });
      if (opened === true) {
        await waitFor(() => panel.openedUrls().slice(before).includes(href), { what: `${href} to reach the handler` });
        return panel.openedUrls().slice(before);
      }
      const sentinel = `mailto:sentinel-${++sentinels}@example.com`;
      await page.call((address) => {
        document.getElementById("probe-link").href = address;
        document.getElementById("probe-link").target = "_blank";
      }, sentinel);
      await page.click("#probe-link");
      await waitFor(() => panel.openedUrls().includes(sentinel), { what: `${sentinel} to reach the handler` });
      await sleep(200);
      return panel.openedUrls().slice(before).filter((url) => !SENTINEL.test(url));
    }

    const cases = [
      { href: "https://tavrin.example/docs", opened: true },
      { href: "http://tavrin.example/plain", opened: true },
      { href: "mailto:help@tavrin.example", opened: true },
      { href: "tel:+15550100", opened: true },
      { href: `${foreign.base}/ctrl-click`, target: "", modifiers: ["Control"], opened: true },
      { href: `${foreign.base}/shift-click`, target: "", modifiers: ["Shift"], opened: true },
      { href: "ftp://tavrin.example/file", opened: false },
      { href: "file:///etc/passwd", opened: false },
      { href: `${foreign.base}/plain-click`, target: "", opened: null },
    ];
    for (const { href, target, modifiers, opened } of cases) {
      const urls = await clickLink(href, { target, modifiers, opened });
      if (opened === true) assert.deepEqual(urls, [href], `${href} goes to the system's handler`);
      if (opened === false) assert.deepEqual(urls, [], `${href} opens nothing`);
      assert.equal(await page.evaluate("location.href"), "qrc:/ui/index.html", `${href} leaves the window on the page`);
    }

    // The page's own link, clicked where it is.
    await page.evaluate(`document.getElementById("probe-link").remove(); true`);
    await page.click("#recording-guide-link");
    await waitFor(() => panel.openedUrls().includes("https://tavrin.example/guides/recording"), {
      what: "the recording guide to reach the system's handler",
    });
    assert.deepEqual(
      panel.openedUrls().filter((url) => !SENTINEL.test(url)),
      [...cases.filter((c) => c.opened === true).map((c) => c.href), "https://tavrin.example/guides/recording"],
      "the links that must open, each once, and nothing else",
    );

    // Script navigation and window.open stay inside: nothing is loaded, no window appears.
    const windowsBefore = x11.managedWindowsOf(holder.desktop, launch.pid).length;
    const opened = await page.evaluate(`(() => {
      const child = window.open(${JSON.stringify(`${foreign.base}/window-open`)}, "_blank");
      return child === null ? null : typeof child;
    })()`);
    await page.evaluate(`location.href = ${JSON.stringify(`${foreign.base}/navigate`)}; true`);
    await sleep(1500);
    assert.equal(await page.evaluate("location.href"), "qrc:/ui/index.html");
    assert.equal(await page.evaluate("typeof window.orloBridge"), "object");
    assert.deepEqual(foreign.requests, [], "nothing was fetched from the foreign address");
    assert.equal(x11.managedWindowsOf(holder.desktop, launch.pid).length, windowsBefore, "no new window");
    const targets = await require("../lib/devtools").listTargets(launch.port);
    assert.deepEqual(targets.map((target) => target.url), ["qrc:/ui/index.html"], `window.open gave ${opened}`);
    assert.ok(!panel.openedUrls().some((url) => url.includes("/navigate")), "script navigation opens nothing");
    await launch.screenshot("after-links");
  });

  test("the window answers within 100 ms while media_status waits on a slow control API", { timeout: 120000 }, async (t) => {
    const panel = panelFor(t, holder, "responsive");
    // The stand-in's control API sends the first bytes of each answer one a second: a
    // media_status call waits that long by design, and none of its reads ever times out.
    const trickleSeconds = 8;
    const launch = await panel.launch({ env: { FAKE_MEDIAMTX_API_TRICKLE_S: String(trickleSeconds) } });
    const { page } = launch;
    await startServer(launch);
    // Started from a page timer, so that the evaluate that starts it returns at once. Wrong
    // credentials make it a call of its own, which joins none of the page's polls.
    await page.evaluate(`window.slowCall = { state: "pending" };
      setTimeout(() => {
        const started = performance.now();
        const wrongKey = "Basic " + btoa("tavrin-web-read:" + "0".repeat(48));
        window.orloBridge.invoke("media_status", { authorization: wrongKey }).then(
          (value) => { window.slowCall = { state: "answered", value, ms: performance.now() - started }; },
          (error) => { window.slowCall = { state: "failed", error: String(error), ms: performance.now() - started }; });
      }, 20); true`);
    await sleep(300);
    const samples = [];
    for (let i = 0; i < 20; i++) {
      const started = process.hrtime.bigint();
      const state = await page.evaluate("window.slowCall.state");
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      if (state === "pending") samples.push(ms);
      await sleep(50);
    }
    // A key press reaches the page and shows while the call still waits.
    await page.click("#output-directory");
    await page.press("End");
    const keyStarted = Date.now();
    await page.type("x");
    await page.waitForText("#status-text", "Needs restart", { timeout: 1000 });
    const keyMs = Date.now() - keyStarted;
    assert.equal(await page.evaluate("window.slowCall.state"), "pending", "the slow call was still waiting");

    const slow = await waitFor(async () => {
      const call = await page.evaluate("window.slowCall");
      return call.state === "pending" ? null : call;
    }, { timeout: 60000, what: "media_status to be answered" });
    assert.equal(slow.state, "failed");
    assert.match(slow.error, /401/, "the control API's refusal of the wrong key, once it came");
    assert.ok(slow.ms >= (trickleSeconds - 1) * 1000, `media_status waited ${slow.ms} ms`);
    // Every sample was taken while the call waited: a blocked window would have answered the
    // first evaluate only after it.
    assert.equal(samples.length, 20, `${samples.length} samples were taken while it waited`);
    const median = percentile(samples, 50);
    const high = percentile(samples, 90);
    t.diagnostic(
      `evaluate round trips while waiting: median ${median.toFixed(1)} ms, 90th percentile ${high.toFixed(1)} ms, ` +
        `worst ${Math.max(...samples).toFixed(1)} ms of ${samples.length}; key press shown after ${keyMs} ms`,
    );
    assert.ok(median < 100, `the window answered within ${median.toFixed(1)} ms (median)`);
    assert.ok(high < 500, `the window answered within ${high.toFixed(1)} ms (90th percentile)`);
  });

  test("a second launch shows the first window and exits 0", { timeout: 120000 }, async (t) => {
    const panel = panelFor(t, holder, "single");
    const first = await panel.launch();
    const window = await first.mainWindow();
    await setMinimizeToTray(first, true);
    await first.closeWindow();
    await first.waitWindowViewable(false);

    const second = await panel.launch({ waitForPage: false });
    // Watched while it runs: it shows no window and starts no window program of its own.
    const seen = { windows: new Set(), windowPrograms: new Set(), samples: 0 };
    const watch = second.watchWhileRunning(() => {
      for (const id of x11.managedWindowsOf(holder.desktop, second.pid)) seen.windows.add(id);
      for (const pid of second.windowProgramPids()) seen.windowPrograms.add(pid);
    });
    assert.deepEqual(await second.waitExit({ timeout: 30000 }), { code: 0, signal: null });
    seen.samples = await watch.done;
    await first.waitWindowViewable(true);
    await waitFor(() => x11.activeWindow(holder.desktop) === window, { what: "the first window to have the focus" });
    assert.equal(first.exited, null);
    assert.ok(seen.samples > 0, "the second launch was watched while it ran");
    assert.deepEqual([...seen.windows], [], "the second launch showed no window");
    assert.deepEqual([...seen.windowPrograms], [], "the second launch started no window program");
    assert.equal(await first.page.text("#status-text"), "Offline");
  });

  test("a flood of 200,000 MediaMTX lines reaches the page whole and in order while it takes input", { timeout: 300000 }, async (t) => {
    const lineCount = 200000;
    const panel = panelFor(t, holder, "flood");
    const launch = await panel.launch({ env: { FAKE_MEDIAMTX_SCRIPT: `flood:${lineCount};hang` } });
    const { page } = launch;
    await launch.mainWindow();
    await showView(launch, "logs");
    // A box to type into while the lines arrive, and a record of how long the page's own
    // timers and command answers wait meanwhile (what a user's click on a button waits for).
    await page.evaluate(`(() => {
      const box = document.createElement("input");
      box.id = "typing-probe";
      box.style.cssText = "position:fixed;left:12px;bottom:12px;z-index:9";
      document.body.append(box);
      window.waits = { timer: [], command: [] };
      setInterval(() => {
        const asked = performance.now();
        setTimeout(() => waits.timer.push(performance.now() - asked), 0);
      }, 250);
      setInterval(() => {
        const asked = performance.now();
        window.orloBridge.invoke("server_status").then(() => waits.command.push(performance.now() - asked));
      }, 500);
      return true;
    })()`);
    // What the Logs view shows: the newest lines it draws, how many lines it keeps, and the
    // count of older lines it says it dropped.
    const readLog = () =>
      page.evaluate(
        `(() => {
          const lines = [...document.querySelectorAll("#log-output .log-line")].map((line) => line.textContent);
          const notice = /^([\\d,]+) earlier lines? (?:was|were) dropped/.exec(lines[0] ?? "");
          const kept = /^([\\d,]+) lines?$/.exec(document.getElementById("log-count").textContent);
          return {
            lines: notice ? lines.slice(1) : lines,
            kept: Number(kept[1].replace(/,/g, "")),
            dropped: notice ? Number(notice[1].replace(/,/g, "")) : 0,
          };
        })()`,
        { timeout: 120000 },
      );
    const lastLine = () =>
      page.evaluate(`[...document.querySelectorAll("#log-output .log-line")].pop()?.textContent ?? ""`, { timeout: 120000 });
    const linesBefore = (await readLog()).kept;

    const started = Date.now();
    await page.click("#power-button");
    await page.click("#typing-probe");
    const keyWaits = [];
    let typed = "";
    while (!(await lastLine()).endsWith(` flood line ${lineCount - 1}`) && Date.now() - started < 180000) {
      const key = String(typed.length % 10);
      const asked = process.hrtime.bigint();
      await page.press(key);
      keyWaits.push(Number(process.hrtime.bigint() - asked) / 1e6);
      typed += key;
      await sleep(300);
    }
    const arrivedMs = Date.now() - started;
    await launch.screenshot("logs-after-flood");

    // Every line arrived: the ones kept plus the ones the view says it dropped are all that
    // were sent (the lines shown before, the started notice, the stand-in's control API line
    // and the flood), and the flood lines drawn run on without a gap up to the last one.
    const log = await readLog();
    assert.equal(log.dropped + log.kept, linesBefore + 2 + lineCount, "no line was lost");
    const numbers = log.lines.map((line) => / flood line (\d+)$/.exec(line)).filter(Boolean).map((match) => Number(match[1]));
    assert.ok(numbers.length > 0);
    const gap = numbers.findIndex((number, i) => number !== numbers[0] + i);
    assert.equal(gap, -1, `flood lines shown in order without a gap (first wrong at ${gap})`);
    assert.equal(numbers[numbers.length - 1], lineCount - 1);
    t.diagnostic(`the view keeps ${log.kept} lines, draws ${log.lines.length} and says ${log.dropped} earlier ones were dropped`);
    assert.equal(await page.value("#typing-probe"), typed, "every key typed during the flood arrived, in order");

    const waits = await page.evaluate("window.waits");
    const worst = (list) => Math.round(Math.max(0, ...list));
    const high = (list) => Math.round(percentile(list, 90));
    t.diagnostic(
      `${lineCount} lines shown ${arrivedMs} ms after the click; waits during the flood (90th percentile / worst): ` +
        `key press ${high(keyWaits)} / ${worst(keyWaits)} ms of ${keyWaits.length}, ` +
        `page timer ${high(waits.timer)} / ${worst(waits.timer)} ms, command answer ${high(waits.command)} / ${worst(waits.command)} ms`,
    );
    // Judged on the 90th percentile: a loaded machine may slow one sample of many.
    assert.ok(keyWaits.length >= 5 && waits.command.length >= 5, "enough samples were taken during the flood");
    assert.ok(high(keyWaits) < 1000, `key presses were taken within ${high(keyWaits)} ms (90th percentile)`);
    assert.ok(high(waits.command) < 2000, `command answers came within ${high(waits.command)} ms (90th percentile)`);
    assert.equal(await page.text("#status-text"), "Online");
  });
});
