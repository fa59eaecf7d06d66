// Runs inside the page before its own script (installed with addInitScript). Stands in for the
// backend bridge: records every call, refuses the argument shapes the backend's decoder refuses,
// and answers from a per-command table that the test can change, queue, delay or fail.
// A line the page keeps (keep_log_line) comes back as a "mediamtx-log" event, as the backend
// sends it, numbered after every line sent so far. The backend's log numbering and the mark of
// its Clear (clear_log, log_cleared_through) last as long as the backend's run: here, as long
// as the tab's session storage, so a reload is a window opened again in the same run, and a
// renewed page (or reload with {newRun: true}) a new run.
// Given a server (config.server: {running, keys}), it also keeps what the backend would run:
// start_server and stop_server then act on that server at the moment they are called, as the
// backend's command thread would, and their answers can still be held back ({defer: true}) and
// delivered later with settle(command).
// Also stands in for the clipboard and the page-visibility state, which headless runs lack, and
// records every Content-Security-Policy violation of the page.
function installFakeBridge(config) {
  const defaults = {
    server_status: { resolve: { running: false, settings: null } },
    connection_ip: { resolve: "127.0.0.1" },
    storage_status: { resolve: { usedBytes: 0, limitBytes: 10000000000, recordedSeconds: 0 } },
    media_status: {
      resolve: {
        available: false, receiving: false, liveViewerCount: 0,
        bitrate: null, video: null, audio: null, onlineSeconds: null, framesInError: null,
      },
    },
    start_server: { resolve: null },
    stop_server: { resolve: null },
    update_storage_manager: { resolve: null },
    set_minimize_to_tray: { resolve: null },
    save_log: { resolve: null },
    keep_log_line: { resolve: null },
    set_auto_restart: { resolve: null },
    set_stream_alerts: { resolve: null },
    start_on_login: { resolve: false },
    set_start_on_login: { resolve: null },
    // The real backend answers true to the first load of a run; most tests load a later page.
    claim_start_on_open: { resolve: false },
    // Answered from the run's log numbering.
    clear_log: { fromRun: true },
    log_cleared_through: { fromRun: true },
  };

  // What the backend's decoder accepts for each command's argument object.
  const SERVER_FIELDS = [
    "webrtcPort", "playbackPort", "controlApiPort", "outputDirectory",
    "retentionGigabytes", "recordSegmentDuration", "webAuth", "extensionAuth",
  ];
  const STORAGE_FIELDS = ["outputDirectory", "retentionGigabytes"];
  const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);
  const record = (fields) => (value) => {
    if (Array.isArray(value)) {
      if (value.length !== fields.length) return "invalid length " + value.length;
      return value.every((v) => typeof v === "string") ? null : "invalid type: expected a string";
    }
    if (!isObject(value)) return "invalid type: expected a record";
    for (const field of fields) {
      if (!(field in value)) return "missing field `" + field + "`";
      if (typeof value[field] !== "string") return "invalid type: expected a string";
    }
    return null;
  };
  const SHAPES = {
    start_server: { settings: record(SERVER_FIELDS) },
    stop_server: {},
    server_status: {},
    connection_ip: {},
    media_status: { authorization: (v) => (typeof v === "string" ? null : "invalid type: expected a string") },
    storage_status: { settings: record(STORAGE_FIELDS) },
    update_storage_manager: { settings: record(STORAGE_FIELDS) },
    set_minimize_to_tray: { enabled: (v) => (typeof v === "boolean" ? null : "invalid type: expected a boolean") },
    save_log: { text: (v) => (typeof v === "string" ? null : "invalid type: expected a string") },
    keep_log_line: {
      message: (v) => (typeof v === "string" ? null : "invalid type: expected a string"),
      kind: (v) => (v === "notice" || v === "error" ? null : 'Log line kind must be "notice" or "error"'),
    },
    set_auto_restart: { enabled: (v) => (typeof v === "boolean" ? null : "invalid type: expected a boolean") },
    set_stream_alerts: { enabled: (v) => (typeof v === "boolean" ? null : "invalid type: expected a boolean") },
    start_on_login: {},
    set_start_on_login: { enabled: (v) => (typeof v === "boolean" ? null : "invalid type: expected a boolean") },
    claim_start_on_open: {},
    clear_log: { through: (v) => (Number.isSafeInteger(v) && v >= 0 ? null : "invalid type: expected a non-negative integer") },
    log_cleared_through: {},
  };

  const RUN_KEY = "__fake-backend-run";
  const run = (() => {
    try {
      const kept = JSON.parse(sessionStorage.getItem(RUN_KEY));
      if (kept && Number.isSafeInteger(kept.seq) && Number.isSafeInteger(kept.clearedThrough)) return kept;
    } catch (_) {}
    return { seq: 0, clearedThrough: 0 };
  })();
  const saveRun = () => sessionStorage.setItem(RUN_KEY, JSON.stringify(run));

  // What the backend answers to the log's Clear and to the question of where it was.
  function runOutcome(command, args) {
    if (command === "clear_log") {
      run.clearedThrough = Math.max(run.clearedThrough, Math.min(args.through, run.seq));
      saveRun();
    }
    return { resolve: run.clearedThrough };
  }

  function refusal(command, args) {
    const shape = SHAPES[command];
    if (!shape) return "command " + command + " not found";
    for (const [name, check] of Object.entries(shape)) {
      if (!isObject(args) || !(name in args)) {
        return "invalid args `" + name + "` for command `" + command + "`: command " + command + " missing required key " + name;
      }
      const reason = check(args[name]);
      if (reason) return "invalid args `" + name + "` for command `" + command + "`: " + reason;
    }
    return null;
  }

  // What the backend answers to start_server and stop_server with the server it keeps.
  function serverOutcome(command, args) {
    if (command === "start_server") {
      if (fake.server.running) return { reject: "MediaMTX is already running" };
      fake.server = { running: true, keys: { web: args.settings.webAuth, extension: args.settings.extensionAuth } };
      return { resolve: null };
    }
    fake.server = { running: false, keys: null };
    return { resolve: null };
  }

  const fake = {
    calls: [],
    refusals: [],
    cspViolations: [],
    server: config.server || null,
    responses: Object.assign({}, defaults, config.responses || {}),
    queues: {},
    pending: [],
    handlers: {},
    clipboard: [],
    clipboardFails: false,
    visibility: "visible",
    emit(event, payload) {
      if (event === "mediamtx-log" && payload && Number.isSafeInteger(payload.seq) && payload.seq > run.seq) {
        run.seq = payload.seq;
        saveRun();
      }
      for (const handler of fake.handlers[event] || []) handler(payload);
    },
    run,
    // Delivers the answer of the oldest call of the command still held back: the given outcome,
    // or else the one the kept server decided when the call was made.
    settle(command, outcome) {
      const index = fake.pending.findIndex((p) => p.command === command);
      if (index < 0) throw new Error("no pending call of " + command);
      const [call] = fake.pending.splice(index, 1);
      const answer = outcome || call.outcome;
      if (!answer) throw new Error("no outcome for the pending call of " + command);
      if ("reject" in answer) call.reject(answer.reject);
      else call.resolve(answer.resolve);
    },
    setVisibility(state) {
      fake.visibility = state;
      document.dispatchEvent(new Event("visibilitychange"));
    },
  };

  window.orloBridge = {
    invoke(command, args) {
      // Copy the arguments as the real bridge would serialise them.
      const sent = args === undefined ? undefined : JSON.parse(JSON.stringify(args));
      fake.calls.push({ command, args: sent, json: args === undefined ? undefined : JSON.stringify(args) });
      const refused = refusal(command, sent);
      if (refused) {
        fake.refusals.push({ command, args: sent, reason: refused });
        return Promise.reject(refused);
      }
      const queued = fake.queues[command];
      let answer = queued && queued.length > 0 ? queued.shift() : fake.responses[command];
      const outcome = fake.server && (command === "start_server" || command === "stop_server") ? serverOutcome(command, sent) : null;
      if (answer.fromRun) answer = runOutcome(command, sent);
      if (answer.defer) {
        return new Promise((resolve, reject) => fake.pending.push({ command, args: sent, outcome, resolve, reject }));
      }
      if (outcome) answer = outcome;
      if ("reject" in answer) return Promise.reject(answer.reject);
      if (command === "keep_log_line") {
        // The backend keeps the page's line and sends it back as a log event, stamped with
        // the time it had it, before it answers.
        run.seq += 1;
        saveRun();
        const line = { message: sent.message, kind: sent.kind, seq: run.seq, time: Date.now() };
        queueMicrotask(() => fake.emit("mediamtx-log", line));
      }
      return Promise.resolve(JSON.parse(JSON.stringify(answer.resolve === undefined ? null : answer.resolve)));
    },
    listen(event, handler) {
      (fake.handlers[event] = fake.handlers[event] || []).push(handler);
    },
  };
  window.__fake = fake;

  document.addEventListener("securitypolicyviolation", (event) => {
    fake.cspViolations.push(event.effectiveDirective + " " + event.blockedURI);
  });

  Object.defineProperty(Document.prototype, "visibilityState", {
    configurable: true,
    get: () => fake.visibility,
  });
  Object.defineProperty(Document.prototype, "hidden", {
    configurable: true,
    get: () => fake.visibility === "hidden",
  });

  const clipboard = {
    writeText(text) {
      if (fake.clipboardFails) return Promise.reject(new Error("clipboard refused"));
      fake.clipboard.push(String(text));
      return Promise.resolve();
    },
  };
  Object.defineProperty(Navigator.prototype, "clipboard", { configurable: true, get: () => clipboard });

  // Local storage as the test wants it before the page's first read; only on the first load.
  if (config.storage && !sessionStorage.getItem("__fake-storage-seeded")) {
    sessionStorage.setItem("__fake-storage-seeded", "1");
    localStorage.clear();
    for (const [key, value] of Object.entries(config.storage)) localStorage.setItem(key, value);
  }
}

module.exports = { installFakeBridge };
