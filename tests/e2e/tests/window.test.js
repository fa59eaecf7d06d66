"use strict";

// The window as a program of its own: it may die or be ended while hidden, and comes back with
// the page as the user left it, while the supervisor and the recording MediaMTX go on. And the
// other way round: no window outlives the supervisor.

const { describe, test } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const { processAlive, chooseTrayItem } = require("../lib/panel");
const { freePorts } = require("../lib/ports");
const { waitFor } = require("../lib/wait");
const { sharedDesktop, panelFor, startServer, setMinimizeToTray, showView, openAdvanced } = require("../lib/scenario");

const holder = sharedDesktop();

const ROTATED = "Local read and publish authorization keys rotated.";

// The supervisor ends a window program whose window stayed hidden this long (plus its own
// time to end, longer on a loaded machine).
const HIDDEN_LIFETIME_MS = 30000;

// How long the scenarios give the window or its page to come back after a kill. The product
// aims at 5 s, a figure the footprint benchmark measures on the release build; this sanitized
// build on a loaded machine gets more, and the time taken is reported.
const BACK_AFTER_KILL_MS = 15000;

// How long the window program may take to end once its input has ended. The supervisor, when it
// quits, closes that input and kills the program that is still there 5 s later, before the web
// engine has written the page's storage: a program slower than that loses the user's settings
// on every Quit, so the same 5 s bound applies wherever the program ends with its input.
const INPUT_END_EXIT_MS = 5000;

// A stand-in that records as a publisher's recorder would, prints a line to find in the log
// later, then waits for the test's cue (the file `cue`, when given) before printing `lines`
// flood lines (then writes `cue`.done), and runs on until it is ended.
function recordingScript({ cue, lines = 0 } = {}) {
  const steps = ["out:INF MediaMTX v1.20.1 (stand-in)\\n", "record:2:65536", "out:INF recording before the faults\\n"];
  if (cue) steps.push(`await:${cue}`, `flood:${lines}`, `pidfile:${cue}.done`);
  steps.push("hang");
  return steps.join(";");
}

// Starts MediaMTX on ports of the test's own, so that nothing else on the machine is in the way.
async function startOnOwnPorts(launch) {
  await openAdvanced(launch);
  const fields = ["control-api-port", "webrtc-port", "playback-port"];
  const ports = await freePorts(fields.length);
  for (const [i, field] of fields.entries()) {
    await launch.page.fill(`#${field}`, String(ports[i]));
  }
  await startServer(launch);
}

function parentOf(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, "utf8");
    return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
  } catch {
    return 0;
  }
}

function commandLine(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, "utf8").split("\0");
  } catch {
    return [];
  }
}

// Running processes below `root`, its children first.
function descendants(root) {
  const parents = new Map();
  for (const entry of fs.readdirSync("/proc")) {
    if (/^\d+$/.test(entry) && processAlive(Number(entry))) parents.set(Number(entry), parentOf(entry));
  }
  const found = [];
  const queue = [root];
  while (queue.length > 0) {
    const parent = queue.shift();
    for (const [pid, ppid] of parents) {
      if (ppid === parent) {
        found.push(pid);
        queue.push(pid);
      }
    }
  }
  return found;
}

// The page's renderers under a window program: the web engine's zygote forks them, so they
// are its children whatever their own command line says.
function renderersOf(windowPid) {
  return descendants(windowPid).filter((pid) => commandLine(parentOf(pid)).join(" ").includes("--type=zygote"));
}

async function onlyWindowProgram(launch, what) {
  return waitFor(() => (launch.windowProgramPids().length === 1 ? launch.windowProgramPids()[0] : 0), {
    what,
  });
}

// Closes the window with the tray option on and waits until the supervisor has ended the
// hidden window's program.
async function closeToTrayUntilWindowGone(launch) {
  await launch.closeWindow();
  await launch.waitWindowViewable(false);
  await waitFor(() => launch.windowProgramPids().length === 0, {
    timeout: HIDDEN_LIFETIME_MS + 20000,
    what: "the hidden window's program to end",
    describe: () => launch.describe(),
  });
}

// The number of lines the Logs view says it keeps.
let lastCount = "";
async function logCount(launch) {
  lastCount = await launch.page.text("#log-count");
  return Number(/^([\d,]+) lines?$/.exec(lastCount)[1].replace(/,/g, ""));
}

// Every line of the Logs view, oldest first, read as a reader would: from the top, a screen
// at a time, down to the end (the view draws only the rows in and around the visible ones).
async function readWholeLog(launch) {
  const { lines, gaps } = await launch.page.evaluate(
    `(async () => {
      const output = document.getElementById("log-output");
      const drawnFrame = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      const lines = [];
      let gaps = 0;
      output.scrollTop = 0;
      await drawnFrame();
      for (let screens = 0; screens < 10000; screens++) {
        const drawn = [...output.querySelectorAll(".log-line")].map((line) => line.textContent);
        const last = lines.length === 0 ? -1 : drawn.lastIndexOf(lines[lines.length - 1]);
        if (lines.length > 0 && last < 0) gaps++;
        lines.push(...drawn.slice(last + 1));
        if (output.scrollTop + output.clientHeight >= output.scrollHeight - 1) break;
        output.scrollTop += output.clientHeight;
        await drawnFrame();
      }
      return { lines, gaps };
    })()`,
    { timeout: 60000 },
  );
  assert.equal(gaps, 0, "each screen of the log continues the one above it");
  return lines;
}

describe("the window program", () => {
  test("the renderer dying brings the page back with the earlier lines; a termination request ends all", { timeout: 180000 }, async (t) => {
    const panel = panelFor(t, holder, "renderer");
    const launch = await panel.launch({ env: { FAKE_MEDIAMTX_SCRIPT: recordingScript() } });
    await setMinimizeToTray(launch, true);
    await startOnOwnPorts(launch);
    const [mediamtx] = panel.mediamtxPids();
    await showView(launch, "logs");
    await launch.page.waitForLogLine(/recording before the faults$/);
    // MediaMTX's lines, as the supervisor keeps them (the page's own notices are its own).
    const linesBefore = (await launch.page.logLines()).map((line) => line.message).filter((message) => message.startsWith("INF "));
    assert.ok(linesBefore.length >= 3, `MediaMTX's lines are shown: ${linesBefore}`);

    // The renderer is killed (a crash, the out-of-memory killer): the page loads again in the
    // same window and gets the log again, in the same order.
    const windowPid = await onlyWindowProgram(launch, "one window program");
    const renderers = renderersOf(windowPid);
    assert.equal(
      renderers.length,
      1,
      `one renderer under the window program, among:\n${descendants(windowPid).map((pid) => `${pid} < ${parentOf(pid)}: ${commandLine(pid).join(" ").slice(0, 160)}`).join("\n")}`,
    );
    process.kill(renderers[0], "SIGKILL");
    await waitFor(() => !processAlive(renderers[0]), { what: "the renderer to end" });
    const killed = Date.now();
    await launch.waitForPage({ timeout: BACK_AFTER_KILL_MS });
    await showView(launch, "logs");
    await t.test("the earlier lines, in order", async () => {
      let seen = [];
      await waitFor(async () => {
        const messages = (await launch.page.logLines()).map((line) => line.message);
        seen = messages;
        return linesBefore.every((message) => messages.includes(message)) && messages;
      }, {
        timeout: Math.max(500, BACK_AFTER_KILL_MS - (Date.now() - killed)),
        what: "the earlier log lines on the new page",
        describe: () => `expected: ${JSON.stringify(linesBefore)}\nshown: ${JSON.stringify(seen)}`,
      }).then((messages) => {
        const shown = messages.filter((message) => linesBefore.includes(message));
        assert.deepEqual(shown, linesBefore, "the earlier lines come back in their order");
      });
    });
    t.diagnostic(`page back ${Date.now() - killed} ms after the renderer was killed`);
    assert.deepEqual(launch.windowProgramPids(), [windowPid], "the same window program shows the new page");
    assert.ok(processAlive(mediamtx), "MediaMTX kept running");
    assert.equal(await launch.page.text("#status-text"), "Online");

    // A termination request (a service manager, `kill`) while the window is shown, the tray
    // option is on and MediaMTX records: the application ends in order, with code 0, and
    // takes MediaMTX and the window program with it.
    await launch.kill("SIGTERM");
    assert.deepEqual(await launch.waitExit(), { code: 0, signal: null });
    assert.equal(processAlive(mediamtx), false, "MediaMTX ended with the application");
    assert.equal(processAlive(windowPid), false, "the window program ended with the application");
  });

  test("the window program dying while shown comes back; the supervisor dying ends both programs", { timeout: 180000 }, async (t) => {
    const panel = panelFor(t, holder, "faults");
    const launch = await panel.launch({ env: { FAKE_MEDIAMTX_SCRIPT: recordingScript() } });
    await startOnOwnPorts(launch);
    const [mediamtx] = panel.mediamtxPids();
    const windowPid = await onlyWindowProgram(launch, "one window program");

    // The window program is killed while shown: the supervisor starts it again.
    process.kill(windowPid, "SIGKILL");
    const programKilled = Date.now();
    const second = await waitFor(() => launch.windowProgramPids().find((pid) => pid !== windowPid), {
      timeout: BACK_AFTER_KILL_MS,
      what: "a new window program",
    });
    const timeLeft = () => Math.max(100, BACK_AFTER_KILL_MS - (Date.now() - programKilled));
    await launch.mainWindow({ timeout: timeLeft() });
    await launch.waitWindowViewable(true, { timeout: timeLeft() });
    t.diagnostic(`window back ${Date.now() - programKilled} ms after its program was killed`);
    await launch.waitForPage();
    // (Its form may show older values than the last ones typed: the killed program had no
    // time to write the page's storage. What runs is told by the supervisor.)
    assert.equal((await launch.invoke("server_status")).running, true);
    assert.ok(processAlive(mediamtx), "MediaMTX kept running");
    assert.equal(launch.exited, null);

    // The supervisor is killed: the window program sees its input close and MediaMTX its
    // parent die; neither outlives it.
    const supervisorKilled = Date.now();
    await launch.kill("SIGKILL");
    const ended = {};
    await Promise.all([
      waitFor(() => !processAlive(second) && panel.windowPids().length === 0, {
        timeout: INPUT_END_EXIT_MS - (Date.now() - supervisorKilled),
        what: "the window program to end with the supervisor",
      }).then(() => { ended.window = Date.now() - supervisorKilled; }),
      waitFor(() => panel.mediamtxPids().length === 0, {
        timeout: 2000 - (Date.now() - supervisorKilled),
        what: "MediaMTX to end with the supervisor",
      }).then(() => { ended.mediamtx = Date.now() - supervisorKilled; }),
    ]);
    t.diagnostic(`after the supervisor was killed, the window program ended in ${ended.window} ms, MediaMTX in ${ended.mediamtx} ms`);
  });

  test("with no window program: lines are kept, the tray and a second launch show the window, Quit ends all", { timeout: 300000 }, async (t) => {
    const lineCount = 2000;
    const panel = panelFor(t, holder, "hidden");
    const cue = path.join(panel.root, "print-lines");
    const launch = await panel.launch({ env: { FAKE_MEDIAMTX_SCRIPT: recordingScript({ cue, lines: lineCount }) } });
    await setMinimizeToTray(launch, true);
    // A line of the page's own, before the server starts: it must come back with the window.
    await launch.page.click("#regenerate-auth");
    await waitFor(() => launch.page.evaluate(`document.getElementById("auth-confirm-dialog").open`), { what: "the rotation dialog" });
    await launch.page.click("#auth-confirm-accept");
    await launch.page.waitForLogLine(ROTATED);
    await startOnOwnPorts(launch);
    const [mediamtx] = panel.mediamtxPids();
    await showView(launch, "logs");
    await launch.page.waitForLogLine(/recording before the faults$/);

    const linesBefore = await logCount(launch);

    // The stand-in prints while no window exists; a tray click brings one, with every line
    // in the Logs view, in order, after the earlier ones.
    await closeToTrayUntilWindowGone(launch);
    fs.writeFileSync(cue, "");
    await waitFor(() => fs.existsSync(`${cue}.done`), { what: "the stand-in to print its lines" });
    assert.deepEqual(launch.windowProgramPids(), [], "the lines came while no window program ran");
    await launch.clickTrayIcon(1);
    await launch.mainWindow();
    await launch.waitWindowViewable(true);
    const shownAt = Date.now();
    await launch.waitForPage();
    assert.ok(await launch.page.visible("#logs-view"), "the page shows the view the user left");
    await t.test(`all ${lineCount} lines, in order`, async () => {
      await waitFor(async () => (await logCount(launch)) >= linesBefore + lineCount, {
        timeout: 30000,
        what: "the Logs view to count the new lines",
        describe: () => `last count ${lastCount}`,
      });
      t.diagnostic(`${lineCount} lines counted ${Date.now() - shownAt} ms after the window was shown`);
      const messages = await readWholeLog(launch);
      const numbers = messages.map((message) => / flood line (\d+)$/.exec(message)).filter(Boolean).map((match) => Number(match[1]));
      assert.deepEqual(numbers, Array.from({ length: lineCount }, (_, i) => i), "all lines, in order, once each");
      const rotated = messages.findIndex((message) => message.endsWith(ROTATED));
      const earlier = messages.findIndex((message) => message.endsWith("recording before the faults"));
      const firstFlood = messages.findIndex((message) => / flood line 0$/.test(message));
      assert.ok(rotated >= 0 && rotated < earlier, "the page's own line from before the server started is there, in its place");
      assert.ok(earlier >= 0 && earlier < firstFlood, "the lines from before the window closed come first");
    });
    assert.equal(await launch.page.text("#status-text"), "Online");
    assert.ok(processAlive(mediamtx), "MediaMTX kept running");

    // A second launch brings the window while none runs, and ends with 0.
    await closeToTrayUntilWindowGone(launch);
    const other = await panel.launch({ waitForPage: false });
    const otherWindowPrograms = [];
    const otherWatch = other.watchWhileRunning(() => otherWindowPrograms.push(...other.windowProgramPids()));
    assert.deepEqual(await other.waitExit({ timeout: 30000 }), { code: 0, signal: null });
    const otherSamples = await otherWatch.done;
    assert.ok(otherSamples > 0, "the second launch was watched while it ran");
    assert.deepEqual(otherWindowPrograms, [], "the second launch started no window program of its own");
    await launch.mainWindow();
    await launch.waitWindowViewable(true);
    await launch.waitForPage();
    await launch.page.waitForText("#status-text", "Online");

    // Quit from the tray menu while no window program runs: code 0, and MediaMTX is gone.
    await closeToTrayUntilWindowGone(launch);
    // Watched from before the menu opens until the application has ended.
    const windowPrograms = new Set();
    const watch = launch.watchWhileRunning(() => {
      for (const pid of panel.windowPids()) windowPrograms.add(pid);
    });
    await chooseTrayItem(launch, 2, { step: "tray-quit" });
    watch.now(); // as Quit is chosen
    assert.deepEqual(await launch.waitExit(), { code: 0, signal: null });
    const samples = await watch.done;
    assert.equal(processAlive(mediamtx), false, "MediaMTX ended with the application");
    assert.ok(samples > 1, `the window programs were sampled while Quit ran (${samples} samples)`);
    assert.deepEqual([...windowPrograms], [], "no window program was started to quit");
  });
});
