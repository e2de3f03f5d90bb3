// quantize under Node against the native library, both at threads 1, on
// the shared photos at the default options: per photo the native program
// (a warm-up call and one timed call a run, decoding outside the timing)
// and the module take turns,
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

const median = (values) => values.sort((a, b) => a - b)[values.length >> 1];
const rows = [];
let product = 1;
for (const name of readdirSync(PHOTOS).filter((n) => n.endsWith(".png")).sort()) {
  const file = path.join(PHOTOS, name);
  const picture = decodePng(new Uint8Array(readFileSync(file)));
  const layout = picture.channels === 4 ? "rgba" : "rgb";
  const options = { threads: 1, layout };
  await quantize(picture.pixels, picture.width, picture.height, options);
  // Native and WebAssembly take turns, so that both meet the same load.
  const nativeTimes = [];
  const times = [];
  for (let r = 0; r < ROUNDS; ++r) {
    nativeTimes.push(+execFileSync(NATIVE, ["1", "256", "15", file], { encoding: "utf8" }).trim().split(" ")[3]);
    const start = performance.now();
    await quantize(picture.pixels, picture.width, picture.height, options);
    times.push(performance.now() - start);
  }
  const native = median(nativeTimes);
  const wasm = median(times);
  product *= wasm / native;
  rows.push(`| ${name} | ${picture.width}×${picture.height} | ${native.toFixed(1)} | ${wasm.toFixed(1)} | ${(wasm / native).toFixed(2)}× |`);
}
const cpu = os.cpus()[0]?.model ?? "unknown CPU";
console.log(`colornet ${await version()}, Node ${process.version}, ${cpu}, ${os.cpus().length} cores, load ${os.loadavg().map((l) => l.toFixed(2)).join(" ")}`);
console.log(`quantize, 256 colours, sampling factor 15, threads 1, median of ${ROUNDS} calls each, taking turns\n`);
console.log("| photo | size | native ms | WebAssembly ms | ratio |");
console.log("|---|---|---:|---:|---:|");
for (const row of rows) console.log(row);
console.log(`\ngeometric mean ratio: ${Math.pow(product, 1 / rows.length).toFixed(2)}×`);
