"use strict";

// Pages of the maker that the connection cards link to.
const RECORDING_GUIDE_URL = "https://tavrin.example/guides/recording";
const SITE_SETTINGS_URL = "https://tavrin.example/app/settings";

// Starts the page: fills the form, draws every part, asks the backend what it knows and
// listens to its events. Every other script only defines its part.
(function main() {
  const VISIBLE_POLL_MS = 10000;
  const HIDDEN_POLL_MS = 60000;

  let pollTimer = null;

  function armPolling() {
    if (pollTimer !== null) window.clearInterval(pollTimer);
    const period = document.visibilityState === "hidden" ? HIDDEN_POLL_MS : VISIBLE_POLL_MS;
    pollTimer = window.setInterval(() => {
      RecordingStorage.refresh();
      Media.refresh();
    }, period);
  }

  function attachHandlers() {
    Views.attach();
    Server.attach();
    Log.attach();
    ActionAlert.attach();
    // The form is only a layout; it is never submitted.
    byId("settings-form").addEventListener("submit", (event) => event.preventDefault());
  }

  function start() {
    const keyNotices = Keys.load();
    Log.setUp();

    byId("recording-guide-link").href = RECORDING_GUIDE_URL;
    byId("site-settings-link").href = SITE_SETTINGS_URL;
    attachHandlers();

    Settings.fill();
    Settings.attach();
    Views.restore();

    Server.render();
    Log.render();
    for (const notice of keyNotices) Log.keep(notice, "notice");
    Settings.renderAddresses();
    Keys.render();

    Bridge.invoke("set_minimize_to_tray", { enabled: Settings.minimizeToTray() }).catch(() => {});
    Bridge.invoke("set_auto_restart", { enabled: Settings.autoRestart() }).catch(() => {});
    Bridge.invoke("set_stream_alerts", { enabled: Settings.alertStreamStopped() }).catch(() => {});
    Settings.loadStartOnLogin();

    RecordingStorage.refresh();
    Media.refresh();
    armPolling();
    document.addEventListener("visibilitychange", () => {
      // A window shown again shows today's figures at once, not those of its last poll.
      if (document.visibilityState === "visible") {
        RecordingStorage.refresh();
        Media.refresh();
      }
      armPolling();
    });

    Server.askStatus();
    // Only the first load of the application's run may start the server: not a reload, nor a
    // window opened again later. Asked after the status, whose answer comes first.
    Bridge.invoke("claim_start_on_open").then(
      (claimed) => {
        if (claimed === true && Settings.startServerOnOpen()) Server.startOnOpen();
      },
      () => {}
    );

    Log.loadClearMark();
    Bridge.listen("mediamtx-log", Log.onEvent);
    Bridge.listen("mediamtx-log-dropped", Log.onDropped);
    Bridge.listen("mediamtx-state", Server.onStateEvent);

    Bridge.invoke("connection_ip").then(
      (host) => {
        if (typeof host === "string" && host !== "") Settings.setConnectionHost(host);
      },
      () => {}
    );
  }

  start();
})();
