"use strict";

// Reading the text of native windows the page cannot reach (the tray menu, the tray's
// balloon) from their screenshots with tesseract, and how dark each line's text is drawn, so
// a greyed-out (disabled) item can be told from an enabled one.

const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const { waitFor } = require("./wait");

const SCALE = 4;

function magick(args) {
  return execFileSync("convert", args, { encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
}

// Lines of text in the PNG at `file`: [{ text, darkest }] top to bottom, where `darkest` is
// the lowest grey level (0 black .. 255 white) inside the line's box in the original image.
// `threshold` is the grey level (in percent) below which a pixel counts as ink: high enough
// for light grey (disabled) text on white, lower on a tinted background.
function readLines(file, { threshold = 90 } = {}) {
  const prepared = `${file}.ocr.png`;
  magick([file, "-colorspace", "Gray", "-resize", `${SCALE * 100}%`, "-threshold", `${threshold}%`, prepared]);
  let tsv;
  try {
    tsv = execFileSync("tesseract", [prepared, "stdout", "--psm", "6", "tsv"], {
      encoding: "utf8",
      stdio: ["ignore", "pipe", "pipe"],
    });
  } finally {
    fs.rmSync(prepared, { force: true });
  }
  const lines = new Map();
  for (const row of tsv.split("\n").slice(1)) {
    const cells = row.split("\t");
    if (cells.length < 12 || cells[0] !== "5" || cells[11].trim() === "") continue;
    const key = `${cells[2]}.${cells[3]}.${cells[4]}`;
    const [left, top, width, height] = cells.slice(6, 10).map(Number);
    const line = lines.get(key) ?? { words: [], left, top, right: left + width, bottom: top + height };
    line.words.push(cells[11]);
    line.left = Math.min(line.left, left);
    line.top = Math.min(line.top, top);
    line.right = Math.max(line.right, left + width);
    line.bottom = Math.max(line.bottom, top + height);
    lines.set(key, line);
  }
  return [...lines.values()]
    .sort((a, b) => a.top - b.top)
    .map((line) => {
      const x = Math.floor(line.left / SCALE);
      const y = Math.floor(line.top / SCALE);
      const w = Math.max(1, Math.ceil((line.right - line.left) / SCALE));
      const h = Math.max(1, Math.ceil((line.bottom - line.top) / SCALE));
      const minimum = magick([file, "-crop", `${w}x${h}+${x}+${y}`, "+repage", "-colorspace", "Gray", "-format", "%[fx:int(minima*255)]", "info:"]);
      return { text: line.words.join(" "), darkest: Number(minimum.trim()) };
    });
}

// The lines of text of an X window of `desktop` (a menu, a tool tip, a balloon), read from
// screenshots (into `file`) again and again until `accept(lines)` holds: such a window is drawn
// a moment after it maps. Resolves with the accepted lines; fails after `timeout` ms with the
// last lines read.
async function readWindowText(desktop, windowId, file, accept, { threshold, timeout = 10000, what = "the window" } = {}) {
  let lines = [];
  try {
    await waitFor(
      () => {
        desktop.run("import", ["-window", windowId, file]);
        lines = readLines(file, threshold === undefined ? {} : { threshold });
        return accept(lines);
      },
      { timeout, interval: 200, what: `${what} to read as expected` },
    );
  } catch (error) {
    error.message += `\nlast read: ${JSON.stringify(lines.map((line) => line.text))}`;
    throw error;
  }
  return lines;
}

module.exports = { readLines, readWindowText };
