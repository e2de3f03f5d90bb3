// colornet in WebAssembly: the C library's quantize and in-memory
// conversion behind promises. The module is instantiated on the first call
// and shared by every later one; every call frees what it allocated in the
// module's memory, on success and on failure alike.
import createColornet from "./colornet-wasm.js";

// The library's statuses in words, by value (colornet_status).
const STATUS_WORDS = [
  "ok",
  "invalid-argument",
  "out-of-memory",
  "unsupported-picture",
  "png-error",
  "io-error",
  "output-exists",
  "aborted",
  "picture-too-large",
  "quality-too-low",
  "not-smaller",
];

const LAYOUTS = { rgb: { value: 0, bytes: 3 }, rgba: { value: 1, bytes: 4 } };

let instance = null;

function load() {
  if (instance === null) {
    instance = createColornet().catch((error) => {
      instance = null; // a later call may try again
      throw error;
    });
  }
  return instance;
}

function statusWord(status) {
  return STATUS_WORDS[status] ?? `status-${status}`;
}

function failure(status, detail) {
  const error = new Error(`colornet: ${statusWord(status).replace(/-/g, " ")}${detail ? `: ${detail}` : ""}`);
  error.status = statusWord(status);
  error.detail = detail;
  return error;
}

const INVALID = 1;

function invalid(detail) {
  return failure(INVALID, detail);
}

const QUALITY_TOO_LOW = 9;

// Throws the library's failure for a status other than ok. A picture that
// misses the quality minimum also gives the quality it reached, which the
// library's detail names first ("quality 61 with 256 colours, ...").
function check(m, status) {
  if (status === 0) return;
  const error = failure(status, m.UTF8ToString(m._colornet_error_detail()));
  const reached = status === QUALITY_TOO_LOW ? /^quality (\d+) /.exec(error.detail) : null;
  if (reached !== null) error.quality = Number(reached[1]);
  throw error;
}

function isWhole(value) {
  return typeof value === "number" && Number.isInteger(value);
}

// Options the library may not have in every build: each is passed through
// only when the module exports its setter.
const OPTIONAL = [
  { key: "keepAlpha", setter: "_colornet_options_set_keep_alpha", value: (v) => (v ? 1 : 0), check: (v) => typeof v === "boolean" },
  { key: "dither", setter: "_colornet_options_set_dither", value: (v) => v, check: isWhole },
  { key: "refine", setter: "_colornet_options_set_refine", value: (v) => v, check: isWhole },
];

// The library's quality preset (COLORNET_BEST_REFINE passes at
// COLORNET_BEST_SAMPLE_FACTOR, colornet.h) and its own default sample
// factor (COLORNET_DEFAULT_SAMPLE_FACTOR), which fast asks for.
export const BEST_REFINE = 8;
export const BEST_SAMPLE_FACTOR = 10;
const DEFAULT_SAMPLE_FACTOR = 15;
// Without fast, a conversion dithers (most in smooth areas), copies the
// input's colour chunks and writes at effort 1 (COLORNET_PRESET_DITHER and
// COLORNET_PRESET_EFFORT); fast keeps the library's defaults, the command's
// bytes.
const DEFAULT_EFFORT = 1;
const DEFAULT_DITHER = 60;

const SWITCHES = ["best", "fast", "skipIfLarger", "strip"];

const KNOWN = new Set([
  "colors", "sampleFactor", "threads", "layout", "onProgress", "quality", "effort",
  ...SWITCHES, ...OPTIONAL.map((o) => o.key),
]);

// Checks the options before anything is allocated; gives a detail or "".
// Ranges are the library's to judge, in its own words.
function optionProblem(m, options) {
  if (options === null || typeof options !== "object") return "options must be an object";
  for (const key of Object.keys(options)) {
    if (!KNOWN.has(key)) return `unknown option '${key}'`;
  }
  for (const key of ["colors", "sampleFactor", "threads", "effort"]) {
    if (options[key] !== undefined && !isWhole(options[key])) return `${key} must be a whole number, not ${String(options[key])}`;
  }
  for (const key of SWITCHES) {
    if (options[key] !== undefined && typeof options[key] !== "boolean") return `${key} must be true or false, not ${String(options[key])}`;
  }
  const quality = options.quality;
  if (quality !== undefined && !(Array.isArray(quality) && quality.length === 2 && quality.every(isWhole))) {
    return `quality must be [minimum, target], two whole numbers, not ${JSON.stringify(quality) ?? String(quality)}`;
  }
  if (options.best && options.fast) return "best and fast ask for opposite settings: give one of them";
  for (const o of OPTIONAL) {
    const v = options[o.key];
    if (v === undefined) continue;
    if (!o.check(v)) return `${o.key} must be ${o.key === "keepAlpha" ? "true or false" : "a whole number"}, not ${String(v)}`;
    // Without the setter the library does what the default asks (false, 0).
    if (typeof m[o.setter] !== "function" && o.value(v) !== 0) {
      return `${o.key} is not available in this build of the library (${libraryVersion(m)})`;
    }
  }
  if (options.onProgress !== undefined && typeof options.onProgress !== "function") return "onProgress must be a function";
  return "";
}

function libraryVersion(m) {
  return m.UTF8ToString(m._colornet_version());
}

// A new options record with the given options applied; freed by the caller.
// Without fast, sampleFactor and refine that is the quality preset; given
// alone, a sample factor or a refinement keeps the preset's other value,
// and fast the library's defaults. best with either of them is refused by
// the library, in its words.
function makeOptions(m, options) {
  const record = m._colornet_options_new();
  if (record === 0) throw failure(2, "no memory for the options");
  try {
    const fast = options.fast === true;
    const best = options.best === true;
    if (options.colors !== undefined) check(m, m._colornet_options_set_colors(record, options.colors));
    // The module has no threads of its own: any count runs on the calling
    // thread, with the same result. Negative counts are refused as in C.
    if (options.threads !== undefined) check(m, m._colornet_options_set_threads(record, options.threads));
    for (const o of OPTIONAL) {
      if (o.key !== "refine" && options[o.key] !== undefined && typeof m[o.setter] === "function") {
        check(m, m[o.setter](record, o.value(options[o.key])));
      }
    }
    const preset = !fast && options.sampleFactor === undefined && options.refine === undefined;
    if (best || preset) check(m, m._colornet_options_set_best(record, 1));
    const spelled = !best && !preset;
    if (options.sampleFactor !== undefined || spelled) {
      const factor = options.sampleFactor ?? (fast ? DEFAULT_SAMPLE_FACTOR : BEST_SAMPLE_FACTOR);
      check(m, m._colornet_options_set_sample_factor(record, factor));
    }
    if ((options.refine !== undefined || spelled) && typeof m._colornet_options_set_refine === "function") {
      check(m, m._colornet_options_set_refine(record, options.refine ?? (fast ? 0 : BEST_REFINE)));
    }
    if (options.quality !== undefined) check(m, m._colornet_options_set_quality(record, options.quality[0], options.quality[1]));
    if (options.skipIfLarger !== undefined) check(m, m._colornet_options_set_skip_if_larger(record, options.skipIfLarger ? 1 : 0));
    check(m, m._colornet_options_set_strip(record, (options.strip ?? fast) ? 1 : 0));
    check(m, m._colornet_options_set_effort(record, options.effort ?? (fast ? 0 : DEFAULT_EFFORT)));
    if (options.dither === undefined && !fast && typeof m._colornet_options_set_dither === "function") {
      check(m, m._colornet_options_set_dither(record, DEFAULT_DITHER));
    }
    if (options.onProgress !== undefined) check(m, m._colornet_web_follow_progress(record));
    return record;
  } catch (error) {
    m._colornet_options_free(record);
    throw error;
  }
}

// Runs work(record) with the options applied and the progress callback
// followed, and frees the record whatever happens. A callback that throws
// stops the call the way the library's callbacks stop it, by answering
// "stop", rather than unwinding through C++ frames that do not expect it,
// and the call rejects with the callback's own error.
function withOptions(m, options, work) {
  const record = makeOptions(m, options);
  const follow = options.onProgress;
  let thrown = null;
  if (follow !== undefined) {
    m.onColornetProgress = (percent) => {
      try {
        return follow(percent) === false;
      } catch (error) {
        thrown = error;
        return true;
      }
    };
  }
  try {
    return work(record);
  } catch (error) {
    throw thrown ?? error;
  } finally {
    m.onColornetProgress = undefined;
    m._colornet_options_free(record);
  }
}

function isBytes(value) {
  return value instanceof Uint8Array || value instanceof Uint8ClampedArray;
}

// Copies bytes into the module's memory; 0 when there is no room.
function copyIn(m, bytes) {
  const address = m._malloc(Math.max(1, bytes.length));
  if (address !== 0) m.HEAPU8.set(bytes, address);
  return address;
}

/**
 * Quantizes width x height pixels (rows one after the other, no padding).
 * @returns {Promise<{entries: number, palette: Uint8Array, indices: Uint8Array, quality: number}>}
 */
export async function quantize(pixels, width, height, options = {}) {
  const m = await load();
  const problem = optionProblem(m, options);
  if (problem) throw invalid(problem);
  if (!isBytes(pixels)) throw invalid("pixels must be a Uint8Array or a Uint8ClampedArray");
  if (!isWhole(width) || !isWhole(height) || width < 1 || height < 1) {
    throw invalid(`width and height must be whole numbers from 1, not ${String(width)} x ${String(height)}`);
  }
  const layoutName = options.layout ?? "rgba";
  const layout = LAYOUTS[layoutName];
  if (layout === undefined) throw invalid(`layout must be "rgba" or "rgb", not ${JSON.stringify(layoutName)}`);
  if (width * height * 3 > 2147483647) {
    throw failure(8, `${width} x ${height} pixels exceed the limit of 2147483647 bytes at 3 bytes a pixel`);
  }
  const needed = width * height * layout.bytes;
  if (pixels.length !== needed) {
    throw invalid(`pixels hold ${pixels.length} bytes; ${width} x ${height} ${layoutName} pixels are ${needed}`);
  }

  return withOptions(m, options, (record) => {
    let input = 0;
    let slot = 0;
    let result = 0;
    let palette = 0;
    let indices = 0;
    try {
      input = copyIn(m, pixels);
      slot = m._malloc(4);
      if (input === 0 || slot === 0) throw failure(2, "no memory in the module for the pixels");
      m.HEAP32[slot >> 2] = 0;
      check(m, m._colornet_quantize(record, input, width, height, width * layout.bytes, layout.value, slot));
      result = m.HEAP32[slot >> 2];
      m._free(input);
      input = 0;

      const out = { entries: 0, palette: null, indices: null, quality: m._colornet_result_quality(result) };
      palette = m._malloc(1024);
      indices = m._malloc(width * height);
      if (palette === 0 || indices === 0) throw failure(2, "no memory in the module for the result");
      if (typeof m._colornet_result_palette_rgba === "function") {
        out.entries = m._colornet_result_palette_rgba(result, palette);
        out.palette = m.HEAPU8.slice(palette, palette + out.entries * 4);
      } else {
        out.entries = m._colornet_result_palette(result, palette);
        const rgb = m.HEAPU8.subarray(palette, palette + out.entries * 3);
        out.palette = new Uint8Array(out.entries * 4);
        for (let k = 0; k < out.entries; ++k) {
          out.palette[4 * k] = rgb[3 * k];
          out.palette[4 * k + 1] = rgb[3 * k + 1];
          out.palette[4 * k + 2] = rgb[3 * k + 2];
          out.palette[4 * k + 3] = 255;
        }
      }
      check(m, m._colornet_result_indices(result, indices, width));
      out.indices = m.HEAPU8.slice(indices, indices + width * height);
      return out;
    } finally {
      if (indices !== 0) m._free(indices);
      if (palette !== 0) m._free(palette);
      if (result !== 0) m._colornet_result_free(result);
      if (slot !== 0) m._free(slot);
      if (input !== 0) m._free(input);
    }
  });
}

/**
 * Converts any PNG (RGB, RGBA, paletted, grey, grey with alpha; 1 to 16
 * bits; interlaced or not) to a paletted PNG; with fast, for an RGB or RGBA
 * one, the bytes the colornet command writes for the same picture and
 * options.
 * @returns {Promise<Uint8Array>}
 */
export async function convert(pngBytes, options = {}) {
  const m = await load();
  const problem = optionProblem(m, options);
  if (problem) throw invalid(problem);
  if (!isBytes(pngBytes)) throw invalid("the PNG must be a Uint8Array");
  if (options.layout !== undefined) throw invalid("layout is for quantize: a PNG says its own layout");

  return withOptions(m, options, (record) => {
    let input = 0;
    let slots = 0;
    let output = 0;
    try {
      input = copyIn(m, pngBytes);
      slots = m._malloc(8);
      if (input === 0 || slots === 0) throw failure(2, "no memory in the module for the PNG");
      m.HEAP32[slots >> 2] = 0;
      m.HEAP32[(slots >> 2) + 1] = 0;
      const status = m._colornet_convert_memory(record, input, pngBytes.length, slots, slots + 4);
      output = m.HEAP32[slots >> 2];
      check(m, status);
      const size = m.HEAPU32[(slots >> 2) + 1];
      return m.HEAPU8.slice(output, output + size);
    } finally {
      if (output !== 0) m._colornet_free(output);
      if (slots !== 0) m._free(slots);
      if (input !== 0) m._free(input);
    }
  });
}

/** The library's version, "major.minor.patch". */
export async function version() {
  const m = await load();
  return m.UTF8ToString(m._colornet_version());
}

/** A number that changes only when some output byte would change. */
export async function outputRevision() {
  const m = await load();
  return m._colornet_output_revision();
}

/** The size of the module's memory in bytes (it grows, and never shrinks). */
export async function memorySize() {
  const m = await load();
  return m.HEAPU8.length;
}

/** Bytes the module's allocator holds at the moment (for leak checks). */
export async function heapInUse() {
  const m = await load();
  return m._colornet_web_heap_in_use();
}
