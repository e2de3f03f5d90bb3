// quantize under Node against the native library, both at threads 1, on
// the shared photos at the default options: per photo the native programs
// (the library as built, and with only its portable kernels)
// take turns with the module (a native run is a warm-up call and one timed
// call, decoding outside the timing),
// and each gives the median of ROUNDS calls; the module has had one call to
// warm up. Prints a Markdown table.
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { quantize, version } from "colornet";
import { decodePng } from "./png.mjs";

const ROUNDS = 7;
const PHOTOS = path.join(process.env.COLORNET_SHARED_DIR, "corpus", "photos");
const NATIVE = process.env.COLORNET_NATIVE_BENCH;
const PORTABLE = process.env.COLORNET_NATIVE_PORTABLE_BENCH; // the native library with its portable kernels only

const median = (values) => values.sort((a, b) => a - b)[values.length >> 1];
const rows = [];
let product = 1;
let productPortable = 1;
for (const name of readdirSync(PHOTOS).filter((n) => n.endsWith(".png")).sort()) {
  const file = path.join(PHOTOS, name);
  const picture = decodePng(new Uint8Array(readFileSync(file)));
  const layout = picture.channels === 4 ? "rgba" : "rgb";
  const options = { threads: 1, layout };
  await quantize(picture.pixels, picture.width, picture.height, options);
  // Native and WebAssembly take turns, so that both meet the same load.
  const nativeTimes = [];
  const portableTimes = [];
  const times = [];
  const run = (program) => +execFileSync(program, ["1", "256", "15", file], { encoding: "utf8" }).trim().split(" ")[3];
  for (let r = 0; r < ROUNDS; ++r) {
    nativeTimes.push(run(NATIVE));
    portableTimes.push(run(PORTABLE));
    const start = performance.now();
    await quantize(picture.pixels, picture.width, picture.height, options);
    times.push(performance.now() - start);
  }
  const native = median(nativeTimes);
  const portable = median(portableTimes);
  const wasm = median(times);
  product *= wasm / native;
  productPortable *= wasm / portable;
  rows.push(`| ${name} | ${picture.width}×${picture.height} | ${native.toFixed(1)} | ${portable.toFixed(1)} | ${wasm.toFixed(1)} | ` +
    `${(wasm / native).toFixed(2)}× | ${(wasm / portable).toFixed(2)}× |`);
}
const cpu = os.cpus()[0]?.model ?? "unknown CPU";
console.log(`colornet ${await version()}, Node ${process.version}, ${cpu}, ${os.cpus().length} cores, load ${os.loadavg().map((l) => l.toFixed(2)).join(" ")}`);
console.log(`quantize, 256 colours, sampling factor 15, threads 1, median of ${ROUNDS} calls each, taking turns\n`);
console.log("| photo | size | native ms | native portable ms | WebAssembly ms | WebAssembly / native | WebAssembly / portable |");
console.log("|---|---|---:|---:|---:|---:|---:|");
for (const row of rows) console.log(row);
const mean = (p) => Math.pow(p, 1 / rows.length).toFixed(2);
console.log(`| geometric mean | | | | | ${mean(product)}× | ${mean(productPortable)}× |`);
