const { test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const { startSuite, openPage, artifactPath, RUNNING_SETTINGS } = require("../lib/harness");

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

// A font wider than the page's first choices, as a machine without them falls back to.
const WIDE_FONT = "DejaVu Sans";
const withWideFont = (css) => css.replace(/font-family: Arial, Helvetica, sans-serif;/, `font-family: "${WIDE_FONT}", sans-serif;`);

// Elements that stick out of the window, other than the content of boxes that scroll or clip
// on their own (an address scrolls sideways inside its row).
const overflowingElements = (page) =>
  page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const clipped = (el) => {
      for (let up = el.parentElement; up; up = up.parentElement) {
        if (getComputedStyle(up).overflowX !== "visible") return true;
      }
      return false;
    };
    const out = [];
    for (const el of document.body.querySelectorAll("*")) {
      const box = el.getBoundingClientRect();
      if (box.width === 0 && box.height === 0) continue;
      if ((box.left < -0.5 || box.right > width + 0.5) && !clipped(el)) {
        out.push(`${el.tagName.toLowerCase()}${el.id ? "#" + el.id : ""}.${el.className} ${Math.round(box.left)}..${Math.round(box.right)}`);
      }
    }
    return { pageWidth: document.documentElement.scrollWidth, window: width, out };
  });

test("at 320 pixels with a wide font nothing scrolls sideways and the power button is whole", async () => {
  const view = await openPage(suite, {
    viewport: { width: 320, height: 640 },
    styleRewrite: withWideFont,
    responses: { server_status: { resolve: { running: true, settings: RUNNING_SETTINGS } } },
  });
  const { page } = view;
  await view.settled();
  // The wide font is really the one in use.
  const cdp = await page.context().newCDPSession(page);
  const { root } = await cdp.send("DOM.getDocument");
  await cdp.send("CSS.enable");
  const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector: "#power-button" });
  const { fonts } = await cdp.send("CSS.getPlatformFontsForNode", { nodeId });
  assert.deepEqual(fonts.map((f) => f.familyName), [WIDE_FONT]);
  await cdp.detach();

  const powerButton = () =>
    page.evaluate(() => {
      const button = document.getElementById("power-button");
      const box = button.getBoundingClientRect();
      return {
        inside: box.left >= 0 && box.right <= document.documentElement.clientWidth,
        textFits: button.scrollWidth <= button.clientWidth,
        oneLine: box.height < 2.5 * parseFloat(getComputedStyle(button).fontSize),
      };
    });
  const whole = { inside: true, textFits: true, oneLine: true };
  const fits = { pageWidth: 320, window: 320, out: [] };

  await page.click(".advanced summary");
  await page.fill("#webrtc-port", "8890"); // the longest status: "Needs restart"
  assert.equal(await view.text("status-text"), "Needs restart");
  assert.deepEqual(await overflowingElements(page), fits, "Settings view, running");
  assert.deepEqual(await powerButton(), whole);
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: artifactPath("narrowest-settings.png") });

  await view.fake.emit("mediamtx-state", false);
  await view.fake.emit("mediamtx-log", { message: "2026/03/01 14:05:09 INF [RTSP] listener opened on :8554 (TCP), :8000 (UDP/RTP), :8001 (UDP/RTCP) " + "y".repeat(120), kind: "notice" });
  await page.click("[data-view=logs]");
  assert.deepEqual(await overflowingElements(page), fits, "Logs view, stopped");
  assert.deepEqual(await powerButton(), whole);
  await page.screenshot({ path: artifactPath("narrowest-logs.png") });

  await page.click("[data-view=settings]");
  await page.click("#regenerate-auth");
  assert.deepEqual(await overflowingElements(page), fits, "rotation dialog");
  await view.close();
});

// How the field gets focus -> whether the keyboard outline is drawn around it.
const FOCUS_CASES = [
  { how: "mouse", field: "#output-directory", outline: false },
  { how: "mouse", field: "#retention-gigabytes", outline: false },
  { how: "keyboard", field: "#retention-gigabytes", outline: true },
  { how: "keyboard", field: "#output-directory", outline: true },
];

test("focused inputs get the mint border and ring, and the outline only from the keyboard", async () => {
  const view = await openPage(suite);
  const { page } = view;
  const look = (selector) =>
    page.evaluate((sel) => {
      const style = getComputedStyle(document.querySelector(sel));
      return {
        focused: document.activeElement === document.querySelector(sel),
        border: style.borderTopColor,
        ring: style.boxShadow,
        outline: style.outlineStyle === "none" ? "none" : `${style.outlineWidth} ${style.outlineStyle} ${style.outlineColor} ${style.outlineOffset}`,
      };
    }, selector);
  for (const c of FOCUS_CASES) {
    await page.click("h1"); // focus leaves the fields
    if (c.how === "mouse") {
      await page.click(c.field);
    } else {
      // Tab onwards from the element before the field.
      const before = c.field === "#output-directory" ? "#settings-tab" : "#minimize-to-tray";
      await page.focus(before);
      await page.keyboard.press("Tab");
      if (c.field === "#output-directory") {
        // The tab bar is followed by the power button, then the field.
        await page.keyboard.press("Tab");
      }
    }
    await page.keyboard.type("1"); // typing does not change the look
    assert.deepEqual(await look(c.field), {
      focused: true,
      border: "rgb(191, 229, 210)",
      ring: "rgba(191, 229, 210, 0.18) 0px 0px 0px 3px",
      outline: c.outline ? "2px solid rgb(226, 166, 118) 2px" : "none",
    }, JSON.stringify(c));
  }
  await view.close();
});

test("the view tabs: arrow keys, Home and End move between them; only the selected one is in the tab order", async () => {
  const view = await openPage(suite);
  const { page } = view;
  const state = () =>
    page.evaluate(() => ({
      focused: document.activeElement.id,
      view: document.getElementById("settings-view").hidden ? "logs" : "settings",
      tabs: Array.from(document.querySelectorAll("[role=tab]"), (t) => `${t.id} ${t.getAttribute("aria-selected")} ${t.tabIndex}`),
    }));
  const at = (tab) => ({
    focused: tab,
    view: tab === "settings-tab" ? "settings" : "logs",
    tabs: tab === "settings-tab" ? ["settings-tab true 0", "logs-tab false -1"] : ["settings-tab false -1", "logs-tab true 0"],
  });
  await page.keyboard.press("Tab");
  assert.deepEqual(await state(), at("settings-tab"));
  for (const [key, tab] of [["ArrowRight", "logs-tab"], ["ArrowRight", "settings-tab"], ["ArrowLeft", "logs-tab"], ["Home", "settings-tab"], ["End", "logs-tab"], ["ArrowLeft", "settings-tab"]]) {
    await page.keyboard.press(key);
    assert.deepEqual(await state(), at(tab), key);
  }
  // Tab leaves the tab list for the power button.
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.id), "power-button");
  await page.click("#logs-tab");
  assert.deepEqual((await state()).tabs, at("logs-tab").tabs);

  // The bar's name is announced once: by its navigation landmark.
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send("Accessibility.getFullAXTree");
  const named = nodes.filter((n) => !n.ignored && n.name && n.name.value === "Media server views").map((n) => n.role.value);
  assert.deepEqual(named, ["navigation"]);
  assert.equal(nodes.filter((n) => !n.ignored && n.role && n.role.value === "tablist").length, 1);
  await cdp.detach();
  await view.close();
});

test("the page's security policy allows its own files only", async () => {
  const view = await openPage(suite);
  const { page } = view;
  const policy = await page.evaluate(() => {
    const meta = document.querySelector('meta[http-equiv="Content-Security-Policy"]');
    return meta === null ? "" : meta.content;
  });
  const directives = Object.fromEntries(policy.split(";").map((d) => d.trim().split(/\s+/)).map(([name, ...values]) => [name, values.join(" ")]));
  assert.equal(directives["default-src"], "'none'");
  for (const name of ["script-src", "style-src", "img-src"]) assert.equal(directives[name], "'self'", name);

  // Inline script and style, and a file from another origin, are all refused.
  const outcome = await page.evaluate(async () => {
    const blocked = [];
    document.addEventListener("securitypolicyviolation", (event) => blocked.push(event.effectiveDirective));
    const script = document.createElement("script");
    script.textContent = "window.__inlineRan = true;";
    document.head.append(script);
    const style = document.createElement("style");
    style.textContent = "body { color: rgb(1, 2, 3) !important; }";
    document.head.append(style);
    const image = document.createElement("img");
    image.src = "http://127.0.0.2:9/pixel.png";
    document.body.append(image);
    await new Promise((resolve) => image.addEventListener("error", resolve, { once: true }));
    await new Promise((resolve) => setTimeout(resolve, 50));
    return { inlineRan: window.__inlineRan === true, colour: getComputedStyle(document.body).color, blocked: blocked.sort() };
  });
  assert.deepEqual(outcome, { inlineRan: false, colour: "rgb(237, 244, 239)", blocked: ["img-src", "script-src-elem", "style-src-elem"] });
  // Those refusals were the test's own doing; the page itself was never refused anything.
  await page.evaluate(() => { window.__fake.cspViolations.length = 0; });
  await view.close();
});
