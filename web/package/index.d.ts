/** The library's statuses in words. */
export type ColornetStatus =
  | "invalid-argument"
  | "out-of-memory"
  | "unsupported-picture"
  | "png-error"
  | "io-error"
  | "output-exists"
  | "aborted"
  | "picture-too-large";

/** How every call fails: an Error with the status in words and the library's detail. */
export interface ColornetError extends Error {
  status: ColornetStatus;
  detail: string;
}

export interface ConvertOptions {
  /** Palette entries, 1..256 (default 256). */
  colors?: number;
  /** Learn from one pixel in this many, clamped to 1..30 (default 15; 1 is best). */
  sampleFactor?: number;
  /** Accepted as in C (negative is refused); the module runs on the calling thread whatever the count. */
  threads?: number;
  /** Keep transparency (palette with alpha); only where the library has it, else refused unless false. */
  keepAlpha?: boolean;
  /** Error diffusion in percent, 0..100; only where the library has it, else refused unless 0. */
  dither?: number;
  /** Palette refinement passes; only where the library has it, else refused unless 0. */
  refine?: number;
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
 * paletted PNG; for an RGB or RGBA one, the bytes the colornet command writes.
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
