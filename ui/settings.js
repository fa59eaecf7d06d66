"use strict";

// The settings form: its values, what is kept of them in local storage, and the addresses
// they make.
const Settings = (() => {
  const SETTINGS_STORAGE_KEY = "tavrin-media-server-settings";
  const STREAM_PATH = "orloms";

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

  let connectionHost = "127.0.0.1";
  // The limit and the folder as they were when their edit was last done (or at load): a
  // running server's storage manager hears of a change only then, never of a value on its way.
  const committed = { limit: "", folder: "" };
  // The open question of a lowered limit, and its answer's waiter.
  let limitConfirmation = null;

  // The stored settings object; anything that is not an object counts as nothing stored.
  function readStoredSettings() {
    const stored = readStoredJson(SETTINGS_STORAGE_KEY);
    return isPlainObject(stored) ? stored : {};
  }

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
      webAuth: Keys.current().web,
      extensionAuth: Keys.current().extension,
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
    committed.limit = byId("retention-gigabytes").value;
    committed.folder = byId("output-directory").value;
    byId("minimize-to-tray").checked = stored.minimizeToTray === true;
    // Restarts and the word when the stream stops are on unless the user turned them off;
    // the start on opening is off unless turned on.
    byId("auto-restart").checked = stored.autoRestart !== false;
    byId("alert-stream-stopped").checked = stored.alertStreamStopped !== false;
    byId("start-server-on-open").checked = stored.startServerOnOpen === true;
  }

  function renderAddresses() {
    const values = formValues();
    const live = "http://" + connectionHost + ":" + values.webrtcPort + "/" + STREAM_PATH;
    byId("live-address").textContent = live;
    byId("site-live-address").textContent = live;
    byId("recorded-address").textContent = "http://" + connectionHost + ":" + values.playbackPort + "/" + STREAM_PATH;
  }

  function onWatchedInput() {
    const values = formValues();
    const stored = readStoredSettings();
    Object.assign(stored, values);
    stored.minimizeToTray = byId("minimize-to-tray").checked;
    writeStoredJson(SETTINGS_STORAGE_KEY, stored);
    renderAddresses();
    Server.render();
    RecordingStorage.refresh();
  }

  // ---- the storage manager's limit and folder, sent when their edit is done ----

  function askToLowerLimit(limit, used, kept) {
    const dialog = byId("limit-confirm-dialog");
    byId("limit-confirm-title").textContent = "Lower the limit to " + RecordingStorage.limitText(limit) + "?";
    byId("limit-confirm-text").textContent =
      "The oldest recordings, " + RecordingStorage.sizeText(used - limit) + ", will be deleted.";
    const keptBytes = kept === null || kept === "" ? NaN : Number(kept) * RecordingStorage.GIGABYTE;
    byId("limit-confirm-cancel").textContent = Number.isFinite(keptBytes)
      ? "Keep " + RecordingStorage.limitText(keptBytes)
      : "Keep the limit";
    return new Promise((resolve) => {
      limitConfirmation = resolve;
      if (!dialog.open) dialog.showModal();
    });
  }

  function answerLimitConfirmation(answer) {
    const dialog = byId("limit-confirm-dialog");
    if (dialog.open) dialog.close();
    const resolve = limitConfirmation;
    limitConfirmation = null;
    if (resolve) resolve(answer);
  }

  function sendStorageSettings(settings) {
    return Bridge.invoke("update_storage_manager", { settings }).then(
      () => true,
      (error) => {
        Log.keep("Could not update storage manager: " + Bridge.errorText(error), "error");
        return false;
      }
    );
  }

  // The limit in force, as text: the running server's when known, else the last one done.
  function limitKept() {
    const inForce = Server.limitInForce();
    return inForce === null ? committed.limit : inForce;
  }

  // The limit field's edit is done (Enter, or the field left). An empty field, or one that
  // holds the limit in force, sends nothing; a limit below what the recordings take now is
  // asked about first, and a refusal puts the field back.
  async function onLimitDone() {
    const input = byId("retention-gigabytes");
    const limitText = input.value;
    if (limitConfirmation !== null || limitText === "") return;
    if (!Server.isRunning()) {
      committed.limit = limitText;
      return;
    }
    const kept = limitKept();
    if (limitText === kept) return;
    // Only a whole number of gigabytes is a limit the backend takes; it refuses anything else
    // with its reason, and deletes nothing.
    const limit = /^\+?[0-9]+$/.test(limitText) ? Number(limitText) * RecordingStorage.GIGABYTE : NaN;
    const used = RecordingStorage.usedBytes();
    if (Number.isFinite(limit) && used !== null && limit < used) {
      if (!(await askToLowerLimit(limit, used, kept))) {
        if (input.value === limitText) {
          input.value = kept;
          onWatchedInput();
        }
        return;
      }
    }
    const before = committed.limit;
    committed.limit = limitText;
    const settings = { outputDirectory: formValues().outputDirectory, retentionGigabytes: limitText };
    if (await sendStorageSettings(settings)) {
      Server.noteLimitInForce(limitText);
    } else if (committed.limit === limitText) {
      // Not taken: the limit in force is still the one before.
      committed.limit = before;
    }
  }

  // The folder field's edit is done: the storage manager moves to it with the limit in force.
  function onFolderDone() {
    const folder = byId("output-directory").value;
    if (folder === "" || folder === committed.folder) return;
    committed.folder = folder;
    if (!Server.isRunning()) return;
    const limit = limitKept();
    sendStorageSettings({ outputDirectory: folder, retentionGigabytes: limit === "" ? DEFAULTS.retentionGigabytes : limit });
  }

  function onMinimizeToTrayChange() {
    const enabled = byId("minimize-to-tray").checked;
    const stored = readStoredSettings();
    stored.minimizeToTray = enabled;
    writeStoredJson(SETTINGS_STORAGE_KEY, stored);
    Bridge.invoke("set_minimize_to_tray", { enabled }).catch(() => {});
  }

  // A switch kept with the settings: stored under `key`, and told to the backend by `command`
  // when it has one.
  function storeSwitch(id, key, command) {
    const enabled = byId(id).checked;
    const stored = readStoredSettings();
    stored[key] = enabled;
    writeStoredJson(SETTINGS_STORAGE_KEY, stored);
    if (command) Bridge.invoke(command, { enabled }).catch(() => {});
  }

  // The entry that starts the panel with the computer lives with the system, not in the page:
  // the switch shows what the backend finds, and a change the backend could not make is undone.
  function onStartOnLoginChange() {
    const input = byId("start-on-login");
    const enabled = input.checked;
    Bridge.invoke("set_start_on_login", { enabled }).catch((error) => {
      input.checked = !enabled;
      Log.keep(Bridge.errorText(error), "error");
    });
  }

  function loadStartOnLogin() {
    Bridge.invoke("start_on_login").then(
      (enabled) => {
        byId("start-on-login").checked = enabled === true;
      },
      () => {}
    );
  }

  function autoRestart() {
    return byId("auto-restart").checked;
  }

  function alertStreamStopped() {
    return byId("alert-stream-stopped").checked;
  }

  function startServerOnOpen() {
    return byId("start-server-on-open").checked;
  }

  // The address the connection cards show, once the backend has told it.
  function setConnectionHost(host) {
    connectionHost = host;
    renderAddresses();
  }

  function minimizeToTray() {
    return byId("minimize-to-tray").checked;
  }

  function attach() {
    for (const id of WATCHED_FIELD_IDS) byId(id).addEventListener("input", onWatchedInput);
    // An edit is done when the browser says the value changed: on Enter, or when the field is
    // left.
    byId("retention-gigabytes").addEventListener("change", onLimitDone);
    byId("output-directory").addEventListener("change", onFolderDone);
    byId("limit-confirm-accept").addEventListener("click", () => answerLimitConfirmation(true));
    byId("limit-confirm-cancel").addEventListener("click", () => answerLimitConfirmation(false));
    const dialog = byId("limit-confirm-dialog");
    dialog.addEventListener("cancel", (event) => {
      event.preventDefault();
      answerLimitConfirmation(false);
    });
    // However the dialog closes, a waiting edit gets its answer.
    dialog.addEventListener("close", () => answerLimitConfirmation(false));
    byId("minimize-to-tray").addEventListener("change", onMinimizeToTrayChange);
    byId("auto-restart").addEventListener("change", () => storeSwitch("auto-restart", "autoRestart", "set_auto_restart"));
    byId("alert-stream-stopped").addEventListener("change", () => storeSwitch("alert-stream-stopped", "alertStreamStopped", "set_stream_alerts"));
    byId("start-server-on-open").addEventListener("change", () => storeSwitch("start-server-on-open", "startServerOnOpen", null));
    byId("start-on-login").addEventListener("change", onStartOnLoginChange);
  }

  return {
    values: formValues,
    storageSettings,
    serverSettings,
    fill: fillForm,
    renderAddresses,
    setConnectionHost,
    minimizeToTray,
    autoRestart,
    alertStreamStopped,
    startServerOnOpen,
    loadStartOnLogin,
    attach,
  };
})();
