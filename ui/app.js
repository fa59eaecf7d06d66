"use strict";

// Pages of the maker that the connection cards link to.
const RECORDING_GUIDE_URL = "https://tavrin.example/guides/recording";
const SITE_SETTINGS_URL = "https://tavrin.example/app/settings";

(function controlPanel() {
  const SETTINGS_STORAGE_KEY = "tavrin-media-server-settings";
  const AUTH_KEYS_STORAGE_KEY = "tavrin-media-server-auth-keys";
  const STREAM_PATH = "orloms";
  const WEB_USER = "tavrin-web-read";
  const EXTENSION_USER = "tavrin-extension-publish";
  const VISIBLE_POLL_MS = 10000;
  const HIDDEN_POLL_MS = 60000;
  const COPIED_LABEL_MS = 1400;
  const GIGABYTE = 1000000000;
  // The panel runs for weeks in the tray: the log keeps only its newest lines.
  const LOG_LIMIT = 20000;
  // Right after a start MediaMTX's control API may not listen yet: a failed media refresh is
  // then tried again this often, for this long, before the ordinary poll takes over.
  const MEDIA_RETRY_MS = 1000;
  const MEDIA_RETRY_WINDOW_MS = 5000;

  // The six settings in the order the backend's records use; every value is text.
  const DEFAULTS = Object.freeze({
    webrtcPort: "8889",
    playbackPort: "9996",
    controlApiPort: "10097",
    outputDirectory: "~/Videos/tavrin",
    retentionGigabytes: "10",
    recordSegmentDuration: "10m",
  });
  const FIELD_IDS = Object.freeze({
    webrtcPort: "webrtc-port",
    playbackPort: "playback-port",
    controlApiPort: "control-api-port",
    outputDirectory: "output-directory",
    retentionGigabytes: "retention-gigabytes",
    recordSegmentDuration: "record-segment-duration",
  });
  const WATCHED_FIELD_IDS = ["output-directory", "retention-gigabytes", "webrtc-port", "playback-port"];

  const byId = (id) => document.getElementById(id);

  // ---- page state (memory only) ----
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
  let connectionHost = "127.0.0.1";
  let authKeys = { web: "", extension: "" };
  // Log entries, oldest first, from logHead on; the slots before it are dropped entries whose
  // place is reclaimed in batches, so dropping the oldest entry costs no copy of the rest.
  let logEntries = [];
  let logHead = 0;
  // Entries dropped because of the limit since the log was last cleared.
  let droppedLogEntries = 0;
  let pollTimer = null;
  let mediaRetryTimer = null;
  let mediaRetryRound = 0;
  let pendingConfirmation = null;

  // ---- backend bridge ----

  // Calls a backend command; a bridge that is missing or throws becomes a rejected promise so
  // every caller handles failure in one place.
  function invoke(command, args) {
    try {
      const bridge = window.orloBridge;
      if (!bridge || typeof bridge.invoke !== "function") {
        return Promise.reject("Backend bridge is unavailable");
      }
      return Promise.resolve(args === undefined ? bridge.invoke(command) : bridge.invoke(command, args));
    } catch (error) {
      return Promise.reject(error);
    }
  }

  function listen(event, handler) {
    const bridge = window.orloBridge;
    if (bridge && typeof bridge.listen === "function") {
      bridge.listen(event, handler);
    }
  }

  function jsonText(value) {
    try {
      const json = JSON.stringify(value);
      return json === undefined ? String(value) : json;
    } catch (_) {
      return String(value);
    }
  }

  // The bridge rejects with the backend's error string; anything else is shown as its message
  // or, failing that, as its JSON text.
  function errorText(error) {
    if (typeof error === "string") return error;
    if (error instanceof Error) return error.message;
    return jsonText(error);
  }

  // ---- local storage ----

  // Returns the parsed value, or undefined when nothing usable is stored (absent or not JSON).
  function readStoredJson(key) {
    let raw = null;
    try {
      raw = window.localStorage.getItem(key);
    } catch (_) {
      return undefined;
    }
    if (raw === null) return undefined;
    try {
      return JSON.parse(raw);
    } catch (_) {
      return undefined;
    }
  }

  function writeStoredJson(key, value) {
    try {
      window.localStorage.setItem(key, JSON.stringify(value));
    } catch (_) {
      // Storage full or refused: the page goes on with what it has in memory.
    }
  }

  function isPlainObject(value) {
    return value !== null && typeof value === "object" && !Array.isArray(value);
  }

  // The stored settings object; anything that is not an object counts as nothing stored.
  function readStoredSettings() {
    const stored = readStoredJson(SETTINGS_STORAGE_KEY);
    return isPlainObject(stored) ? stored : {};
  }

  // ---- authorization keys ----

  function makeKey(user) {
    const bytes = new Uint8Array(24);
    window.crypto.getRandomValues(bytes);
    let secret = "";
    for (const byte of bytes) secret += byte.toString(16).padStart(2, "0");
    return "Basic " + window.btoa(user + ":" + secret);
  }

  // Shows the scheme and the last four characters of the token. A key without a scheme is
  // masked whole rather than shown as a bare scheme.
  function maskKey(key) {
    const text = String(key);
    const space = text.indexOf(" ");
    const scheme = space < 0 ? "" : text.slice(0, space);
    let token = space < 0 ? text : text.slice(space + 1);
    const end = token.indexOf(" ");
    if (end >= 0) token = token.slice(0, end);
    const maskedToken = token.length > 4 ? "\u2022".repeat(8) + token.slice(-4) : token;
    return space < 0 ? maskedToken : scheme + " " + maskedToken;
  }

  function isUsableKey(value) {
    return typeof value === "string" && value.length > 0;
  }

  // Loads the stored keys, making whatever is missing. Returns the log notices to add once the
  // log exists.
  function loadKeys() {
    const stored = readStoredJson(AUTH_KEYS_STORAGE_KEY);
    if (stored === undefined) {
      authKeys = { web: makeKey(WEB_USER), extension: makeKey(EXTENSION_USER) };
      writeStoredJson(AUTH_KEYS_STORAGE_KEY, authKeys);
      return [];
    }
    const notices = [];
    const web = isPlainObject(stored) && isUsableKey(stored.web) ? stored.web : null;
    const extension = isPlainObject(stored) && isUsableKey(stored.extension) ? stored.extension : null;
    authKeys = {
      web: web === null ? makeKey(WEB_USER) : web,
      extension: extension === null ? makeKey(EXTENSION_USER) : extension,
    };
    if (extension === null) {
      notices.push("The stored extension authorization key was unusable and has been replaced; paste the new key into the Orlo Recorder extension.");
    }
    if (web === null) {
      notices.push("The stored web authorization key was unusable and has been replaced; enter the new key in the Tavrin website settings.");
    }
    if (notices.length > 0) writeStoredJson(AUTH_KEYS_STORAGE_KEY, authKeys);
    return notices;
  }

  function renderKeys() {
    renderKey(byId("web-auth-key"), authKeys.web);
    renderKey(byId("extension-auth-key"), authKeys.extension);
  }

  function renderKey(display, key) {
    const wasRevealed = display.dataset.revealed === "true";
    const masked = maskKey(key);
    display.dataset.secret = key;
    display.dataset.masked = masked;
    display.dataset.revealed = "false";
    display.textContent = masked;
    if (wasRevealed) {
      for (const button of revealButtonsFor(display.id)) setRevealLook(button, false);
    }
  }

  function revealButtonsFor(id) {
    return Array.from(document.querySelectorAll("[data-reveal-target]")).filter(
      (button) => button.dataset.revealTarget === id
    );
  }

  function setRevealLook(button, revealed) {
    button.classList.toggle("is-visible", revealed);
    button.setAttribute("aria-pressed", revealed ? "true" : "false");
    button.setAttribute("aria-label", revealed ? "Hide authorization" : "Show authorization");
  }

  // ---- form ----

  // The six settings as text in the fixed order; an empty input (a number input holding no
  // number reads as empty) gives the default.
  function formValues() {
    const values = {};
    for (const key of Object.keys(DEFAULTS)) {
      const value = byId(FIELD_IDS[key]).value;
      values[key] = value === "" ? DEFAULTS[key] : value;
    }
    return values;
  }

  function storageSettings(values) {
    return { outputDirectory: values.outputDirectory, retentionGigabytes: values.retentionGigabytes };
  }

  function serverSettings(values) {
    return {
      webrtcPort: values.webrtcPort,
      playbackPort: values.playbackPort,
      controlApiPort: values.controlApiPort,
      outputDirectory: values.outputDirectory,
      retentionGigabytes: values.retentionGigabytes,
      recordSegmentDuration: values.recordSegmentDuration,
      webAuth: authKeys.web,
      extensionAuth: authKeys.extension,
    };
  }

  function isPresent(value) {
    return value !== undefined && value !== null;
  }

  function fillForm() {
    const stored = readStoredSettings();
    const initial = {};
    for (const key of Object.keys(DEFAULTS)) {
      initial[key] = isPresent(stored[key]) ? String(stored[key]) : DEFAULTS[key];
    }
    if (!isPresent(stored.playbackPort) && isPresent(stored.hlsPort)) {
      initial.playbackPort = String(stored.hlsPort);
    }
    for (const key of Object.keys(DEFAULTS)) byId(FIELD_IDS[key]).value = initial[key];
    byId("minimize-to-tray").checked = stored.minimizeToTray === true;
  }

  // ---- rendering ----

  function renderAddresses() {
    const values = formValues();
    const live = "http://" + connectionHost + ":" + values.webrtcPort + "/" + STREAM_PATH;
    byId("live-address").textContent = live;
    byId("site-live-address").textContent = live;
    byId("recorded-address").textContent = "http://" + connectionHost + ":" + values.playbackPort + "/" + STREAM_PATH;
  }

  function withoutRetention(settings) {
    const copy = Object.assign({}, settings);
    delete copy.retentionGigabytes;
    return JSON.stringify(copy);
  }

  function needsRestart() {
    return running && isPlainObject(runningSnapshot) && withoutRetention(formValues()) !== withoutRetention(runningSnapshot);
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

  function durationText(seconds) {
    if (seconds >= 86400) {
      const days = Math.floor(seconds / 86400);
      const hours = Math.floor((seconds - days * 86400) / 3600);
      return hours > 0 ? days + "d " + hours + "h" : days + "d";
    }
    const hours = Math.floor(seconds / 3600);
    const minutes = Math.floor((seconds - hours * 3600) / 60);
    return hours > 0 ? hours + "h " + minutes + "m" : Math.max(1, minutes) + "m";
  }

  function isCount(value) {
    return typeof value === "number" && Number.isFinite(value) && value >= 0;
  }

  // An answer of another shape than the backend's fails the refresh like a refused command.
  function checkedStorageStatus(status) {
    if (isPlainObject(status) && isCount(status.usedBytes) && isCount(status.limitBytes) && isCount(status.recordedSeconds)) {
      return status;
    }
    throw "Unexpected storage status answer: " + jsonText(status);
  }

  function checkedMediaStatus(status) {
    if (
      isPlainObject(status) &&
      typeof status.available === "boolean" &&
      typeof status.receiving === "boolean" &&
      Number.isInteger(status.liveViewerCount) &&
      status.liveViewerCount >= 0
    ) {
      return status;
    }
    throw "Unexpected media status answer: " + jsonText(status);
  }

  function renderStorage(status) {
    const used = status.usedBytes;
    const limit = status.limitBytes;
    const recorded = status.recordedSeconds;
    const error = byId("storage-error");
    error.hidden = true;
    const percent = limit > 0 ? Math.min(100, (used / limit) * 100) : 0;
    byId("storage-usage-label").textContent =
      (used / GIGABYTE).toFixed(1) + " GB / " + (limit / GIGABYTE).toFixed(0) + " GB";
    byId("storage-usage-percent").textContent = "(" + percent.toFixed(0) + "%)";
    const fill = byId("storage-meter-fill");
    fill.style.width = percent + "%";
    fill.classList.toggle("is-warning", percent >= 80);
    byId("storage-recorded-time").textContent =
      "Total time recorded so far: " + (recorded > 0 ? durationText(recorded) : "unavailable");
    const rate = recorded > 0 ? used / recorded : 0;
    byId("storage-time-estimate").textContent =
      rate > 0
        ? "Estimated time remaining before loss of older video: " + durationText(Math.max(0, limit - used) / rate)
        : "Estimated time remaining before loss of older video: unavailable until recordings are measured";
  }

  function renderStorageFailure(failure) {
    byId("storage-recorded-time").textContent = "Total time recorded so far: unavailable";
    byId("storage-time-estimate").textContent = "Estimated time remaining before loss of older video: unavailable";
    const error = byId("storage-error");
    error.textContent = "Error: " + errorText(failure);
    error.hidden = false;
  }

  function refreshStorage() {
    const request = { settings: storageSettings(formValues()) };
    return invoke("storage_status", request).then(checkedStorageStatus).then(renderStorage, renderStorageFailure);
  }

  function renderMedia(status) {
    const available = status.available === true;
    const receiving = status.receiving === true;
    const orb = byId("recording-status-orb");
    orb.classList.toggle("is-on", receiving);
    orb.classList.toggle("is-off", available && !receiving);
    orb.classList.toggle("is-error", !available);
    byId("recording-status-text").textContent = !available
      ? "Server offline"
      : receiving
        ? "Receiving live video"
        : "Not receiving";
    const count = status.liveViewerCount;
    byId("live-viewer-count").textContent = count + " live viewer" + (count === 1 ? "" : "s");
    byId("viewer-status-icon").classList.toggle("is-error", !available);
  }

  function renderMediaFailure() {
    const orb = byId("recording-status-orb");
    orb.classList.remove("is-on", "is-off");
    orb.classList.add("is-error");
    byId("recording-status-text").textContent = "Status unavailable";
    byId("live-viewer-count").textContent = "Live viewers unavailable";
    byId("viewer-status-icon").classList.add("is-error");
  }

  // Resolves to whether the refresh succeeded.
  function refreshMedia() {
    return invoke("media_status", { authorization: authKeys.web })
      .then(checkedMediaStatus)
      .then(
        (status) => {
          renderMedia(status);
          return true;
        },
        () => {
          renderMediaFailure();
          return false;
        }
      );
  }

  function cancelMediaRetry() {
    mediaRetryRound += 1;
    if (mediaRetryTimer !== null) window.clearTimeout(mediaRetryTimer);
    mediaRetryTimer = null;
  }

  // The refresh that follows a start, tried again while the control API comes up. A later state
  // event ends the round.
  function refreshMediaAfterStart() {
    cancelMediaRetry();
    const round = mediaRetryRound;
    const deadline = Date.now() + MEDIA_RETRY_WINDOW_MS;
    const attempt = () =>
      refreshMedia().then((ok) => {
        if (ok || round !== mediaRetryRound || Date.now() + MEDIA_RETRY_MS > deadline) return;
        mediaRetryTimer = window.setTimeout(() => {
          mediaRetryTimer = null;
          attempt();
        }, MEDIA_RETRY_MS);
      });
    attempt();
  }

  // ---- polling ----

  function armPolling() {
    if (pollTimer !== null) window.clearInterval(pollTimer);
    const period = document.visibilityState === "hidden" ? HIDDEN_POLL_MS : VISIBLE_POLL_MS;
    pollTimer = window.setInterval(() => {
      refreshStorage();
      refreshMedia();
    }, period);
  }

  // ---- log ----

  const timeFormat = new Intl.DateTimeFormat(undefined, {
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
    hourCycle: "h23",
  });

  function logLineElement(entry) {
    const line = document.createElement("span");
    line.className = entry.kind === "" ? "log-line" : "log-line log-" + entry.kind;
    const stamp = document.createElement("b");
    stamp.textContent = entry.time;
    line.append(stamp, " " + entry.message);
    return line;
  }

  // Made once: a format made per line would cost more than the rest of an append.
  const countFormat = new Intl.NumberFormat("en-US");
  const LOG_LIMIT_TEXT = countFormat.format(LOG_LIMIT);

  function droppedNoticeText() {
    return (
      countFormat.format(droppedLogEntries) +
      (droppedLogEntries === 1 ? " earlier line was" : " earlier lines were") +
      " dropped; the log keeps the newest " +
      LOG_LIMIT_TEXT +
      " lines."
    );
  }

  function droppedNoticeElement() {
    const notice = document.createElement("span");
    notice.className = "log-line log-dropped";
    notice.textContent = droppedNoticeText();
    return notice;
  }

  function scrollLogToEnd(output) {
    output.scrollTop = output.scrollHeight;
  }

  // Lines are kept in blocks of a fixed size, so that laying out the output after a new line
  // touches one block and the list of blocks rather than every line of a long log. Blocks start
  // at fixed entry numbers (counted since the log was cleared), so the output is the same
  // whether it was built line by line, with old lines dropped at its top, or all at once.
  const LOG_BLOCK_LINES = 250;

  function addLogLine(container, line, number) {
    let block = container.lastElementChild;
    if (block === null || !block.classList.contains("log-block") || number % LOG_BLOCK_LINES === 0) {
      block = document.createElement("span");
      block.className = "log-block";
      container.appendChild(block);
    }
    block.appendChild(line);
  }

  function logLength() {
    return logEntries.length - logHead;
  }

  // Rebuilds the whole output from the entries.
  function renderLog() {
    const output = byId("log-output");
    const fragment = document.createDocumentFragment();
    if (droppedLogEntries > 0) fragment.appendChild(droppedNoticeElement());
    for (let i = logHead; i < logEntries.length; i++) {
      addLogLine(fragment, logLineElement(logEntries[i]), droppedLogEntries + i - logHead);
    }
    output.replaceChildren(fragment);
    scrollLogToEnd(output);
  }

  // Takes the oldest entry and its line away and counts it in the notice at the top. Returns the
  // line, for the newest entry to reuse: at the limit an append then makes no garbage.
  function dropOldestLogEntry(output) {
    logEntries[logHead] = undefined;
    logHead += 1;
    if (logHead >= 4096) {
      logEntries = logEntries.slice(logHead);
      logHead = 0;
    }
    droppedLogEntries += 1;
    let notice = output.firstElementChild;
    if (notice === null || !notice.classList.contains("log-dropped")) {
      notice = droppedNoticeElement();
      output.prepend(notice);
    } else {
      notice.firstChild.data = droppedNoticeText();
    }
    const firstBlock = notice.nextElementSibling;
    const line = firstBlock.firstElementChild;
    line.remove();
    if (firstBlock.firstElementChild === null) firstBlock.remove();
    return line;
  }

  // Gives a line made by logLineElement the content of another entry.
  function refillLogLine(line, entry) {
    line.className = entry.kind === "" ? "log-line" : "log-line log-" + entry.kind;
    line.firstChild.textContent = entry.time;
    line.lastChild.data = " " + entry.message;
    return line;
  }

  // Adds one entry; only the new line is added to the output (and the oldest one taken away at
  // the limit), which then reads exactly as a full rendering would, so a long log costs no more
  // per line than a short one.
  function appendLog(message, kind) {
    const entry = {
      time: timeFormat.format(new Date()),
      message: message === undefined || message === null ? "" : String(message),
      kind: kind === undefined || kind === null ? "" : String(kind),
    };
    const output = byId("log-output");
    const number = droppedLogEntries + logLength();
    const line = logLength() >= LOG_LIMIT ? refillLogLine(dropOldestLogEntry(output), entry) : logLineElement(entry);
    logEntries.push(entry);
    addLogLine(output, line, number);
    scrollLogToEndSoon();
  }

  // Scrolling to the end needs the layout of the whole output, so it is done once per frame
  // rather than once per line: a burst of lines costs one layout, not one each.
  let scrollQueued = false;
  function scrollLogToEndSoon() {
    if (scrollQueued) return;
    scrollQueued = true;
    window.requestAnimationFrame(() => {
      scrollQueued = false;
      // A hidden Logs view has nothing to scroll; switching to it renders and scrolls.
      if (!byId("logs-view").hidden) scrollLogToEnd(byId("log-output"));
    });
  }

  function clearLog() {
    logEntries = [];
    logHead = 0;
    droppedLogEntries = 0;
    renderLog();
  }

  // ---- views ----

  function viewTabs() {
    return Array.from(document.querySelectorAll(".tab[data-view]"));
  }

  function showView(view) {
    byId("settings-view").hidden = view !== "settings";
    byId("logs-view").hidden = view !== "logs";
    for (const tab of viewTabs()) {
      const active = tab.dataset.view === view;
      tab.classList.toggle("is-active", active);
      tab.setAttribute("aria-selected", active ? "true" : "false");
      // Only the selected tab is in the tab order; the arrow keys move between the tabs.
      tab.tabIndex = active ? 0 : -1;
    }
    if (view === "logs") renderLog();
  }

  function onTabKey(event) {
    const tabs = viewTabs();
    const index = tabs.indexOf(event.currentTarget);
    let next;
    if (event.key === "ArrowRight") next = (index + 1) % tabs.length;
    else if (event.key === "ArrowLeft") next = (index - 1 + tabs.length) % tabs.length;
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = tabs.length - 1;
    else return;
    event.preventDefault();
    showView(tabs[next].dataset.view);
    tabs[next].focus();
  }

  // ---- copy and reveal ----

  const copyTimers = new WeakMap();

  function copyFrom(button) {
    const target = byId(button.dataset.copyTarget);
    if (!target) return;
    const text = target.hasAttribute("data-secret") ? target.dataset.secret : target.textContent;
    let writing;
    try {
      writing = Promise.resolve(navigator.clipboard.writeText(text));
    } catch (error) {
      writing = Promise.reject(error);
    }
    writing.then(
      () => {
        button.textContent = "Copied";
        window.clearTimeout(copyTimers.get(button));
        copyTimers.set(
          button,
          window.setTimeout(() => {
            button.textContent = "Copy";
          }, COPIED_LABEL_MS)
        );
      },
      () => {
        // Nothing was copied, so the button does not claim it was.
      }
    );
  }

  function toggleReveal(button) {
    const display = byId(button.dataset.revealTarget);
    if (!display) return;
    const revealed = display.dataset.revealed !== "true";
    display.dataset.revealed = revealed ? "true" : "false";
    display.textContent = revealed ? display.dataset.secret || "" : display.dataset.masked || "";
    setRevealLook(button, revealed);
  }

  // ---- server control ----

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
    await invoke("start_server", { settings: serverSettings(formValues()) });
    startAwaitingEvent = true;
    runningSnapshot = formValues();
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
          await invoke("stop_server");
          running = false;
          runningVersion += 1;
          startAwaitingEvent = false;
          runningSnapshot = null;
          renderServerState();
        } else {
          await startServer();
        }
      } catch (error) {
        appendLog(errorText(error), "error");
      }
    });
  }

  function onWatchedInput() {
    const values = formValues();
    const stored = readStoredSettings();
    Object.assign(stored, values);
    stored.minimizeToTray = byId("minimize-to-tray").checked;
    writeStoredJson(SETTINGS_STORAGE_KEY, stored);
    renderAddresses();
    renderServerState();
    if (running) {
      invoke("update_storage_manager", { settings: storageSettings(values) }).catch((error) => {
        appendLog("Could not update storage manager: " + errorText(error), "error");
      });
    }
    refreshStorage();
  }

  function onMinimizeToTrayChange() {
    const enabled = byId("minimize-to-tray").checked;
    const stored = readStoredSettings();
    stored.minimizeToTray = enabled;
    writeStoredJson(SETTINGS_STORAGE_KEY, stored);
    invoke("set_minimize_to_tray", { enabled }).catch(() => {});
  }

  // ---- key rotation ----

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
    const keptKeys = authKeys;
    const wasRunning = serverRuns();
    authKeys = { web: makeKey(WEB_USER), extension: makeKey(EXTENSION_USER) };
    writeStoredJson(AUTH_KEYS_STORAGE_KEY, authKeys);
    renderKeys();
    try {
      if (wasRunning) {
        await invoke("stop_server");
        startAwaitingEvent = false;
        await startServer();
      }
      appendLog("Local read and publish authorization keys rotated.", "notice");
    } catch (failure) {
      authKeys = keptKeys;
      writeStoredJson(AUTH_KEYS_STORAGE_KEY, authKeys);
      renderKeys();
      if (wasRunning) {
        try {
          await startServer();
        } catch (restartFailure) {
          appendLog("Could not restore the previous server credentials: " + errorText(restartFailure), "error");
        }
      }
      appendLog("Could not apply rotated authorization keys: " + errorText(failure), "error");
    }
  }

  // ---- backend events ----

  // A line of another shape than the backend's is shown as its JSON text rather than lost.
  function onLogEvent(line) {
    if (isPlainObject(line) && typeof line.message === "string") {
      appendLog(line.message, line.kind);
    } else {
      appendLog(jsonText(line), isPlainObject(line) && typeof line.kind === "string" ? line.kind : "");
    }
  }

  function onStateEvent(isRunning) {
    running = isRunning === true;
    runningVersion += 1;
    startAwaitingEvent = false;
    if (!running) runningSnapshot = null;
    renderServerState();
    if (running) {
      refreshMediaAfterStart();
    } else {
      cancelMediaRetry();
      refreshMedia();
    }
  }

  // Text fields count as keyboard-focused in the browser even when clicked. Marking a field
  // focused by the pointer keeps the keyboard outline for keyboard focus only.
  function trackFocusSource() {
    let pointerLast = false;
    document.addEventListener("pointerdown", () => { pointerLast = true; }, true);
    document.addEventListener("keydown", () => { pointerLast = false; }, true);
    document.addEventListener("focusin", (event) => {
      if (event.target instanceof Element) event.target.toggleAttribute("data-pointer-focus", pointerLast);
    });
    document.addEventListener("focusout", (event) => {
      if (event.target instanceof Element) event.target.removeAttribute("data-pointer-focus");
    });
  }

  // ---- start-up ----

  function attachHandlers() {
    for (const tab of viewTabs()) {
      tab.addEventListener("click", () => showView(tab.dataset.view));
      tab.addEventListener("keydown", onTabKey);
    }
    for (const button of document.querySelectorAll("[data-copy-target]")) {
      button.addEventListener("click", () => copyFrom(button));
    }
    for (const button of document.querySelectorAll("[data-reveal-target]")) {
      button.addEventListener("click", () => toggleReveal(button));
    }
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
    byId("clear-logs").addEventListener("click", clearLog);
    // The form is only a layout; it is never submitted.
    byId("settings-form").addEventListener("submit", (event) => event.preventDefault());
    trackFocusSource();
  }

  function start() {
    const keyNotices = loadKeys();
    for (const notice of keyNotices) {
      logEntries.push({ time: timeFormat.format(new Date()), message: notice, kind: "notice" });
    }

    byId("recording-guide-link").href = RECORDING_GUIDE_URL;
    byId("site-settings-link").href = SITE_SETTINGS_URL;
    attachHandlers();

    fillForm();

    for (const id of WATCHED_FIELD_IDS) byId(id).addEventListener("input", onWatchedInput);
    byId("minimize-to-tray").addEventListener("change", onMinimizeToTrayChange);

    renderServerState();
    // Log lines hang by the width of their time stamp, which has a fixed length in a locale.
    byId("log-output").style.setProperty("--stamp-chars", String(timeFormat.format(new Date()).length));
    renderLog();
    renderAddresses();
    renderKeys();

    invoke("set_minimize_to_tray", { enabled: byId("minimize-to-tray").checked }).catch(() => {});

    refreshStorage();
    refreshMedia();
    armPolling();
    document.addEventListener("visibilitychange", armPolling);

    const versionAsked = runningVersion;
    invoke("server_status").then(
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

    listen("mediamtx-log", onLogEvent);
    listen("mediamtx-state", onStateEvent);

    invoke("connection_ip").then(
      (host) => {
        if (typeof host === "string" && host !== "") {
          connectionHost = host;
          renderAddresses();
        }
      },
      () => {}
    );
  }

  start();
})();
