"use strict";

// The Logs view: the backend's and the page's own lines, newest last, with a filter, Copy all
// and Save….
//
// The log keeps up to 20,000 lines, but the output draws only the lines in view and a margin
// around them: the rows above and below are two empty gaps as tall as their rows would be at
// one text line each. Scrolling moves the drawn window, keeping the row at the top of the view
// where it was; lines that arrive while the view follows the end are added to the window and
// the oldest drawn ones given back to the gap, so a line costs the same however long the log.
const Log = (() => {
  // The panel runs for weeks in the tray: the log keeps only its newest lines.
  const LOG_LIMIT = 20000;
  // Rows drawn beyond the visible ones, above and below.
  const MARGIN_ROWS = 40;
  // Rows taken as visible while the output has no size (its view is hidden).
  const UNSEEN_ROWS = 40;
  const COPIED_LABEL_MS = 1400;

  // Log entries, oldest first, from logHead on; the slots before it are dropped entries whose
  // place is reclaimed in batches, so dropping the oldest entry costs no copy of the rest.
  let logEntries = [];
  let logHead = 0;
  // Entries dropped because of the limit since the log was last cleared. An entry's number,
  // counted since the log was cleared, is droppedLogEntries plus its place among those kept.
  let droppedLogEntries = 0;
  // The backend keeps its lines for the next window, numbered in the order they were made
  // (`seq`), so a window opened later must not bring back what the user cleared: Clear tells
  // the backend the number of the newest line it hid, and a page that loads asks for it. The
  // mark lives with the backend's numbering, which starts again with each run of the
  // application, so a mark of an earlier run never hides a line of this one.
  // The newest line number seen, and the number of the last line cleared.
  let newestSeq = 0;
  let clearedThrough = 0;
  // Until the backend has told the mark, the lines it sends wait here, with the counts of the
  // lines it dropped, in order.
  let heldEvents = [];
  // Lines dropped before the next kept one, while a mark is in force: those the user cleared
  // are left out of the count once that line tells where the dropped ones stood.
  let droppedAwaitingLine = 0;
  // Where a page before the numbers kept a time instead; it would hide the lines of every run.
  const OLD_LOG_CLEARED_STORAGE_KEY = "tavrin-media-server-log-cleared-at";

  // The filter in lower case ("" for none), and the numbers of the entries that contain it,
  // from matchHead on, while there is one.
  let filterText = "";
  let matches = null;
  let matchHead = 0;

  // The rows shown are the kept entries, or those that match the filter. Rows windowStart up
  // to windowEnd are drawn, between the two gaps.
  let windowStart = 0;
  let windowEnd = 0;
  // Rows drawn when following the end: the visible rows and a margin above them.
  let tailRows = UNSEEN_ROWS + MARGIN_ROWS;
  // Whether the output stays at its end as lines arrive; scrolling up ends it, scrolling back
  // down to the end starts it again. Lines that arrive between a scroll to the end and its
  // scroll event put the end further down, so only a move up counts as leaving it.
  let following = true;
  let lastScrollTop = 0;
  // The height of one text line of the output, in pixels: what a row not drawn counts for.
  let rowHeight = 18;
  // Height kept in the top gap for rows dropped at the limit while the reader was not at the
  // end, so that the lines in view do not move; given back when the window is next moved.
  let topSlack = 0;

  let output = null;
  let topGap = null;
  let bottomGap = null;
  let countLabel = null;
  let copyTimer = null;

  const timeFormat = new Intl.DateTimeFormat(undefined, {
    hour: "2-digit",
    minute: "2-digit",
    second: "2-digit",
    hourCycle: "h23",
  });

  // Made once: a format made per line would cost more than the rest of an append.
  const countFormat = new Intl.NumberFormat("en-US");
  const LOG_LIMIT_TEXT = countFormat.format(LOG_LIMIT);

  // ---- entries and rows ----

  function logLength() {
    return logEntries.length - logHead;
  }

  function entryNumbered(number) {
    return logEntries[logHead + number - droppedLogEntries];
  }

  function lineText(entry) {
    return entry.time + " " + entry.message;
  }

  function matchesFilter(entry) {
    return lineText(entry).toLowerCase().includes(filterText);
  }

  function rowCount() {
    return matches === null ? logLength() : matches.length - matchHead;
  }

  function rowEntry(row) {
    return matches === null ? logEntries[logHead + row] : entryNumbered(matches[matchHead + row]);
  }

  // ---- drawing ----

  function logLineElement(entry) {
    const line = document.createElement("span");
    line.className = entry.kind === "" ? "log-line" : "log-line log-" + entry.kind;
    const stamp = document.createElement("b");
    stamp.textContent = entry.time;
    line.append(stamp, " " + entry.message);
    return line;
  }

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

  function gapElement() {
    const gap = document.createElement("span");
    gap.className = "log-gap";
    gap.setAttribute("aria-hidden", "true");
    return gap;
  }

  function setGaps() {
    topGap.style.height = windowStart * rowHeight + topSlack + "px";
    bottomGap.style.height = (rowCount() - windowEnd) * rowHeight + "px";
  }

  function renderCount() {
    const total = logLength();
    const totalText = countFormat.format(total) + (total === 1 ? " line" : " lines");
    countLabel.textContent = matches === null ? totalText : countFormat.format(rowCount()) + " of " + totalText;
  }

  function scrollLogToEnd() {
    output.scrollTop = output.scrollHeight;
    lastScrollTop = output.scrollTop;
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
      if (following && !byId("logs-view").hidden) scrollLogToEnd();
    });
  }

  // Draws the rows at the end anew and follows the end from here on.
  function renderLog() {
    if (output.clientHeight > 0) {
      tailRows = Math.ceil(output.clientHeight / rowHeight) + 1 + MARGIN_ROWS;
    }
    following = true;
    topSlack = 0;
    windowEnd = rowCount();
    windowStart = Math.max(0, windowEnd - tailRows);
    const fragment = document.createDocumentFragment();
    if (droppedLogEntries > 0) fragment.appendChild(droppedNoticeElement());
    fragment.appendChild(topGap);
    for (let row = windowStart; row < windowEnd; row++) fragment.appendChild(logLineElement(rowEntry(row)));
    fragment.appendChild(bottomGap);
    output.replaceChildren(fragment);
    setGaps();
    renderCount();
    scrollLogToEnd();
  }

  // ---- scrolling ----

  // Where an element's top is, in pixels below the top of the output's visible part.
  function offsetInView(element, outputTop) {
    return element.getBoundingClientRect().top - outputTop;
  }

  function drawnRow(row) {
    let line = topGap.nextElementSibling;
    for (let i = windowStart; i < row; i++) line = line.nextElementSibling;
    return line;
  }

  // Draws rows start up to end, keeping the lines already drawn that stay.
  function moveWindow(start, end) {
    if (start >= windowEnd || end <= windowStart) {
      while (topGap.nextElementSibling !== bottomGap) topGap.nextElementSibling.remove();
      windowStart = start;
      windowEnd = start;
    }
    while (windowStart < start) {
      topGap.nextElementSibling.remove();
      windowStart += 1;
    }
    while (windowEnd > end) {
      bottomGap.previousElementSibling.remove();
      windowEnd -= 1;
    }
    const before = document.createDocumentFragment();
    for (let row = start; row < windowStart; row++) before.appendChild(logLineElement(rowEntry(row)));
    topGap.after(before);
    const after = document.createDocumentFragment();
    for (let row = windowEnd; row < end; row++) after.appendChild(logLineElement(rowEntry(row)));
    bottomGap.before(after);
    windowStart = start;
    windowEnd = end;
    topSlack = 0;
    setGaps();
  }

  // After a scroll: follows the end when the view is there, and draws the rows around the view
  // when it nears the edge of those drawn.
  function onScroll() {
    const height = output.clientHeight;
    if (height === 0) return;
    const scrollTop = output.scrollTop;
    if (scrollTop + height >= output.scrollHeight - 2) following = true;
    else if (scrollTop < lastScrollTop) following = false;
    lastScrollTop = scrollTop;
    if (following) {
      // Back at the end from further up: the newest rows are drawn anew.
      if (windowEnd !== rowCount()) renderLog();
      return;
    }
    const outputTop = output.getBoundingClientRect().top + output.clientTop;
    const margin = (MARGIN_ROWS / 2) * rowHeight;
    const drawnTop = offsetInView(topGap, outputTop) + topGap.offsetHeight;
    const drawnBottom = offsetInView(bottomGap, outputTop);
    const enoughAbove = windowStart === 0 || drawnTop <= -margin;
    const enoughBelow = windowEnd === rowCount() || drawnBottom >= height + margin;
    if (enoughAbove && enoughBelow) return;

    // The row at the top of the view, and where its top is now.
    let row;
    let rowTop;
    if (drawnTop > 0) {
      const intoRows = -offsetInView(topGap, outputTop) - topSlack;
      row = Math.min(rowCount() - 1, Math.max(0, Math.floor(intoRows / rowHeight)));
      rowTop = offsetInView(topGap, outputTop) + topSlack + row * rowHeight;
    } else if (drawnBottom <= 0) {
      const below = Math.floor(-drawnBottom / rowHeight);
      row = Math.min(rowCount() - 1, windowEnd + below);
      rowTop = drawnBottom + (row - windowEnd) * rowHeight;
    } else {
      row = windowStart;
      let line = topGap.nextElementSibling;
      while (line !== bottomGap && offsetInView(line, outputTop) + line.offsetHeight <= 0) {
        line = line.nextElementSibling;
        row += 1;
      }
      rowTop = offsetInView(line, outputTop);
    }
    if (row < 0) return;
    const visible = Math.ceil(height / rowHeight) + 1;
    moveWindow(Math.max(0, row - MARGIN_ROWS), Math.min(rowCount(), row + visible + MARGIN_ROWS));
    // The row stays where it was in the view; only the gaps' estimates changed around it.
    output.scrollTop += offsetInView(drawnRow(row), outputTop) - rowTop;
    lastScrollTop = output.scrollTop;
  }

  // ---- appending and dropping ----

  // Takes the oldest entry away, with its row when it has one, and counts it in the notice at
  // the top.
  function dropOldestLogEntry() {
    const number = droppedLogEntries;
    logEntries[logHead] = undefined;
    logHead += 1;
    if (logHead >= 4096) {
      logEntries = logEntries.slice(logHead);
      logHead = 0;
    }
    droppedLogEntries += 1;
    let notice = output.firstElementChild;
    if (notice === topGap) {
      notice = droppedNoticeElement();
      output.prepend(notice);
      if (!following) output.scrollTop += notice.offsetHeight;
    } else {
      notice.firstChild.data = droppedNoticeText();
    }
    if (matches !== null) {
      if (matches[matchHead] !== number) return;
      matchHead += 1;
      if (matchHead >= 4096) {
        matches = matches.slice(matchHead);
        matchHead = 0;
      }
    }
    // Every row moves up by one. For a reader who is not at the end the top gap keeps the
    // height of the row that went, so the lines in view stay where they are.
    if (windowStart > 0) {
      windowStart -= 1;
      if (!following) topSlack += rowHeight;
    } else if (windowEnd > 0) {
      const line = topGap.nextElementSibling;
      if (!following) topSlack += line.offsetHeight;
      line.remove();
    }
    if (windowEnd > 0) windowEnd -= 1;
    setGaps();
  }

  // Adds one entry. Only the new line is drawn (and the oldest drawn one given back to the gap)
  // when the view follows the end; otherwise the gap below grows by a row.
  function appendLog(message, kind, at) {
    const entry = {
      time: timeFormat.format(Number.isFinite(at) ? new Date(at) : new Date()),
      message: message === undefined || message === null ? "" : String(message),
      kind: kind === undefined || kind === null ? "" : String(kind),
    };
    if (logLength() >= LOG_LIMIT) dropOldestLogEntry();
    logEntries.push(entry);
    if (matches !== null) {
      if (!matchesFilter(entry)) {
        renderCount();
        return;
      }
      matches.push(droppedLogEntries + logLength() - 1);
    }
    if (following && windowEnd === rowCount() - 1) {
      bottomGap.before(logLineElement(entry));
      windowEnd += 1;
      if (windowEnd - windowStart > tailRows) {
        topGap.nextElementSibling.remove();
        windowStart += 1;
        topGap.style.height = windowStart * rowHeight + topSlack + "px";
      }
    } else {
      bottomGap.style.height = (rowCount() - windowEnd) * rowHeight + "px";
    }
    renderCount();
    if (following) scrollLogToEndSoon();
  }

  function clearLog() {
    if (newestSeq > clearedThrough) {
      clearedThrough = newestSeq;
      Bridge.invoke("clear_log", { through: newestSeq }).then(
        (mark) => {
          if (Number.isSafeInteger(mark) && mark > clearedThrough) clearedThrough = mark;
        },
        () => {}
      );
    }
    droppedAwaitingLine = 0;
    logEntries = [];
    logHead = 0;
    droppedLogEntries = 0;
    if (matches !== null) {
      matches = [];
      matchHead = 0;
    }
    renderLog();
  }

  // ---- filter, Copy all and Save… ----

  function findMatches() {
    if (filterText === "") {
      matches = null;
    } else {
      matches = [];
      for (let i = logHead; i < logEntries.length; i++) {
        if (matchesFilter(logEntries[i])) matches.push(droppedLogEntries + i - logHead);
      }
    }
    matchHead = 0;
  }

  function onFilterInput() {
    filterText = byId("log-filter").value.toLowerCase();
    findMatches();
    renderLog();
  }

  // The kept lines with their time stamps, oldest first, whatever the filter shows.
  function keptText() {
    const lines = [];
    for (let i = logHead; i < logEntries.length; i++) lines.push(lineText(logEntries[i]));
    return lines.join("\n");
  }

  function copyAll() {
    const button = byId("copy-log");
    let writing;
    try {
      writing = Promise.resolve(navigator.clipboard.writeText(keptText()));
    } catch (error) {
      writing = Promise.reject(error);
    }
    writing.then(
      () => {
        button.textContent = "Copied";
        window.clearTimeout(copyTimer);
        copyTimer = window.setTimeout(() => {
          button.textContent = "Copy all";
        }, COPIED_LABEL_MS);
      },
      (error) => showToolStatus("Could not copy the log: " + Bridge.errorText(error), true)
    );
  }

  function showToolStatus(text, failed) {
    const status = byId("log-tools-status");
    status.textContent = text;
    status.classList.toggle("is-error", failed);
  }

  async function saveAll() {
    const button = byId("save-log");
    const text = logLength() > 0 ? keptText() + "\n" : "";
    button.disabled = true;
    showToolStatus("", false);
    try {
      const path = await Bridge.invoke("save_log", { text });
      if (typeof path === "string") showToolStatus("Saved to " + path, false);
    } catch (error) {
      showToolStatus(Bridge.errorText(error), true);
    } finally {
      button.disabled = false;
    }
  }

  // ---- events and set-up ----

  // A line of another shape than the backend's is shown as its JSON text rather than lost. A
  // line stamped with the time the backend had it keeps that time: a window opened later gets
  // the lines kept meanwhile, and shows when each came.
  function onLogEvent(line) {
    if (heldEvents !== null) {
      heldEvents.push({ line });
      return;
    }
    const seq = isPlainObject(line) && Number.isSafeInteger(line.seq) && line.seq > 0 ? line.seq : null;
    if (droppedAwaitingLine > 0) {
      // The dropped lines came right before this one: those numbered up to the mark were
      // cleared.
      const count = droppedAwaitingLine;
      droppedAwaitingLine = 0;
      addDropped(seq === null ? count : Math.min(count, Math.max(0, seq - 1 - clearedThrough)));
    }
    if (seq !== null) {
      if (seq > newestSeq) newestSeq = seq;
      if (seq <= clearedThrough) return;
    }
    const at = isPlainObject(line) && Number.isFinite(line.time) ? line.time : undefined;
    if (isPlainObject(line) && typeof line.message === "string") {
      appendLog(line.message, line.kind, at);
    } else {
      appendLog(jsonText(line), isPlainObject(line) && typeof line.kind === "string" ? line.kind : "");
    }
  }

  // Lines the backend dropped before this page got them: counted like the page's own drops.
  function onDroppedEvent(count) {
    if (!Number.isSafeInteger(count) || count <= 0) return;
    if (heldEvents !== null) {
      heldEvents.push({ dropped: count });
      return;
    }
    if (clearedThrough > 0) {
      droppedAwaitingLine += count;
      return;
    }
    addDropped(count);
  }

  function addDropped(count) {
    if (count <= 0) return;
    droppedLogEntries += count;
    // The entries' numbers moved with the count.
    findMatches();
    renderLog();
  }

  // A line of the page's own (an error it showed, a notice): the backend keeps it with
  // MediaMTX's lines for every later window and sends it back as one of them, so that a window
  // opened again shows it too. Without a backend to keep it, it is shown here only.
  function keepLine(message, kind) {
    const text = message === undefined || message === null ? "" : String(message);
    Bridge.invoke("keep_log_line", { message: text, kind }).catch(() => appendLog(text, kind));
  }

  // Asks the backend up to which line the user cleared the log in this run, and shows the
  // lines held back meanwhile. Without an answer nothing is hidden.
  function loadClearMark() {
    try {
      window.localStorage.removeItem(OLD_LOG_CLEARED_STORAGE_KEY);
    } catch (_) {
      // Storage refused: nothing reads the old entry any more.
    }
    const release = (mark) => {
      if (heldEvents === null) return;
      if (Number.isSafeInteger(mark) && mark > clearedThrough) clearedThrough = mark;
      const held = heldEvents;
      heldEvents = null;
      for (const event of held) {
        if ("dropped" in event) onDroppedEvent(event.dropped);
        else onLogEvent(event.line);
      }
    };
    Bridge.invoke("log_cleared_through").then(release, () => release(0));
  }

  function setUp() {
    output = byId("log-output");
    countLabel = byId("log-count");
    topGap = gapElement();
    bottomGap = gapElement();
    // Log lines hang by the width of their time stamp, which has a fixed length in a locale.
    output.style.setProperty("--stamp-chars", String(timeFormat.format(new Date()).length));
    const lineHeight = parseFloat(getComputedStyle(output).lineHeight);
    if (lineHeight > 0) rowHeight = lineHeight;
  }

  function attach() {
    byId("clear-logs").addEventListener("click", clearLog);
    byId("log-filter").addEventListener("input", onFilterInput);
    byId("copy-log").addEventListener("click", copyAll);
    byId("save-log").addEventListener("click", saveAll);
    byId("log-output").addEventListener("scroll", onScroll, { passive: true });
  }

  return {
    keep: keepLine,
    onEvent: onLogEvent,
    onDropped: onDroppedEvent,
    render: renderLog,
    clear: clearLog,
    loadClearMark,
    setUp,
    attach,
  };
})();
