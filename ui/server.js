"use strict";

// The server: whether it runs and with which settings, the power button, and the rotation of
// the keys, which restarts a running server.
const Server = (() => {
  let running = false;
  // MediaMTX ended unexpectedly and the backend will start it again: the page counts the
  // server as running meanwhile, so a stop cancels the restart and a rotation restarts with
  // the new keys rather than leaving the old ones to come back.
  let restarting = false;
  let restartCheckTimer = null;
  let runningSnapshot = null;
  // Counts the changes of the running flag made from state events and the page's own stop, so
  // that an answer to an earlier status request cannot undo a newer one.
  let runningVersion = 0;
  // A start that the backend accepted while its state event has not arrived yet: the server
  // runs, though the running flag does not show it so far.
  let startAwaitingEvent = false;
  // The power button's or a rotation's commands while they run; the two never overlap.
  let serverTask = null;
  // "starting" from the call of start_server until the state event says the server runs (or
  // the start fails); "stopping" from the call of stop_server until the server is known to
  // have stopped. The power button waits meanwhile.
  let transition = null;
  let pendingConfirmation = null;

  function withoutRetention(settings) {
    const copy = Object.assign({}, settings);
    delete copy.retentionGigabytes;
    return JSON.stringify(copy);
  }

  function needsRestart() {
    return running && !restarting && isPlainObject(runningSnapshot) && withoutRetention(Settings.values()) !== withoutRetention(runningSnapshot);
  }

  const TRANSITION_TEXT = { starting: "Starting\u2026", stopping: "Stopping\u2026" };
  // How often the page asks again while a restart waits, to see it given up.
  const RESTART_CHECK_MS = 2000;
  // After an end, the backend may still be deciding on a restart: the page asks once at once
  // and once more after this long.
  const END_SECOND_LOOK_MS = 1500;

  function renderServerState() {
    const restart = needsRestart();
    const pending = transition !== null;
    const waiting = !pending && restarting;
    byId("status-text").textContent = pending
      ? TRANSITION_TEXT[transition]
      : waiting
        ? "Restarting\u2026"
        : restart
          ? "Needs restart"
          : running
            ? "Online"
            : "Offline";
    const orb = byId("status-orb");
    orb.classList.toggle("is-pending", pending);
    orb.classList.toggle("is-on", !pending && running && !restart && !waiting);
    orb.classList.toggle("is-off", !pending && !running);
    orb.classList.toggle("is-restart", !pending && (restart || waiting));
    const power = byId("power-button");
    power.textContent = pending ? TRANSITION_TEXT[transition] : running ? "Stop server" : "Start server";
    power.disabled = pending || serverTask !== null;
    power.setAttribute("aria-pressed", running ? "true" : "false");
    power.classList.toggle("is-stop", running);
    byId("footer-state").textContent = waiting
      ? "MediaMTX stopped unexpectedly and will start again"
      : restart
        ? "Changes will apply when restarted"
        : running
          ? "MediaMTX session active"
          : "Ready to configure";
  }

  function setRestarting(value) {
    restarting = value;
    if (restartCheckTimer !== null) {
      window.clearTimeout(restartCheckTimer);
      restartCheckTimer = null;
    }
    // A restart that is given up sends no event: the page looks until the wait is over.
    if (restarting) restartCheckTimer = window.setTimeout(() => askStatus(), RESTART_CHECK_MS);
  }

  // Runs the power button's or a rotation's commands with both controls disabled, after any
  // such commands still running: a start, a stop and a rotation's restart never interleave, so
  // the keys the server was started with are always the keys shown and stored.
  async function runServerTask(work) {
    while (serverTask !== null) await serverTask;
    const power = byId("power-button");
    const rotate = byId("regenerate-auth");
    power.disabled = true;
    rotate.disabled = true;
    const task = (async () => {
      try {
        await work();
      } finally {
        power.disabled = transition !== null;
        rotate.disabled = false;
      }
    })();
    serverTask = task.catch(() => {});
    try {
      await task;
    } finally {
      serverTask = null;
    }
  }

  // Starts the server with the form values and the current keys; the running flag follows the
  // backend's state event, only the snapshot is taken here.
  async function startServer() {
    await Bridge.invoke("start_server", { settings: Settings.serverSettings(Settings.values()) });
    startAwaitingEvent = true;
    runningSnapshot = Settings.values();
  }

  // Whether a server runs as far as the page knows, counting a start whose event is still due.
  function serverRuns() {
    return running || startAwaitingEvent;
  }

  function setTransition(value) {
    transition = value;
    renderServerState();
  }

  function onPowerButton() {
    if (serverTask !== null || transition !== null) return;
    runServerTask(async () => {
      const stopping = running;
      const action = stopping ? "stop" : "start";
      try {
        setTransition(stopping ? "stopping" : "starting");
        if (stopping) {
          await Bridge.invoke("stop_server");
          running = false;
          setRestarting(false);
          runningVersion += 1;
          startAwaitingEvent = false;
          runningSnapshot = null;
          // The backend answers a stop once the server has ended: the stop is over even when
          // no state event follows, as when the server had already gone.
          transition = null;
          renderServerState();
        } else {
          await startServer();
          // "Starting…" stays until the state event tells that the server runs.
        }
        ActionAlert.succeeded(action);
      } catch (error) {
        const text = Bridge.errorText(error);
        Log.keep(text, "error");
        setTransition(null);
        ActionAlert.show(action, (stopping ? "Could not stop the server: " : "Could not start the server: ") + text);
      }
    });
  }

  // The start the panel makes by itself when it opens, as the power button would; nothing
  // when a server runs or a start or stop is under way.
  function startOnOpen() {
    if (serverRuns()) return;
    onPowerButton();
  }

  // Key rotation.

  function askToRotate() {
    const dialog = byId("auth-confirm-dialog");
    return new Promise((resolve) => {
      pendingConfirmation = resolve;
      if (!dialog.open) dialog.showModal();
    });
  }

  function answerConfirmation(answer) {
    const dialog = byId("auth-confirm-dialog");
    if (dialog.open) dialog.close();
    const resolve = pendingConfirmation;
    pendingConfirmation = null;
    if (resolve) resolve(answer);
  }

  async function onRotateKeys() {
    if (!(await askToRotate())) return;
    await runServerTask(rotateKeys);
  }

  async function rotateKeys() {
    const button = byId("regenerate-auth");
    const label = button.textContent;
    button.textContent = "Rotating\u2026";
    try {
      await rotateAndRestart();
    } finally {
      button.textContent = label;
    }
  }

  async function rotateAndRestart() {
    const keptKeys = Keys.current();
    // A page that believes the server stopped asks first: a restart may be waiting, and the
    // backend must then hear of the new keys.
    if (!serverRuns()) await askStatusNow();
    const wasRunning = serverRuns();
    Keys.replace(Keys.fresh());
    try {
      if (wasRunning) {
        await Bridge.invoke("stop_server");
        startAwaitingEvent = false;
        if (restarting) {
          // The stop cancelled the waiting restart.
          running = false;
          runningVersion += 1;
          setRestarting(false);
          runningSnapshot = null;
          renderServerState();
        }
        await startServer();
      }
      Log.keep("Local read and publish authorization keys rotated.", "notice");
      ActionAlert.succeeded("rotate");
    } catch (failure) {
      Keys.replace(keptKeys);
      let restoreFailure = null;
      if (wasRunning) {
        try {
          await startServer();
        } catch (restartFailure) {
          restoreFailure = "Could not restore the previous server credentials: " + Bridge.errorText(restartFailure);
          Log.keep(restoreFailure, "error");
        }
      }
      const text = "Could not apply rotated authorization keys: " + Bridge.errorText(failure);
      Log.keep(text, "error");
      ActionAlert.show("rotate", restoreFailure === null ? text : text + ". " + restoreFailure);
    }
  }

  function onStateEvent(isRunning) {
    running = isRunning === true;
    runningVersion += 1;
    startAwaitingEvent = false;
    setRestarting(false);
    // Either state ends a start or a stop in progress: a server that ends at once after its
    // start ends the start as well.
    transition = null;
    if (!running) runningSnapshot = null;
    renderServerState();
    if (running) {
      Media.refreshAfterStart();
      // The settings it runs with, whoever started it: a restart brings back the settings in
      // force when it ended, not the form's.
      askRunningSettings();
    } else {
      Media.cancelRetry();
      Media.refresh();
      // Whether a restart will follow.
      const versionEnded = runningVersion;
      askStatus(true);
      window.setTimeout(() => {
        if (runningVersion === versionEnded && !serverRuns()) askStatus(true);
      }, END_SECOND_LOOK_MS);
    }
  }

  // Takes a server_status answer given while no newer state event came.
  function applyStatus(answer) {
    const settings = isPlainObject(answer.settings) ? answer.settings : null;
    const waits = answer.running !== true && answer.restarting === true;
    running = answer.running === true || waits;
    runningSnapshot = running ? settings : null;
    setRestarting(waits);
  }

  function statusAnswer(status) {
    return isPlainObject(status) ? status : {};
  }

  // Asks the backend whether a server runs, or a restart waits, as when the page is loaded
  // again while one does. After an end (`afterEnd`), only a waiting restart is taken from the
  // answer: that the server runs again comes with its state event, before the answer.
  function askStatus(afterEnd = false) {
    const versionAsked = runningVersion;
    Bridge.invoke("server_status").then(
      (status) => {
        const answer = statusAnswer(status);
        if (runningVersion === versionAsked) {
          if (!afterEnd || (answer.running !== true && answer.restarting === true)) applyStatus(answer);
        } else if (answer.running === true && running && runningSnapshot === null) {
          // A newer state event decides whether the server runs; this answer can still tell
          // the settings it runs with, when both agree that it runs.
          runningSnapshot = isPlainObject(answer.settings) ? answer.settings : null;
        }
        renderServerState();
      },
      () => {
        // Unanswered: a waiting restart is looked at again later.
        if (restarting && runningVersion === versionAsked) setRestarting(true);
      }
    );
  }

  // The same, for a rotation that must know before it goes on; a failed answer leaves the
  // page's belief as it was.
  async function askStatusNow() {
    const versionAsked = runningVersion;
    try {
      const answer = statusAnswer(await Bridge.invoke("server_status"));
      if (runningVersion === versionAsked) applyStatus(answer);
      renderServerState();
    } catch (_) {
      // Nothing better known.
    }
  }

  // After a state event that says the server runs: the settings it runs with. The event
  // decides that it runs; the answer only tells with what, when it agrees.
  function askRunningSettings() {
    const versionAsked = runningVersion;
    Bridge.invoke("server_status").then(
      (status) => {
        const answer = statusAnswer(status);
        if (runningVersion !== versionAsked || !running || answer.running !== true) return;
        if (isPlainObject(answer.settings)) runningSnapshot = answer.settings;
        renderServerState();
      },
      () => {}
    );
  }

  // The storage limit the running server's storage manager holds, as text, when known.
  function limitInForce() {
    return running && isPlainObject(runningSnapshot) && typeof runningSnapshot.retentionGigabytes === "string"
      ? runningSnapshot.retentionGigabytes
      : null;
  }

  // The storage manager took a new limit.
  function noteLimitInForce(limit) {
    if (running && isPlainObject(runningSnapshot)) {
      runningSnapshot = Object.assign({}, runningSnapshot, { retentionGigabytes: limit });
    }
  }

  function attach() {
    byId("regenerate-auth").addEventListener("click", onRotateKeys);
    byId("auth-confirm-accept").addEventListener("click", () => answerConfirmation(true));
    byId("auth-confirm-cancel").addEventListener("click", () => answerConfirmation(false));
    const dialog = byId("auth-confirm-dialog");
    dialog.addEventListener("cancel", (event) => {
      event.preventDefault();
      answerConfirmation(false);
    });
    // However the dialog closes, a waiting rotation gets its answer.
    dialog.addEventListener("close", () => answerConfirmation(false));
    byId("power-button").addEventListener("click", onPowerButton);
  }

  return {
    isRunning: () => running,
    limitInForce,
    noteLimitInForce,
    render: renderServerState,
    onStateEvent,
    askStatus,
    startOnOpen,
    attach,
  };
})();
