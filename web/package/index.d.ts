/** The library's statuses in words. */
export type ColornetStatus =
  | "invalid-argument"
  | "out-of-memory"
  | "unsupported-picture"
  | "png-error"
  | "io-error"
  | "output-exists"
  | "aborted"
  | "picture-too-large"
  | "quality-too-low"
  | "not-smaller";

/** How every call fails: an Error with the status in words and the library's detail. */
export interface ColornetError extends Error {
  status: ColornetStatus;
  detail: string;
  /** With "quality-too-low": the quality the full colour count reached, 0..100. */
  quality?: number;
}

/** The refinement passes and the sample factor of the quality preset (COLORNET_BEST_* in colornet.h). */
export const BEST_REFINE: number;
export const BEST_SAMPLE_FACTOR: number;

/**
 * With none of fast, sampleFactor and refine given, every call uses the library's quality preset
 * (BEST_REFINE passes at sample factor BEST_SAMPLE_FACTOR), copies the input's colour chunks and
 * writes at effort 1.
 */
export interface ConvertOptions {
  /** Palette entries, 1..256 (default 256); with a quality target, the most it may use. */
  colors?: number;
  /**
   * Learn from one pixel in this many, clamped to 1..30 (default BEST_SAMPLE_FACTOR, 15 with fast;
   * 1 is best). Given alone, it keeps the preset's refinement.
   */
  sampleFactor?: number;
  /** Palette refinement passes, 0..16 (default BEST_REFINE, 0 with fast). Given alone, it keeps the preset's sample factor. */
  refine?: number;
  /** The quality preset by name; refused with sampleFactor, refine or fast. */
  best?: boolean;
  /**
   * The library's own defaults for every option not given: no refinement at sample factor 15, no
   * colour chunk copied, effort 0; for an RGB or RGBA PNG, the bytes of the colornet command.
   */
  fast?: boolean;
  /**
   * [minimum, target], 0 <= minimum <= target <= 100: the fewest colours (up to colors) whose
   * quality reaches target; below minimum even at colors the call rejects with "quality-too-low".
   * [0, 0] turns it off.
   */
  quality?: [number, number];
  /** convert rejects with "not-smaller" when its PNG would not be smaller than the input (quantize ignores it). */
  skipIfLarger?: boolean;
  /** Leave out the input's gAMA, cHRM, sRGB, iCCP and pHYs chunks (default false, true with fast). */
  strip?: boolean;
  /** Work for a smaller PNG, 0..3 (default 1, 0 with fast); the pixels never depend on it. */
  effort?: number;
  /** Accepted as in C (negative is refused); the module runs on the calling thread whatever the count. */
  threads?: number;
  /** Keep transparency (palette with alpha); only where the library has it, else refused unless false. */
  keepAlpha?: boolean;
  /** Error diffusion (whole in smooth areas, a quarter in texture, none at hard edges), in percent, 0..100 (default 60, 0 with fast); only where the library has it, else refused unless 0. */
  dither?: number;
  /** Called with 0..100 as the work goes on; returning false stops the call ("aborted"). */
  onProgress?: (percent: number) => boolean | void;
}

export interface QuantizeOptions extends ConvertOptions {
  /** Byte order of the pixels (default "rgba"; alpha is ignored unless keepAlpha). */
  layout?: "rgba" | "rgb";
}

export interface QuantizeResult {
  /** Palette entries: the colours asked for, or fewer when the picture has fewer. */
  entries: number;
  /** entries x 4 bytes: red, green, blue, alpha (255 unless keepAlpha), darkest first. */
  palette: Uint8Array;
  /** width x height palette indices, row after row. */
  indices: Uint8Array;
  /** The quality the palette reaches, 0..100 (100: every pixel exact; 80 is 40 dB PSNR, red, green and blue weighted 3, 6, 1). */
  quality: number;
}

/** Quantizes width x height pixels, rows one after the other without padding. */
export function quantize(
  pixels: Uint8Array | Uint8ClampedArray,
  width: number,
  height: number,
  options?: QuantizeOptions,
): Promise<QuantizeResult>;

/**
 * Any PNG (RGB, RGBA, paletted, grey, grey with alpha; 1 to 16 bits; interlaced or not) to a
 * paletted PNG; with fast, for an RGB or RGBA one, the bytes the colornet command writes.
 */
export function convert(pngBytes: Uint8Array, options?: ConvertOptions): Promise<Uint8Array>;

/** The library's version, "major.minor.patch". */
export function version(): Promise<string>;

/** A number that changes only when some output byte for the same input and options would change. */
export function outputRevision(): Promise<number>;

/** The module's memory in bytes: it grows when a picture needs it and never shrinks. */
export function memorySize(): Promise<number>;

/** Bytes the module's allocator holds at the moment: the same before and after any call. */
export function heapInUse(): Promise<number>;
