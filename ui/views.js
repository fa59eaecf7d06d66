"use strict";

// The two views and their tabs, and the page-wide controls: copy buttons, reveal buttons and
// the keyboard focus outline.
const Views = (() => {
  const COPIED_LABEL_MS = 1400;
  // The view the user last chose: a window opened again shows the page as they left it.
  const VIEW_STORAGE_KEY = "tavrin-media-server-view";

  function viewTabs() {
    return Array.from(document.querySelectorAll(".tab[data-view]"));
  }

  function showView(view) {
    if (view !== "settings" && view !== "logs") return;
    writeStoredJson(VIEW_STORAGE_KEY, view);
    byId("settings-view").hidden = view !== "settings";
    byId("logs-view").hidden = view !== "logs";
    for (const tab of viewTabs()) {
      const active = tab.dataset.view === view;
      tab.classList.toggle("is-active", active);
      tab.setAttribute("aria-selected", active ? "true" : "false");
      // Only the selected tab is in the tab order; the arrow keys move between the tabs.
      tab.tabIndex = active ? 0 : -1;
    }
    if (view === "logs") Log.render();
  }

  function onTabKey(event) {
    const tabs = viewTabs();
    const index = tabs.indexOf(event.currentTarget);
    let next;
    if (event.key === "ArrowRight") next = (index + 1) % tabs.length;
    else if (event.key === "ArrowLeft") next = (index - 1 + tabs.length) % tabs.length;
    else if (event.key === "Home") next = 0;
    else if (event.key === "End") next = tabs.length - 1;
    else return;
    event.preventDefault();
    showView(tabs[next].dataset.view);
    tabs[next].focus();
  }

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

  // Text fields count as keyboard-focused in the browser even when clicked. Marking a field
  // focused by the pointer keeps the keyboard outline for keyboard focus only.
  function trackFocusSource() {
    let pointerLast = false;
    document.addEventListener("pointerdown", () => { pointerLast = true; }, true);
    document.addEventListener("keydown", () => { pointerLast = false; }, true);
    document.addEventListener("focusin", (event) => {
      if (event.target instanceof Element) event.target.toggleAttribute("data-pointer-focus", pointerLast);
    });
    document.addEventListener("focusout", (event) => {
      if (event.target instanceof Element) event.target.removeAttribute("data-pointer-focus");
    });
  }

  function attach() {
    for (const tab of viewTabs()) {
      tab.addEventListener("click", () => showView(tab.dataset.view));
      tab.addEventListener("keydown", onTabKey);
    }
    for (const button of document.querySelectorAll("[data-copy-target]")) {
      button.addEventListener("click", () => copyFrom(button));
    }
    for (const button of document.querySelectorAll("[data-reveal-target]")) {
      button.addEventListener("click", () => Keys.toggleReveal(button));
    }
    trackFocusSource();
  }

  function restore() {
    const view = readStoredJson(VIEW_STORAGE_KEY);
    if (view === "logs") showView(view);
  }

  return { show: showView, restore, attach };
})();
