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
  let connectionHost = "127.0.0.1";
  let authKeys = { web: "", extension: "" };
  const logEntries = [];
  let pollTimer = null;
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

  // The bridge rejects with the backend's error string; anything else is shown as its message
  // or, failing that, as its JSON text.
  function errorText(error) {
    if (typeof error === "string") return error;
    if (error instanceof Error) return error.message;
    try {
      const json = JSON.stringify(error);
      return json === undefined ? String(error) : json;
    } catch (_) {
      return String(error);
    }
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

  function renderStorage(status) {
    const used = Number(status.usedBytes);
    const limit = Number(status.limitBytes);
    const recorded = Number(status.recordedSeconds);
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
    return invoke("storage_status", request).then(renderStorage, renderStorageFailure);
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

  function refreshMedia() {
    return invoke("media_status", { authorization: authKeys.web }).then(renderMedia, renderMediaFailure);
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

  function scrollLogToEnd(output) {
    output.scrollTop = output.scrollHeight;
  }

  // Lines are kept in blocks of a fixed size, so that laying out the output after a new line
  // touches one block and the list of blocks rather than every line of a long log.
  const LOG_BLOCK_LINES = 250;

  function addLogLine(container, line) {
    let block = container.lastElementChild;
    if (block === null || block.childElementCount >= LOG_BLOCK_LINES) {
      block = document.createElement("span");
      block.className = "log-block";
      container.appendChild(block);
    }
    block.appendChild(line);
  }

  // Rebuilds the whole output from the entries.
  function renderLog() {
    const output = byId("log-output");
    const fragment = document.createDocumentFragment();
    for (const entry of logEntries) addLogLine(fragment, logLineElement(entry));
    output.replaceChildren(fragment);
    scrollLogToEnd(output);
  }

  // Adds one entry; only the new line is added to the output, which then reads exactly as a
  // full rendering would, so a long log costs no more per line than a short one.
  function appendLog(message, kind) {
    const entry = {
      time: timeFormat.format(new Date()),
      message: message === undefined || message === null ? "" : String(message),
      kind: kind === undefined || kind === null ? "" : String(kind),
    };
    logEntries.push(entry);
    addLogLine(byId("log-output"), logLineElement(entry));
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
    logEntries.length = 0;
    renderLog();
  }

  // ---- views ----

  function showView(view) {
    byId("settings-view").hidden = view !== "settings";
    byId("logs-view").hidden = view !== "logs";
    for (const tab of document.querySelectorAll(".tab[data-view]")) {
      const active = tab.dataset.view === view;
      tab.classList.toggle("is-active", active);
      tab.setAttribute("aria-selected", active ? "true" : "false");
    }
    if (view === "logs") renderLog();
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

  async function onPowerButton() {
    const power = byId("power-button");
    power.disabled = true;
    try {
      if (running) {
        await invoke("stop_server");
        running = false;
        runningSnapshot = null;
        renderServerState();
      } else {
        await invoke("start_server", { settings: serverSettings(formValues()) });
        // The running flag follows the backend's state event; only the snapshot is taken here.
        runningSnapshot = formValues();
      }
    } catch (error) {
      appendLog(errorText(error), "error");
    } finally {
      power.disabled = false;
    }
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
    const keptKeys = authKeys;
    const wasRunning = running;
    authKeys = { web: makeKey(WEB_USER), extension: makeKey(EXTENSION_USER) };
    writeStoredJson(AUTH_KEYS_STORAGE_KEY, authKeys);
    renderKeys();
    const rotate = byId("regenerate-auth");
    rotate.disabled = true;
    try {
      if (wasRunning) {
        await invoke("stop_server");
        await invoke("start_server", { settings: serverSettings(formValues()) });
        runningSnapshot = formValues();
      }
      appendLog("Local read and publish authorization keys rotated.", "notice");
    } catch (failure) {
      authKeys = keptKeys;
      writeStoredJson(AUTH_KEYS_STORAGE_KEY, authKeys);
      renderKeys();
      if (wasRunning) {
        try {
          await invoke("start_server", { settings: serverSettings(formValues()) });
          runningSnapshot = formValues();
        } catch (restartFailure) {
          appendLog("Could not restore the previous server credentials: " + errorText(restartFailure), "error");
        }
      }
      appendLog("Could not apply rotated authorization keys: " + errorText(failure), "error");
    } finally {
      rotate.disabled = false;
    }
  }

  // ---- backend events ----

  function onLogEvent(line) {
    const payload = isPlainObject(line) ? line : {};
    appendLog(payload.message, payload.kind);
  }

  function onStateEvent(isRunning) {
    running = isRunning === true;
    if (!running) runningSnapshot = null;
    renderServerState();
    refreshMedia();
  }

  // ---- start-up ----

  function attachHandlers() {
    for (const tab of document.querySelectorAll(".tab[data-view]")) {
      tab.addEventListener("click", () => showView(tab.dataset.view));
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
    renderLog();
    renderAddresses();
    renderKeys();

    invoke("set_minimize_to_tray", { enabled: byId("minimize-to-tray").checked }).catch(() => {});

    refreshStorage();
    refreshMedia();
    armPolling();
    document.addEventListener("visibilitychange", armPolling);

    invoke("server_status").then(
      (status) => {
        const answer = isPlainObject(status) ? status : {};
        running = answer.running === true;
        runningSnapshot = isPlainObject(answer.settings) ? answer.settings : null;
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
