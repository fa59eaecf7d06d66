"use strict";

// The server: whether it runs and with which settings, the power button, and the rotation of
// the keys, which restarts a running server.
const Server = (() => {
  let running = false;
  let runningSnapshot = null;
  // Counts the changes of the running flag made from state events and the page's own stop, so
  // that an answer to an earlier status request cannot undo a newer one.
  let runningVersion = 0;
  // A start that the backend accepted while its state event has not arrived yet: the server
  // runs, though the running flag does not show it so far.
  let startAwaitingEvent = false;
  // The power button's or a rotation's commands while they run; the two never overlap.
  let serverTask = null;
  let pendingConfirmation = null;

  function withoutRetention(settings) {
    const copy = Object.assign({}, settings);
    delete copy.retentionGigabytes;
    return JSON.stringify(copy);
  }

  function needsRestart() {
    return running && isPlainObject(runningSnapshot) && withoutRetention(Settings.values()) !== withoutRetention(runningSnapshot);
  }

  function renderServerState() {
    const restart = needsRestart();
    byId("status-text").textContent = restart ? "Needs restart" : running ? "Online" : "Offline";
    const orb = byId("status-orb");
    orb.classList.toggle("is-on", running && !restart);
    orb.classList.toggle("is-off", !running);
    orb.classList.toggle("is-restart", restart);
    const power = byId("power-button");
    power.textContent = running ? "Stop server" : "Start server";
    power.setAttribute("aria-pressed", running ? "true" : "false");
    power.classList.toggle("is-stop", running);
    byId("footer-state").textContent = restart
      ? "Changes will apply when restarted"
      : running
        ? "MediaMTX session active"
        : "Ready to configure";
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
        power.disabled = false;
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

  function onPowerButton() {
    if (serverTask !== null) return;
    runServerTask(async () => {
      try {
        if (running) {
          await Bridge.invoke("stop_server");
          running = false;
          runningVersion += 1;
          startAwaitingEvent = false;
          runningSnapshot = null;
          renderServerState();
        } else {
          await startServer();
        }
      } catch (error) {
        Log.append(Bridge.errorText(error), "error");
      }
    });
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
    const keptKeys = Keys.current();
    const wasRunning = serverRuns();
    Keys.replace(Keys.fresh());
    try {
      if (wasRunning) {
        await Bridge.invoke("stop_server");
        startAwaitingEvent = false;
        await startServer();
      }
      Log.append("Local read and publish authorization keys rotated.", "notice");
    } catch (failure) {
      Keys.replace(keptKeys);
      if (wasRunning) {
        try {
          await startServer();
        } catch (restartFailure) {
          Log.append("Could not restore the previous server credentials: " + Bridge.errorText(restartFailure), "error");
        }
      }
      Log.append("Could not apply rotated authorization keys: " + Bridge.errorText(failure), "error");
    }
  }

  function onStateEvent(isRunning) {
    running = isRunning === true;
    runningVersion += 1;
    startAwaitingEvent = false;
    if (!running) runningSnapshot = null;
    renderServerState();
    if (running) {
      Media.refreshAfterStart();
    } else {
      Media.cancelRetry();
      Media.refresh();
    }
  }

  // Asks the backend whether a server runs already, as when the page is loaded again while it
  // does.
  function askStatus() {
    const versionAsked = runningVersion;
    Bridge.invoke("server_status").then(
      (status) => {
        const answer = isPlainObject(status) ? status : {};
        const settings = isPlainObject(answer.settings) ? answer.settings : null;
        if (runningVersion === versionAsked) {
          running = answer.running === true;
          runningSnapshot = settings;
        } else if (answer.running === true && running && runningSnapshot === null) {
          // A newer state event decides whether the server runs; this answer can still tell
          // the settings it runs with, when both agree that it runs.
          runningSnapshot = settings;
        }
        renderServerState();
      },
      () => {}
    );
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
    render: renderServerState,
    onStateEvent,
    askStatus,
    attach,
  };
})();
