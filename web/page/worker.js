// The conversions, off the page's thread: one message a picture, answered
// with progress messages and then the result or the failure.
import { convert, quantize, version } from "./colornet.js";

// Which of the options that not every build of the library has are here.
async function features() {
  const pixel = new Uint8Array([1, 2, 3, 255]);
  const found = {};
  for (const [key, value] of [["keepAlpha", true], ["dither", 50], ["refine", 1]]) {
    try {
      await quantize(pixel, 1, 1, { [key]: value });
      found[key] = true;
    } catch {
      found[key] = false;
    }
  }
  return found;
}

const ready = (async () => ({ version: await version(), features: await features() }))();

ready.then(
  (info) => postMessage({ type: "ready", ...info }),
  (error) => postMessage({ type: "error", job: 0, status: "load-error", detail: String(error) }),
);

onmessage = async ({ data }) => {
  const { job, png, options } = data;
  await ready;
  let last = -1;
  const started = performance.now();
  try {
    const bytes = await convert(new Uint8Array(png), {
      ...options,
      onProgress: (percent) => {
        if (percent !== last) postMessage({ type: "progress", job, percent });
        last = percent;
      },
    });
    postMessage({ type: "done", job, bytes, ms: performance.now() - started }, [bytes.buffer]);
  } catch (error) {
    postMessage({ type: "error", job, status: error.status ?? "error", detail: error.detail ?? String(error) });
  }
};
