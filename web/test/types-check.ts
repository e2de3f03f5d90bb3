// Compiled with tsc --noEmit --strict against the installed package: the
// declarations must describe the calls as the package's users write them.
import {
  quantize, convert, version, outputRevision, BEST_REFINE, BEST_SAMPLE_FACTOR, type ColornetError, type QuantizeResult,
} from "colornet";

async function use(pixels: Uint8ClampedArray, png: Uint8Array): Promise<void> {
  const r: QuantizeResult = await quantize(pixels, 4, 4, {
    colors: 256, sampleFactor: 15, layout: "rgba", keepAlpha: false, dither: 0, refine: 0, threads: 1,
    onProgress: (percent: number) => percent < 100,
  });
  const entries: number = r.entries;
  const first: number = r.palette[0] + r.indices[0] + entries;
  const out: Uint8Array = await convert(png, { colors: 64, sampleFactor: 1 });
  const small: Uint8Array = await convert(png, { fast: true, strip: true, effort: 3, skipIfLarger: true });
  const good: QuantizeResult = await quantize(pixels, 4, 4, { best: true, quality: [40, 80] });
  const reached: number = good.quality + BEST_REFINE + BEST_SAMPLE_FACTOR + small.length;
  const text: string = await version();
  const revision: number = await outputRevision();
  try {
    await convert(out);
  } catch (error) {
    const failure = error as ColornetError;
    const words: "invalid-argument" | "png-error" | string = failure.status;
    const quality: number | undefined = failure.quality;
    console.log(words, failure.detail, text, revision, first, reached, quality);
  }
}

void use;
