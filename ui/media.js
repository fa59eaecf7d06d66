"use strict";

// How the stream arriving from the recorder is doing: its picture, codecs, bitrate and time live
// on one line, the bitrate of the last five minutes as a graph, and a mark when it falters.
const StreamHealth = (() => {
  const GRAPH_WINDOW_MS = 5 * 60 * 1000;
  // A bitrate of nothing for this long while the publisher is still there means trouble.
  const STALL_MS = 5000;
  const GRAPH_WIDTH = 300;
  const GRAPH_HEIGHT = 60;
  const DOT = " \u00b7 ";

  // Bitrate readings of the current stream, oldest first: { at: ms since the epoch, bps }.
  let samples = [];
  // When the current run of zero readings began, or null.
  let zeroSince = null;
  let lastFramesInError = null;

  function isCount(value) {
    return Number.isInteger(value) && value >= 0;
  }

  function bitrateText(bps) {
    const kilobits = Math.round(bps / 1000);
    if (kilobits < 1000) return kilobits + " kbit/s";
    const tenths = Math.round(bps / 100000);
    return Math.floor(tenths / 10) + "." + (tenths % 10) + " Mbit/s";
  }

  const pad2 = (n) => (n < 10 ? "0" : "") + n;

  // Seconds below an hour count, as a live clock does; beyond, the page's usual hours and days.
  function liveText(seconds) {
    if (seconds < 60) return seconds + "s";
    if (seconds < 3600) return Math.floor(seconds / 60) + "m " + pad2(seconds % 60) + "s";
    if (seconds < 86400) {
      const hours = Math.floor(seconds / 3600);
      return hours + "h " + Math.floor((seconds - hours * 3600) / 60) + "m";
    }
    const days = Math.floor(seconds / 86400);
    const hours = Math.floor((seconds - days * 86400) / 3600);
    return hours > 0 ? days + "d " + hours + "h" : days + "d";
  }

  function codecOf(track) {
    return isPlainObject(track) && typeof track.codec === "string" && track.codec !== "" ? track.codec : null;
  }

  // The parts of the line, in order; empty when the answer tells nothing about the stream.
  function lineParts(status) {
    const parts = [];
    const video = status.video;
    if (codecOf(video) !== null && isCount(video.width) && isCount(video.height)) {
      parts.push(video.width + "\u00d7" + video.height);
    }
    if (codecOf(video) !== null) parts.push(codecOf(video));
    if (codecOf(status.audio) !== null) parts.push(codecOf(status.audio));
    if (isCount(status.bitrate)) parts.push(bitrateText(status.bitrate));
    if (isCount(status.onlineSeconds)) parts.push("live for " + liveText(status.onlineSeconds));
    return parts;
  }

  // Each part stays whole when the line wraps.
  function renderLine(status) {
    const line = byId("stream-health");
    const parts = lineParts(status);
    if (parts.length === 0) {
      line.textContent = "Receiving, no details yet";
      return;
    }
    line.replaceChildren();
    parts.forEach((text, index) => {
      if (index > 0) line.append(DOT);
      const part = document.createElement("span");
      part.className = "stream-health-part";
      part.textContent = text;
      line.append(part);
    });
  }

  function forgetStream() {
    samples = [];
    zeroSince = null;
    lastFramesInError = null;
  }

  // Takes one answer of a stream that arrives; returns whether it looks unstable.
  function note(status, now) {
    let unstable = false;
    if (isCount(status.bitrate)) {
      samples.push({ at: now, bps: status.bitrate });
      if (status.bitrate === 0) {
        if (zeroSince === null) zeroSince = now;
        unstable = now - zeroSince >= STALL_MS;
      } else {
        zeroSince = null;
      }
    }
    samples = samples.filter((sample) => now - sample.at <= GRAPH_WINDOW_MS);
    const frames = status.framesInError;
    if (isCount(frames)) {
      if (lastFramesInError !== null && frames > lastFramesInError) unstable = true;
      lastFramesInError = frames;
    }
    return unstable;
  }

  function drawGraph(now) {
    const peak = samples.reduce((top, sample) => Math.max(top, sample.bps), 0);
    // Headroom above the peak, so a steady stream draws as a line below the top edge.
    const scale = peak > 0 ? peak * 1.25 : 1;
    const points = samples.map((sample) => {
      const x = GRAPH_WIDTH - ((now - sample.at) / GRAPH_WINDOW_MS) * GRAPH_WIDTH;
      const y = GRAPH_HEIGHT - (sample.bps / scale) * GRAPH_HEIGHT;
      return x.toFixed(1) + "," + y.toFixed(1);
    });
    byId("bitrate-graph-line").setAttribute("points", points.join(" "));
    byId("bitrate-graph-peak").textContent = samples.length > 0 ? "peak " + bitrateText(peak) : "";
  }

  function show(visible) {
    byId("stream-health-panel").hidden = !visible;
  }

  // Draws what a media status answer says about the stream; hides it all while nothing arrives.
  function render(status) {
    if (status.available !== true || status.receiving !== true) {
      forgetStream();
      show(false);
      return;
    }
    const now = Date.now();
    const unstable = note(status, now);
    renderLine(status);
    byId("stream-unstable").hidden = !unstable;
    drawGraph(now);
    show(true);
  }

  // The answer failed: nothing is known about the stream just now.
  function renderFailure() {
    show(false);
  }

  return { render, renderFailure };
})();

// What MediaMTX's control API tells about the stream: whether video arrives and how many watch
// (the stream's own health is drawn by StreamHealth).
const Media = (() => {
  // Right after a start MediaMTX's control API may not listen yet: a failed media refresh is
  // then tried again this often, for this long, before the ordinary poll takes over.
  const MEDIA_RETRY_MS = 1000;
  const MEDIA_RETRY_WINDOW_MS = 5000;

  let mediaRetryTimer = null;
  let mediaRetryRound = 0;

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
    StreamHealth.render(status);
  }

  function renderMediaFailure() {
    const orb = byId("recording-status-orb");
    orb.classList.remove("is-on", "is-off");
    orb.classList.add("is-error");
    byId("recording-status-text").textContent = "Status unavailable";
    byId("live-viewer-count").textContent = "Live viewers unavailable";
    byId("viewer-status-icon").classList.add("is-error");
    StreamHealth.renderFailure();
  }

  // Resolves to whether the refresh succeeded.
  function refreshMedia() {
    return Bridge.invoke("media_status", { authorization: Keys.current().web })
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

  return { refresh: refreshMedia, refreshAfterStart: refreshMediaAfterStart, cancelRetry: cancelMediaRetry };
})();
