"use strict";

// The Logs view: the backend's and the page's own lines, newest last.
const Log = (() => {
  // The panel runs for weeks in the tray: the log keeps only its newest lines.
  const LOG_LIMIT = 20000;

  // Log entries, oldest first, from logHead on; the slots before it are dropped entries whose
  // place is reclaimed in batches, so dropping the oldest entry costs no copy of the rest.
  let logEntries = [];
  let logHead = 0;
  // Entries dropped because of the limit since the log was last cleared.
  let droppedLogEntries = 0;
  // When the user last cleared the log. The backend keeps its lines for the next window, so a
  // window opened later must not bring back what the user cleared.
  const LOG_CLEARED_STORAGE_KEY = "tavrin-media-server-log-cleared-at";
  let clearedAt = Number(readStoredJson(LOG_CLEARED_STORAGE_KEY)) || 0;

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
  function appendLog(message, kind, at) {
    const entry = {
      time: timeFormat.format(Number.isFinite(at) ? new Date(at) : new Date()),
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
    clearedAt = Date.now();
    writeStoredJson(LOG_CLEARED_STORAGE_KEY, clearedAt);
    logEntries = [];
    logHead = 0;
    droppedLogEntries = 0;
    renderLog();
  }

  // A line of another shape than the backend's is shown as its JSON text rather than lost. A
  // line stamped with the time the backend had it keeps that time: a window opened later gets
  // the lines kept meanwhile, and shows when each came.
  function onLogEvent(line) {
    const at = isPlainObject(line) && Number.isFinite(line.time) ? line.time : undefined;
    if (at !== undefined && at <= clearedAt) return;
    if (isPlainObject(line) && typeof line.message === "string") {
      appendLog(line.message, line.kind, at);
    } else {
      appendLog(jsonText(line), isPlainObject(line) && typeof line.kind === "string" ? line.kind : "");
    }
  }

  // Lines the backend dropped before this page got them: counted like the page's own drops.
  function onDroppedEvent(count) {
    if (!Number.isSafeInteger(count) || count <= 0) return;
    droppedLogEntries += count;
    renderLog();
  }

  // Keeps an entry without drawing it: for notices found before the log is first drawn.
  function note(message, kind) {
    logEntries.push({ time: timeFormat.format(new Date()), message, kind });
  }

  // Log lines hang by the width of their time stamp, which has a fixed length in a locale.
  function setUp() {
    byId("log-output").style.setProperty("--stamp-chars", String(timeFormat.format(new Date()).length));
  }

  function attach() {
    byId("clear-logs").addEventListener("click", clearLog);
  }

  return {
    append: appendLog,
    note,
    onEvent: onLogEvent,
    onDropped: onDroppedEvent,
    render: renderLog,
    clear: clearLog,
    setUp,
    attach,
  };
})();
