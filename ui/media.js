"use strict";

// What MediaMTX's control API tells about the stream: whether video arrives and how many watch.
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
