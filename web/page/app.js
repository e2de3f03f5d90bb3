// The compare page: a PNG from the file input or dropped anywhere goes to
// the worker with the options; the result is shown beside the original
// with a divider, its palette, the sizes and a download link.
const $ = (id) => document.getElementById(id);

const worker = new Worker(new URL("./worker.js", import.meta.url), { type: "module" });

const state = {
  name: "",
  png: null, // the chosen file's bytes
  job: 0, // the latest job; answers to earlier ones are dropped
  urls: { original: null, result: null },
  zoom: "fit",
  width: 0,
  height: 0,
  features: {},
  settings: "", // the latest job's settings in words
};

const OPTION_INPUTS = ["colors", "sample", "keep-alpha", "dither", "refine", "quality"];

// Sampling, refinement and dithering of the quality preset, the page's
// default, and of fast, the library's own defaults (colornet.h:
// COLORNET_BEST_*, COLORNET_PRESET_DITHER and COLORNET_DEFAULT_SAMPLE_FACTOR).
// The package takes the one or the other for what is not given.
const MODES = { preset: { sample: 10, refine: 8, dither: 60 }, fast: { sample: 15, refine: 0, dither: 0 } };

function setStatus(text, error = false) {
  $("status").textContent = text;
  $("status").classList.toggle("error", error);
}

function replaceUrl(which, blob) {
  if (state.urls[which]) URL.revokeObjectURL(state.urls[which]);
  state.urls[which] = blob ? URL.createObjectURL(blob) : null;
  return state.urls[which];
}

// The package's options: the sampling and refinement only where they
// differ from those of the mode, so that the default is the preset itself.
function options() {
  const fast = $("fast").checked;
  const mode = MODES[fast ? "fast" : "preset"];
  const o = { colors: +$("colors").value };
  if (fast) o.fast = true;
  if (+$("sample").value !== mode.sample) o.sampleFactor = +$("sample").value;
  if (state.features.refine && +$("refine").value !== mode.refine) o.refine = +$("refine").value;
  if (+$("quality").value > 0) o.quality = [0, +$("quality").value];
  if (state.features.keepAlpha) o.keepAlpha = $("keep-alpha").checked;
  if (state.features.dither) o.dither = +$("dither").value;
  return o;
}

// The settings in words, for the status line.
function settingsText(o) {
  const words = [o.fast ? "fast" : o.sampleFactor === undefined && o.refine === undefined ? "quality preset" : null];
  if (o.sampleFactor !== undefined) words.push(`sampling ${o.sampleFactor}`);
  if (o.refine !== undefined) words.push(`${o.refine} refine passes`);
  if (o.quality) words.push(`quality target ${o.quality[1]}`);
  return words.filter(Boolean).join(", ");
}

function stem(name) {
  return name.replace(/\.png$/i, "") || "picture";
}

function quoted(word) {
  return /^[\w@%+=:,./-]+$/.test(word) ? word : `'${word.replace(/'/g, `'\\''`)}'`;
}

// The colornet-batch command that writes the same file (the batch, as the
// page, takes the quality preset unless told --fast, copies the colour
// chunks and writes at the same effort).
function commandLine() {
  const o = options();
  const mode = MODES[o.fast ? "fast" : "preset"];
  const words = ["colornet-batch", "-c", o.colors];
  if (o.fast) words.push("--fast");
  if (o.sampleFactor !== undefined) words.push("-s", o.sampleFactor);
  if (o.keepAlpha) words.push("--keep-alpha");
  if (o.dither !== undefined && o.dither !== mode.dither) words.push("--dither", o.dither);
  if (o.refine !== undefined) words.push("--refine", o.refine);
  if (o.quality) words.push("-Q", o.quality[1]);
  words.push(quoted(state.name || "picture.png"));
  return words.join(" ");
}

function showOptions() {
  for (const id of ["colors", "sample", "dither", "refine"]) $(`${id}-value`).textContent = $(id).value;
  $("quality-value").textContent = +$("quality").value > 0 ? $("quality").value : "off";
  $("command").textContent = commandLine();
  $("copy").disabled = false;
}

function formatBytes(n) {
  return n >= 1048576 ? `${(n / 1048576).toFixed(2)} MiB` : n >= 1024 ? `${(n / 1024).toFixed(1)} KiB` : `${n} bytes`;
}

// The PNG's size and its palette (PLTE, with tRNS when there is one).
function readPng(bytes) {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  const info = { width: 0, height: 0, palette: [] };
  let alpha = new Uint8Array(0);
  for (let at = 8; at + 8 <= bytes.length; ) {
    const length = view.getUint32(at);
    const type = String.fromCharCode(...bytes.subarray(at + 4, at + 8));
    const body = bytes.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      info.width = view.getUint32(at + 8);
      info.height = view.getUint32(at + 12);
    } else if (type === "PLTE") {
      for (let k = 0; k + 2 < body.length; k += 3) info.palette.push([body[k], body[k + 1], body[k + 2], 255]);
    } else if (type === "tRNS") {
      alpha = body;
    }
    at += 12 + length;
  }
  alpha.forEach((a, k) => {
    if (info.palette[k]) info.palette[k][3] = a;
  });
  return info;
}

function showPalette(palette) {
  const box = $("palette");
  box.replaceChildren();
  for (const [r, g, b, a] of palette) {
    const swatch = document.createElement("span");
    swatch.className = "swatch";
    const hex = `#${[r, g, b].map((v) => v.toString(16).padStart(2, "0")).join("")}`;
    swatch.title = a === 255 ? hex : `${hex}, alpha ${a}`;
    const fill = document.createElement("i");
    fill.style.background = `rgba(${r}, ${g}, ${b}, ${a / 255})`;
    swatch.append(fill);
    box.append(swatch);
  }
}

// Zoom: to fit the viewport, or one picture pixel to one screen pixel.
function layout() {
  if (!state.width) return;
  const stage = $("stage");
  let scale = 1;
  if (state.zoom === "fit") {
    const view = $("viewport");
    const room = view.clientWidth - 2;
    const tall = window.innerHeight * 0.75 - 2;
    scale = Math.min(room / state.width, tall / state.height);
  }
  stage.style.width = `${Math.max(1, Math.round(state.width * scale))}px`;
  stage.style.height = `${Math.max(1, Math.round(state.height * scale))}px`;
  $("zoom-fit").setAttribute("aria-pressed", String(state.zoom === "fit"));
  $("zoom-1").setAttribute("aria-pressed", String(state.zoom === "1:1"));
}

function setDivider(percent) {
  const p = Math.min(100, Math.max(0, percent));
  $("divider").style.left = `${p}%`;
  $("result-clip").style.clipPath = `inset(0 0 0 ${p}%)`;
  $("divider").setAttribute("aria-valuenow", String(Math.round(p)));
  $("divider").setAttribute("aria-valuetext", `${Math.round(p)}% original`);
}

function run() {
  showOptions();
  if (!state.png) return;
  const job = ++state.job;
  $("progress").hidden = false;
  $("progress").value = 0;
  setStatus(`Converting ${state.name}…`);
  const o = options();
  state.settings = settingsText(o);
  worker.postMessage({ job, png: state.png, options: o });
}

function choose(file) {
  if (!file) return;
  file.arrayBuffer().then((buffer) => {
    state.name = file.name;
    state.png = new Uint8Array(buffer);
    const info = readPng(state.png);
    state.width = info.width;
    state.height = info.height;
    $("original").src = replaceUrl("original", file);
    run();
  });
}

worker.onmessage = ({ data }) => {
  if (data.type === "ready") {
    state.features = data.features;
    const controls = { keepAlpha: "keep-alpha", dither: "dither", refine: "refine" };
    for (const [key, id] of Object.entries(controls)) {
      $(id).disabled = !data.features[key];
      const label = $(id).closest("label");
      label.classList.toggle("unavailable", !data.features[key]);
      if (!data.features[key]) label.title = `Not in this build of the library (${data.version})`;
    }
    showOptions();
    return;
  }
  if (data.job !== state.job && data.job !== 0) return; // an answer to an earlier request
  if (data.type === "progress") {
    $("progress").value = data.percent;
    setStatus(`Converting ${state.name}… ${data.percent}%`);
  } else if (data.type === "done") {
    $("progress").hidden = true;
    const bytes = data.bytes;
    const info = readPng(bytes);
    const blob = new Blob([bytes], { type: "image/png" });
    const url = replaceUrl("result", blob);
    $("result").src = url;
    $("stage").hidden = false;
    layout();
    const download = $("download");
    download.href = url;
    download.download = `${stem(state.name)}-${options().colors}c.png`;
    download.textContent = `Download ${download.download}`;
    download.hidden = false;
    showPalette(info.palette);
    const before = state.png.length;
    const saving = (100 * (1 - bytes.length / before)).toFixed(1);
    $("sizes").textContent = `${formatBytes(before)} before, ${formatBytes(bytes.length)} after: ${saving}% saved · ` +
      `${info.palette.length} colours · ${state.width} × ${state.height}`;
    setStatus(`${state.name}: ${info.palette.length} colours in ${Math.round(data.ms)} ms (${state.settings}), done`);
  } else if (data.type === "error") {
    // Nothing of an earlier picture stays on show as if it were this one's.
    $("progress").hidden = true;
    $("stage").hidden = true;
    $("download").hidden = true;
    $("download").removeAttribute("href");
    $("palette").replaceChildren();
    $("sizes").textContent = "";
    setStatus(`Error in ${state.name || "the module"} (${data.status}): ${data.detail}`, true);
  }
};

$("file").addEventListener("change", () => choose($("file").files[0]));
document.addEventListener("dragover", (event) => event.preventDefault());
document.addEventListener("drop", (event) => {
  event.preventDefault();
  choose(event.dataTransfer.files[0]);
});
for (const id of OPTION_INPUTS) {
  $(id).addEventListener("input", showOptions);
  $(id).addEventListener("change", run);
}

// Fast moves the sampling and refinement to the library's defaults, and
// back to the preset's when it is turned off.
$("fast").addEventListener("change", () => {
  const mode = MODES[$("fast").checked ? "fast" : "preset"];
  $("sample").value = String(mode.sample);
  $("refine").value = String(mode.refine);
  $("dither").value = String(mode.dither);
  run();
});

$("zoom-fit").addEventListener("click", () => {
  state.zoom = "fit";
  layout();
});
$("zoom-1").addEventListener("click", () => {
  state.zoom = "1:1";
  layout();
});
window.addEventListener("resize", layout);

// The divider: dragged with a pointer anywhere on the picture, or moved
// with the arrow keys (Shift for larger steps), Home and End.
const stage = $("stage");
function dividerFromPointer(event) {
  const box = stage.getBoundingClientRect();
  setDivider((100 * (event.clientX - box.left)) / box.width);
}
stage.addEventListener("dragstart", (event) => event.preventDefault()); // no image drag
stage.addEventListener("pointerdown", (event) => {
  event.preventDefault();
  stage.setPointerCapture(event.pointerId);
  dividerFromPointer(event);
  $("divider").focus();
});
stage.addEventListener("pointermove", (event) => {
  if (stage.hasPointerCapture(event.pointerId)) dividerFromPointer(event);
});
$("divider").addEventListener("keydown", (event) => {
  const now = +$("divider").getAttribute("aria-valuenow");
  const step = event.shiftKey ? 10 : 2;
  const moves = { ArrowLeft: now - step, ArrowDown: now - step, ArrowRight: now + step, ArrowUp: now + step, Home: 0, End: 100 };
  if (event.key in moves) {
    event.preventDefault();
    setDivider(moves[event.key]);
  }
});

$("copy").addEventListener("click", async () => {
  const text = $("command").textContent;
  try {
    await navigator.clipboard.writeText(text);
  } catch {
    // Without clipboard permission: select the text and copy it the old way.
    const range = document.createRange();
    range.selectNodeContents($("command"));
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    document.execCommand("copy");
  }
  $("copied").textContent = "copied";
  setTimeout(() => ($("copied").textContent = ""), 1500);
});

setDivider(50);
showOptions();
