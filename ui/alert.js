"use strict";

// The alert under the top bar: why the last start, stop or rotation failed, shown where the
// user acted whichever view is open. The close button or the next success of the same action
// takes it away.
const ActionAlert = (() => {
  // The action whose failure is shown, or null.
  let shownAction = null;

  function show(action, text) {
    shownAction = action;
    byId("action-alert-text").textContent = text;
    byId("action-alert").hidden = false;
  }

  function hide() {
    shownAction = null;
    byId("action-alert").hidden = true;
    byId("action-alert-text").textContent = "";
  }

  // Clears the alert when it tells of a failure of this action.
  function succeeded(action) {
    if (shownAction === action) hide();
  }

  function attach() {
    byId("action-alert-close").addEventListener("click", hide);
  }

  return { show, succeeded, attach };
})();
