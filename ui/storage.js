"use strict";

// The recordings' storage: how much the recordings take against the limit, and for how long
// they last.
const RecordingStorage = (() => {
  const GIGABYTE = 1000000000;
  // Below this much recording time left on the disk, the estimate turns amber.
  const DISK_WARNING_SECONDS = 30 * 60;
  // What the recordings took at the last good answer, in bytes; null before one.
  let lastUsedBytes = null;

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

  // The disk's figures are optional: a backend from before they existed leaves both out, and
  // the free space is null when the backend could not read it.
  function hasDiskShape(status) {
    const free = status.freeBytes;
    const reserve = status.reserveBytes;
    return (free === undefined || free === null || isCount(free)) && (reserve === undefined || isCount(reserve));
  }

  // An answer of another shape than the backend's fails the refresh like a refused command.
  function checkedStorageStatus(status) {
    if (isPlainObject(status) && isCount(status.usedBytes) && isCount(status.limitBytes) && isCount(status.recordedSeconds) && hasDiskShape(status)) {
      return status;
    }
    throw "Unexpected storage status answer: " + jsonText(status);
  }

  // The room left before older video goes: under the limit, and, when the disk's free space is
  // known, on the disk beyond the reserve the storage manager keeps. Negative when over.
  function roomLeft(status) {
    const underLimit = status.limitBytes - status.usedBytes;
    if (!isCount(status.freeBytes) || !isCount(status.reserveBytes)) {
      return { bytes: underLimit, diskIsSmaller: false };
    }
    const onDisk = status.freeBytes - status.reserveBytes;
    return onDisk < underLimit ? { bytes: onDisk, diskIsSmaller: true } : { bytes: underLimit, diskIsSmaller: false };
  }

  function renderStorage(status) {
    const used = status.usedBytes;
    const limit = status.limitBytes;
    const recorded = status.recordedSeconds;
    lastUsedBytes = used;
    const error = byId("storage-error");
    error.hidden = true;
    const percent = limit > 0 ? Math.min(100, (used / limit) * 100) : 0;
    byId("storage-usage-label").textContent = sizeText(used) + " / " + limitText(limit);
    byId("storage-usage-percent").textContent = "(" + percent.toFixed(0) + "%)";
    const fill = byId("storage-meter-fill");
    fill.style.width = percent + "%";
    fill.classList.toggle("is-warning", percent >= 80);
    byId("storage-recorded-time").textContent =
      "Total time recorded so far: " + (recorded > 0 ? durationText(recorded) : "unavailable");
    const rate = recorded > 0 ? used / recorded : 0;
    const room = roomLeft(status);
    const secondsLeft = rate > 0 ? Math.max(0, room.bytes) / rate : null;
    const estimate = byId("storage-time-estimate");
    estimate.textContent =
      secondsLeft !== null
        ? "Estimated time remaining before loss of older video: " + durationText(secondsLeft)
        : "Estimated time remaining before loss of older video: unavailable until recordings are measured";
    // The disk running out is what the tray warns of below half an hour; the limit being
    // reached is the recordings rolling over as the user chose.
    estimate.classList.toggle("is-warning", room.diskIsSmaller && secondsLeft !== null && secondsLeft < DISK_WARNING_SECONDS);
    const diskWarning = byId("storage-disk-warning");
    diskWarning.textContent = room.diskIsSmaller
      ? "Only " + (status.freeBytes / GIGABYTE).toFixed(1) + " GB free on this disk: older recordings will be removed before the " +
        (limit / GIGABYTE).toFixed(0) + " GB limit is reached."
      : "";
    diskWarning.hidden = !room.diskIsSmaller;
  }

  function renderStorageFailure(failure) {
    byId("storage-recorded-time").textContent = "Total time recorded so far: unavailable";
    byId("storage-time-estimate").textContent = "Estimated time remaining before loss of older video: unavailable";
    byId("storage-time-estimate").classList.remove("is-warning");
    byId("storage-disk-warning").hidden = true;
    const error = byId("storage-error");
    error.textContent = "Error: " + Bridge.errorText(failure);
    error.hidden = false;
  }

  function refreshStorage() {
    const request = { settings: Settings.storageSettings(Settings.values()) };
    return Bridge.invoke("storage_status", request).then(checkedStorageStatus).then(renderStorage, renderStorageFailure);
  }

  // Sizes as the meter shows them: a size with one decimal, a limit without.
  function sizeText(bytes) {
    return (bytes / GIGABYTE).toFixed(1) + " GB";
  }

  function limitText(bytes) {
    return (bytes / GIGABYTE).toFixed(0) + " GB";
  }

  return { refresh: refreshStorage, usedBytes: () => lastUsedBytes, sizeText, limitText, GIGABYTE };
})();
