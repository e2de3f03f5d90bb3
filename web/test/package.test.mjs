// The npm package under Node, installed from its tarball: the native
// tool's bytes (with fast), the reference results, the quality preset by
// default and the options beside it, the failures in words, the options the
// library may lack, and memory that every call gives back.
import { describe, it, before } from "node:test";
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readFileSync, readdirSync } from "node:fs";
import path from "node:path";

import {
  quantize, convert, version, outputRevision, memorySize, heapInUse, BEST_REFINE, BEST_SAMPLE_FACTOR,
} from "colornet";
import { decodePng, decodeRgba, distinctPixels, psnr } from "./png.mjs";
import { nativeConvert, SHARED } from "./native.mjs";

const PHOTOS = path.join(SHARED, "corpus", "photos");
const SUITE = path.join(SHARED, "corpus", "pngsuite");
const GOLDEN = path.join(SHARED, "golden");

const sha256 = (bytes) => createHash("sha256").update(bytes).digest("hex");
const photo = (name) => new Uint8Array(readFileSync(path.join(PHOTOS, name)));
const suiteFile = (name) => new Uint8Array(readFileSync(path.join(SUITE, name)));

// The PNG's chunks in order, as { type, body }.
function chunks(bytes) {
  const data = Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length);
  const found = [];
  for (let at = 8; at + 8 <= data.length; at += 12 + data.readUInt32BE(at)) {
    found.push({ type: data.toString("latin1", at + 4, at + 8), body: data.subarray(at + 8, at + 8 + data.readUInt32BE(at)) });
  }
  return found;
}
const chunkBody = (bytes, type) => chunks(bytes).find((c) => c.type === type)?.body ?? null;

// The decoded colours of a quantize result, as RGBA.
function rendered(r) {
  const rgba = new Uint8Array(r.indices.length * 4);
  r.indices.forEach((index, p) => rgba.set(r.palette.subarray(4 * index, 4 * index + 4), 4 * p));
  return rgba;
}

function opaque(rgb) {
  const rgba = new Uint8Array((rgb.length / 3) * 4).fill(255);
  for (let p = 0; p < rgb.length / 3; ++p) rgba.set(rgb.subarray(3 * p, 3 * p + 3), 4 * p);
  return rgba;
}

async function rejection(promise) {
  try {
    await promise;
  } catch (error) {
    return error;
  }
  assert.fail("the call succeeded where it should have failed");
}

describe("package", () => {
  it("reports the project's version and a positive output revision", async () => {
    assert.equal(await version(), process.env.COLORNET_VERSION);
    const revision = await outputRevision();
    assert.ok(Number.isInteger(revision) && revision >= 1, `revision ${revision}`);
  });

  it("installs with its types, module entry and licence", () => {
    const root = path.join("node_modules", "colornet");
    const manifest = JSON.parse(readFileSync(path.join(root, "package.json"), "utf8"));
    assert.equal(manifest.name, "colornet");
    assert.equal(manifest.type, "module");
    assert.equal(manifest.license, "MIT");
    assert.equal(manifest.version, process.env.COLORNET_VERSION);
    const types = readFileSync(path.join(root, manifest.types), "utf8");
    for (const name of ["quantize", "convert", "version", "outputRevision"]) {
      assert.match(types, new RegExp(`export function ${name}\\(`));
    }
    assert.match(readFileSync(path.join(root, "LICENSE"), "utf8"), /MIT License/);
  });
});

describe("convert gives the native tool's bytes", () => {
  const photos = readdirSync(PHOTOS).filter((name) => name.endsWith(".png") && !name.startsWith("elephants"));
  const argumentSets = [[], [64, 1], [16, 30], [2, 7]];
  for (const name of photos) {
    it(name, async () => {
      const input = photo(name);
      for (const args of argumentSets) {
        const native = nativeConvert(path.join(PHOTOS, name), args);
        assert.ok(native.bytes, `the tool refused ${name} ${args}: ${native.console}`);
        const options = args.length ? { fast: true, colors: args[0], sampleFactor: args[1] } : { fast: true };
        const ours = await convert(input, options);
        assert.ok(Buffer.from(ours).equals(native.bytes), `${name} ${args.join(" ")}: ${ours.length} bytes against ${native.bytes.length}`);
      }
    });
  }

  it("on the conformance suite: the tool's bytes where the tool takes the file, its refusal of the corrupt ones", async () => {
    const names = readdirSync(SUITE).filter((name) => name.endsWith(".png"));
    let taken = 0;
    let corrupt = 0;
    let beyond = 0;   // paletted, grey, a suggested palette: the tool's refusal, the package's picture
    for (const name of names) {
      const file = path.join(SUITE, name);
      const native = nativeConvert(file, [32, 3]);
      const input = new Uint8Array(readFileSync(file));
      if (name.startsWith("x")) {
        assert.equal(native.bytes, null, `the tool took the corrupt ${name}`);
        const error = await rejection(convert(input, { colors: 32, sampleFactor: 3 }));
        assert.equal(error.status, "png-error", `${name}: ${error.status}`);
        assert.notEqual(error.detail, "");
        ++corrupt;
      } else if (native.bytes) {
        const ours = await convert(input, { fast: true, colors: 32, sampleFactor: 3 });
        assert.ok(Buffer.from(ours).equals(native.bytes), `${name}: bytes differ`);
        ++taken;
      } else {
        assert.match(native.console, /Not an RGB picture/, name);
        ++beyond;
      }
    }
    // Every kind must occur, or the suite did not test what it says.
    assert.ok(taken > 20 && corrupt > 10 && beyond > 20, `${taken} taken, ${corrupt} corrupt, ${beyond} beyond the tool`);
  });
});

// Every file of the suite but the corrupt ones, alpha dropped and kept, at
// the colour count of its distinct pixels (at most 256): the result decoded
// is the file's own pixels where it has at most 256, else at least MIN_PSNR
// dB close to them, the threshold measured for the C library
// (tests/any_png_test.cpp: 20.7 dB at the lowest; decoding faults measure
// 4.9 to 19.7 dB).
describe("every PNG converts close to its own pixels", () => {
  const MIN_PSNR = 20;
  const names = readdirSync(SUITE).filter((name) => name.endsWith(".png") && !name.startsWith("x")).sort();
  it("the suite is there", () => assert.ok(names.length >= 150, `${names.length} files in ${SUITE}`));
  for (const keepAlpha of [false, true]) {
    for (const name of names) {
      it(`${name}${keepAlpha ? ", alpha kept" : ""}`, async () => {
        const input = new Uint8Array(readFileSync(path.join(SUITE, name)));
        const source = decodeRgba(input, keepAlpha);
        const distinct = distinctPixels(source.rgba);
        // At the defaults: the quality preset, written at effort 1 with the
        // fewest bits a pixel that hold the palette.
        const ours = await convert(input, { colors: Math.min(distinct, 256), keepAlpha });
        assert.equal(ours[25], 3, "colour type");
        const entries = chunkBody(ours, "PLTE").length / 3;
        assert.equal(ours[24], [1, 2, 4, 8].find((bits) => entries <= 2 ** bits), `bit depth for ${entries} entries`);
        // Decoded with its tRNS: with alpha dropped there must be none.
        const converted = decodeRgba(ours, true);
        const closeness = psnr(source.rgba, converted.rgba);
        if (distinct <= 256) assert.equal(closeness, Infinity, `${distinct} distinct pixels, ${closeness} dB`);
        else assert.ok(closeness >= MIN_PSNR, `${distinct} distinct pixels, ${closeness} dB`);
      });
    }
  }
});

describe("quantize against the reference results", () => {
  const cases = readFileSync(path.join(GOLDEN, "index-sha256.txt"), "utf8")
    .split("\n")
    .filter((line) => line && !line.startsWith("#"))
    .map((line) => {
      const [name, input, colors, sample, width, height, digest] = line.split(/\s+/);
      return { name, input, colors: +colors, sample: +sample, width: +width, height: +height, digest };
    });
  const decoded = new Map();
  before(() => assert.ok(cases.length >= 20, `${cases.length} reference cases`));
  for (const c of cases) {
    it(c.name, async () => {
      if (!decoded.has(c.input)) decoded.set(c.input, decodePng(photo(c.input)));
      const picture = decoded.get(c.input);
      assert.equal(picture.width, c.width);
      assert.equal(picture.height, c.height);
      const layout = picture.channels === 4 ? "rgba" : "rgb";
      const r = await quantize(picture.pixels, picture.width, picture.height, { fast: true, colors: c.colors, sampleFactor: c.sample, layout });
      const expected = readFileSync(path.join(GOLDEN, `${c.name}.palette`), "utf8").trim().split("\n");
      const got = [];
      for (let k = 0; k < r.entries; ++k) {
        got.push(Array.from(r.palette.subarray(4 * k, 4 * k + 3), (v) => v.toString(16).padStart(2, "0")).join(""));
        assert.equal(r.palette[4 * k + 3], 255, "alpha of an entry");
      }
      assert.deepEqual(got, expected);
      assert.equal(r.indices.length, c.width * c.height);
      assert.equal(sha256(r.indices), c.digest);
    });
  }
});

describe("quantize", () => {
  let chelsea;
  before(() => {
    chelsea = decodePng(photo("chelsea.png"));
  });

  it("gives the palette and indices of the PNG that convert writes", async () => {
    const r = await quantize(chelsea.pixels, chelsea.width, chelsea.height, { colors: 48, sampleFactor: 4, layout: "rgb" });
    const written = decodePng(await convert(photo("chelsea.png"), { colors: 48, sampleFactor: 4 }));
    assert.equal(written.colourType, 3);
    assert.equal(written.palette.length, r.entries * 3);
    for (let k = 0; k < r.entries; ++k) {
      assert.deepEqual(Array.from(written.palette.subarray(3 * k, 3 * k + 3)), Array.from(r.palette.subarray(4 * k, 4 * k + 3)));
    }
    assert.ok(Buffer.from(written.pixels).equals(Buffer.from(r.indices)));
  });

  it("takes RGBA as canvas ImageData gives it, whatever the alpha, and RGB alike", async () => {
    const { width, height } = chelsea;
    const rgba = new Uint8ClampedArray(width * height * 4);
    for (let p = 0; p < width * height; ++p) {
      rgba.set(chelsea.pixels.subarray(3 * p, 3 * p + 3), 4 * p);
      rgba[4 * p + 3] = p % 251; // alpha is ignored unless keepAlpha
    }
    const fromRgb = await quantize(chelsea.pixels, width, height, { colors: 20, layout: "rgb" });
    const fromRgba = await quantize(rgba, width, height, { colors: 20 });
    assert.equal(fromRgba.entries, 20);
    assert.deepEqual(fromRgba.palette, fromRgb.palette);
    assert.deepEqual(fromRgba.indices, fromRgb.indices);
  });

  it("with fast, takes the library's defaults for options not given, and any thread count gives the same", async () => {
    const { width, height, pixels } = chelsea;
    const given = await quantize(pixels, width, height, { colors: 256, sampleFactor: 15, refine: 0, dither: 0, layout: "rgb", threads: 1 });
    const defaults = await quantize(pixels, width, height, { fast: true, layout: "rgb" });
    const threads = await quantize(pixels, width, height, { fast: true, layout: "rgb", threads: 4 });
    assert.equal(defaults.entries, 256);
    assert.deepEqual(defaults, given);
    assert.deepEqual(threads, given);
  });

  it("keeps exactly the colours of a picture with no more than asked for", async () => {
    const colours = [[255, 0, 0], [0, 0, 255], [10, 200, 30]];
    const width = 7;
    const height = 5;
    const pixels = new Uint8Array(width * height * 3);
    for (let p = 0; p < width * height; ++p) pixels.set(colours[p % 3], 3 * p);
    const r = await quantize(pixels, width, height, { colors: 8, layout: "rgb" });
    assert.equal(r.entries, 3);
    for (let p = 0; p < width * height; ++p) {
      assert.deepEqual(Array.from(r.palette.subarray(4 * r.indices[p], 4 * r.indices[p] + 3)), colours[p % 3]);
    }
  });

  it("reports progress that never decreases and ends at 100, and stops when asked or when the callback throws", async () => {
    const seen = [];
    await quantize(chelsea.pixels, chelsea.width, chelsea.height, { layout: "rgb", onProgress: (p) => void seen.push(p) });
    assert.ok(seen.length >= 2);
    assert.equal(seen.at(-1), 100);
    for (let k = 1; k < seen.length; ++k) assert.ok(seen[k] >= seen[k - 1], `progress ${seen}`);

    const before = await heapInUse();
    const stopped = await rejection(convert(photo("chelsea.png"), { onProgress: (p) => p < 50 }));
    assert.equal(stopped.status, "aborted");
    assert.equal(await heapInUse(), before);
    const mistake = new Error("the caller's own mistake");
    const thrown = await rejection(quantize(chelsea.pixels, chelsea.width, chelsea.height, {
      layout: "rgb",
      onProgress: (p) => {
        if (p > 0) throw mistake;
      },
    }));
    assert.equal(thrown, mistake);
    assert.equal(await heapInUse(), before);
    // The next call is not followed by the stopped calls' callbacks.
    assert.equal((await convert(photo("chelsea.png"), { colors: 4 })).length > 0, true);
  });
});

describe("the quality preset by default, fast for the library's defaults", () => {
  let chelsea;
  let crop;
  before(() => {
    chelsea = decodePng(photo("chelsea.png"));
    // A 160 x 120 crop of the cat's face and the background.
    crop = new Uint8Array(160 * 120 * 3);
    for (let y = 0; y < 120; ++y) {
      const from = ((y + 60) * chelsea.width + 150) * 3;
      crop.set(chelsea.pixels.subarray(from, from + 160 * 3), y * 160 * 3);
    }
  });

  it("the default is the preset: as best, as its two values spelled out, as either given alone", async () => {
    const call = (options) => quantize(crop, 160, 120, { layout: "rgb", colors: 32, ...options });
    const preset = await call({});
    for (const options of [
      { best: true },
      { sampleFactor: BEST_SAMPLE_FACTOR, refine: BEST_REFINE },
      { sampleFactor: BEST_SAMPLE_FACTOR },
      { refine: BEST_REFINE },
    ]) {
      assert.deepEqual(await call(options), preset, JSON.stringify(options));
    }
    // A refinement of 0 alone keeps the preset's sample factor: not fast.
    const fast = await call({ fast: true });
    assert.deepEqual(await call({ sampleFactor: 15, refine: 0, dither: 0 }), fast);
    assert.notDeepEqual(await call({ sampleFactor: 15, refine: 0 }), fast, "the preset dithers");
    assert.notDeepEqual(await call({ refine: 0, dither: 0 }), fast);
    assert.notDeepEqual(preset.indices, fast.indices);
    // Undithered, the preset's palette is closer to the pixels than fast's.
    const source = opaque(crop);
    const presetPsnr = psnr(source, rendered(await call({ dither: 0 })));
    const fastPsnr = psnr(source, rendered(fast));
    assert.ok(presetPsnr >= fastPsnr, `preset ${presetPsnr.toFixed(2)} dB, fast ${fastPsnr.toFixed(2)} dB`);
    assert.ok(preset.quality >= fast.quality, `quality ${preset.quality} against ${fast.quality}`);
  });

  it("convert: the preset by default, the command's bytes with fast", async () => {
    const input = photo("chelsea.png");
    const native = nativeConvert(path.join(PHOTOS, "chelsea.png"), [64]);
    const fast = await convert(input, { colors: 64, fast: true });
    const preset = await convert(input, { colors: 64 });
    assert.ok(Buffer.from(fast).equals(native.bytes), "fast gives the command's bytes");
    assert.ok(!Buffer.from(preset).equals(native.bytes), "the default is not the command's");
    assert.deepEqual(await convert(input, { colors: 64, best: true }), preset);
    const source = decodeRgba(input, false).rgba;
    const presetPsnr = psnr(source, decodeRgba(preset, false).rgba);
    const fastPsnr = psnr(source, decodeRgba(fast, false).rgba);
    assert.ok(presetPsnr >= fastPsnr, `preset ${presetPsnr.toFixed(2)} dB, fast ${fastPsnr.toFixed(2)} dB`);
  });

  it("a quality target: the fewest colours that reach it, the palette of that colour count; a minimum out of reach rejects", async () => {
    const full = await quantize(crop, 160, 120, { layout: "rgb" });
    assert.ok(full.quality > 20 && full.quality < 100, `quality ${full.quality} at 256 colours`);
    const target = full.quality - 8;
    const aimed = await quantize(crop, 160, 120, { layout: "rgb", quality: [0, target] });
    assert.ok(aimed.entries < 256 && aimed.quality >= target, `${aimed.entries} colours at quality ${aimed.quality}, target ${target}`);
    const counted = await quantize(crop, 160, 120, { layout: "rgb", colors: aimed.entries });
    assert.deepEqual(aimed, counted);
    const fewer = await quantize(crop, 160, 120, { layout: "rgb", colors: aimed.entries - 1 });
    assert.ok(fewer.quality < target, `${aimed.entries - 1} colours reach ${fewer.quality} too`);

    // At most 8 colours: a minimum above what 8 reach.
    const eight = await quantize(crop, 160, 120, { layout: "rgb", colors: 8 });
    const out = [eight.quality + 1, eight.quality + 1];
    const before = await heapInUse();
    const refused = await rejection(quantize(crop, 160, 120, { layout: "rgb", colors: 8, quality: out }));
    assert.equal(refused.status, "quality-too-low");
    assert.match(refused.message, /quality too low/);
    assert.equal(refused.quality, eight.quality, refused.detail);
    const inPng = await rejection(convert(photo("chelsea.png"), { colors: 2, quality: [90, 95] }));
    assert.equal(inPng.status, "quality-too-low");
    assert.ok(inPng.quality < 90, inPng.detail);
    assert.equal(await heapInUse(), before);
    // A reachable minimum with a target out of reach: every colour allowed.
    assert.deepEqual(await quantize(crop, 160, 120, { layout: "rgb", colors: 8, quality: [eight.quality, 100] }), eight);
  });

  it("skipIfLarger: a PNG no smaller than its input rejects with not-smaller, a smaller one is as without it", async () => {
    // A small paletted PNG at 4 bits a pixel: at effort 0, 8 bits a pixel.
    const small = await convert(photo("logo.png"), { colors: 16, effort: 3, strip: true });
    const grown = await convert(small, { fast: true });
    assert.ok(grown.length >= small.length, `${grown.length} bytes from ${small.length}`);
    const refused = await rejection(convert(small, { fast: true, skipIfLarger: true }));
    assert.equal(refused.status, "not-smaller");
    assert.match(refused.detail, new RegExp(`${grown.length} bytes.*${small.length} bytes`));
    const input = photo("rocket.png");
    assert.deepEqual(await convert(input, { colors: 16, skipIfLarger: true }), await convert(input, { colors: 16 }));
    // quantize writes no file: nothing to compare.
    assert.deepEqual(await quantize(crop, 160, 120, { layout: "rgb", skipIfLarger: true }), await quantize(crop, 160, 120, { layout: "rgb" }));
  });

  it("colour chunks: copied by default, left out with strip or fast", async () => {
    const input = suiteFile("g03n2c08.png");
    const gamma = chunkBody(input, "gAMA");
    assert.ok(gamma, "the suite file has a gAMA chunk");
    const cases = [
      [{}, true],
      [{ strip: false }, true],
      [{ strip: true }, false],
      [{ fast: true }, false],
      [{ fast: true, strip: false }, true],
    ];
    let pixels = null;
    for (const [options, copied] of cases) {
      const out = await convert(input, options);
      const found = chunkBody(out, "gAMA");
      if (copied) assert.deepEqual(found, gamma, JSON.stringify(options));
      else assert.equal(found, null, JSON.stringify(options));
      // Before the palette, where the format wants it.
      if (copied) assert.ok(chunks(out).findIndex((c) => c.type === "gAMA") < chunks(out).findIndex((c) => c.type === "PLTE"));
      const decoded = decodeRgba(out, false).rgba;
      if (pixels === null) pixels = decoded;
      else if (!options.fast) assert.deepEqual(decoded, pixels, `${JSON.stringify(options)}: the same pixels`);
    }
  });

  it("effort: no more bytes than effort 0, the same pixels", async () => {
    for (const [name, colors] of [["rocket.png", 256], ["logo.png", 16], ["chelsea.png", 4]]) {
      const input = photo(name);
      const plain = await convert(input, { colors, effort: 0 });
      const pixels = decodeRgba(plain, false).rgba;
      for (const effort of [1, 2, 3]) {
        const out = await convert(input, { colors, effort });
        assert.ok(out.length <= plain.length, `${name} effort ${effort}: ${out.length} bytes, ${plain.length} at 0`);
        assert.deepEqual(decodeRgba(out, false).rgba, pixels, `${name} effort ${effort}`);
      }
      assert.deepEqual(await convert(input, { colors }), await convert(input, { colors, effort: 1 }), "the default is effort 1");
    }
  });
});

describe("failures reject with the status in words and the library's detail", () => {
  const pixels = new Uint8Array(4 * 4 * 4);
  const cases = [
    ["no colours", () => quantize(pixels, 4, 4, { colors: 0 }), "invalid-argument", /colou?r/i],
    ["257 colours", () => quantize(pixels, 4, 4, { colors: 257 }), "invalid-argument", /colou?r/i],
    ["fractional colours", () => quantize(pixels, 4, 4, { colors: 2.5 }), "invalid-argument", /colors/],
    ["negative threads", () => quantize(pixels, 4, 4, { threads: -1 }), "invalid-argument", /thread/i],
    ["an unknown layout", () => quantize(pixels, 4, 4, { layout: "bgr" }), "invalid-argument", /layout/],
    ["too few bytes", () => quantize(pixels.subarray(1), 4, 4), "invalid-argument", /63 bytes.*64/],
    ["RGB bytes given as RGBA", () => quantize(new Uint8Array(48), 4, 4), "invalid-argument", /48 bytes/],
    ["no width", () => quantize(pixels, 0, 4), "invalid-argument", /width/],
    ["an array of numbers", () => quantize([1, 2, 3], 1, 1, { layout: "rgb" }), "invalid-argument", /Uint8Array/],
    ["an unknown option", () => quantize(pixels, 4, 4, { colours: 3 }), "invalid-argument", /colours/],
    ["too large a picture", () => quantize(pixels, 50000, 50000), "picture-too-large", /50000/],
    ["no PNG", () => convert(new Uint8Array([1, 2, 3])), "png-error", /signature/],
    ["an empty PNG", () => convert(new Uint8Array(0)), "png-error", /empty/],
    ["a PNG cut short", () => convert(photo("chelsea.png").subarray(0, 5000)), "png-error", /IDAT|ends/],
    ["a string for a PNG", () => convert("chelsea.png"), "invalid-argument", /Uint8Array/],
    ["best with a sample factor", () => quantize(pixels, 4, 4, { best: true, sampleFactor: 10 }), "invalid-argument", /best sets the sample factor/],
    ["best with a refinement", () => convert(photo("logo.png"), { best: true, refine: 0 }), "invalid-argument", /best sets the sample factor/],
    ["best with fast", () => quantize(pixels, 4, 4, { best: true, fast: true }), "invalid-argument", /best and fast/],
    ["best as a number", () => quantize(pixels, 4, 4, { best: 1 }), "invalid-argument", /best must be true or false/],
    ["fast as a string", () => convert(photo("logo.png"), { fast: "yes" }), "invalid-argument", /fast must be true or false/],
    ["a refinement beyond 16", () => quantize(pixels, 4, 4, { refine: 17 }), "invalid-argument", /refine is 17/],
    ["a quality minimum above its target", () => quantize(pixels, 4, 4, { quality: [60, 50] }), "invalid-argument", /minimum 60 and target 50/],
    ["a quality target beyond 100", () => convert(photo("logo.png"), { quality: [0, 101] }), "invalid-argument", /target 101/],
    ["a negative quality minimum", () => quantize(pixels, 4, 4, { quality: [-1, 50] }), "invalid-argument", /minimum -1/],
    ["a quality of one number", () => quantize(pixels, 4, 4, { quality: 80 }), "invalid-argument", /quality must be \[minimum, target\]/],
    ["a quality of three numbers", () => quantize(pixels, 4, 4, { quality: [1, 2, 3] }), "invalid-argument", /quality must be/],
    ["a fractional quality", () => quantize(pixels, 4, 4, { quality: [0, 50.5] }), "invalid-argument", /quality must be/],
    ["effort 4", () => convert(photo("logo.png"), { effort: 4 }), "invalid-argument", /effort is 4/],
    ["a negative effort", () => quantize(pixels, 4, 4, { effort: -1 }), "invalid-argument", /effort is -1/],
    ["a fractional effort", () => quantize(pixels, 4, 4, { effort: 1.5 }), "invalid-argument", /effort must be a whole number/],
    ["strip as a number", () => convert(photo("logo.png"), { strip: 1 }), "invalid-argument", /strip must be true or false/],
    ["skipIfLarger as a string", () => convert(photo("logo.png"), { skipIfLarger: "true" }), "invalid-argument", /skipIfLarger must be/],
  ];
  for (const [what, call, status, detail] of cases) {
    it(what, async () => {
      const error = await rejection(call());
      assert.ok(error instanceof Error);
      assert.equal(error.status, status, `${error.message}`);
      assert.match(error.detail, detail);
      assert.match(error.message, new RegExp(status.replace(/-/g, " ")));
    });
  }
});

describe("options the library may not have", () => {
  // keepAlpha, dither and refine go through when the module exports their
  // setters; without them only the default value is accepted.
  const pixels = new Uint8Array(8 * 8 * 4).map((_, k) => (k * 37) & 255);
  for (const [key, asked] of [["keepAlpha", true], ["dither", 50], ["refine", 2]]) {
    it(key, async () => {
      const defaultValue = key === "keepAlpha" ? false : 0;
      const plain = await quantize(pixels, 8, 8, { fast: true, colors: 4 });
      assert.deepEqual(await quantize(pixels, 8, 8, { fast: true, colors: 4, [key]: defaultValue }), plain);
      const bad = await rejection(quantize(pixels, 8, 8, { [key]: key === "keepAlpha" ? 1 : "2" }));
      assert.equal(bad.status, "invalid-argument");
      let outcome;
      try {
        outcome = await quantize(pixels, 8, 8, { colors: 4, [key]: asked });
      } catch (error) {
        outcome = error;
      }
      if (outcome instanceof Error) {
        assert.equal(outcome.status, "invalid-argument");
        assert.match(outcome.detail, new RegExp(`${key} is not available in this build`));
      } else {
        assert.equal(outcome.entries <= 4, true);
        assert.equal(outcome.indices.length, 64);
      }
    });
  }
});

describe("memory", () => {
  it("a thousand calls, failed ones too, give back everything they took", async () => {
    const small = decodePng(photo("chelsea.png"));
    const crop = new Uint8Array(64 * 64 * 3);
    for (let y = 0; y < 64; ++y) crop.set(small.pixels.subarray(y * small.width * 3, y * small.width * 3 + 64 * 3), y * 64 * 3);
    const png = await convert(photo("chelsea.png"), { colors: 16, sampleFactor: 30 }); // a paletted PNG
    // One of each first: the module's memory grows to what the calls need.
    await quantize(crop, 64, 64, { layout: "rgb" });
    await convert(photo("logo.png"), { colors: 8, sampleFactor: 30 });
    const heap = await memorySize();
    const inUse = await heapInUse();
    for (let k = 0; k < 1000; ++k) {
      switch (k % 5) {
        case 0: await quantize(crop, 64, 64, { layout: "rgb", colors: 2 + (k % 255) }); break;
        case 1: await rejection(quantize(crop, 64, 64, { layout: "rgb", colors: 300 })); break;
        case 2: await rejection(convert(png, { onProgress: (p) => p < 45 })); break;   // decoded, stopped when learnt
        case 3: await rejection(convert(photo("chelsea.png").subarray(0, 3000))); break;
        default: await rejection(quantize(crop, 64, 64, { layout: "rgb", onProgress: () => false })); break;
      }
    }
    assert.equal(await heapInUse(), inUse, "bytes held by the allocator");
    assert.equal(await memorySize(), heap, "the module's memory");
  });
});
