// PNG reading for the tests, with Node's zlib: decodePng gives 8-bit,
// non-interlaced RGB, RGBA and paletted pictures as they are stored (and
// throws on anything else); decodeRgba gives any PNG as red, green, blue,
// alpha, as libpng decodes it for the library.
import { inflateSync } from "node:zlib";

function paeth(a, b, c) {
  const p = a + b - c;
  const pa = Math.abs(p - a);
  const pb = Math.abs(p - b);
  const pc = Math.abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

export function decodePng(bytes) {
  const data = Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length);
  let offset = 8;
  let header = null;
  let palette = null;
  let transparency = null;
  const idat = [];
  const chunks = [];
  while (offset < data.length) {
    const length = data.readUInt32BE(offset);
    const type = data.toString("latin1", offset + 4, offset + 8);
    const body = data.subarray(offset + 8, offset + 8 + length);
    chunks.push(type);
    if (type === "IHDR") {
      header = {
        width: body.readUInt32BE(0),
        height: body.readUInt32BE(4),
        depth: body[8],
        colourType: body[9],
        interlace: body[12],
      };
    } else if (type === "PLTE") palette = new Uint8Array(body);
    else if (type === "tRNS") transparency = new Uint8Array(body);
    else if (type === "IDAT") idat.push(body);
    offset += 12 + length;
  }
  const { width, height, depth, colourType, interlace } = header;
  const channels = { 2: 3, 3: 1, 6: 4 }[colourType];
  if (depth !== 8 || interlace !== 0 || channels === undefined) {
    throw new Error(`decodePng: ${depth}-bit colour type ${colourType} interlace ${interlace} not handled`);
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const pixels = new Uint8Array(stride * height);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const row = y * stride;
    for (let x = 0; x < stride; ++x) {
      const a = x >= channels ? pixels[row + x - channels] : 0;
      const b = y > 0 ? pixels[row - stride + x] : 0;
      const c = x >= channels && y > 0 ? pixels[row - stride + x - channels] : 0;
      const predictor = [0, a, b, (a + b) >> 1, paeth(a, b, c)][filter];
      pixels[row + x] = (line[x] + predictor) & 255;
    }
  }
  return { width, height, channels, colourType, pixels, palette, transparency, chunks };
}

// Adam7: first column, first row, column step, row step of each pass.
const ADAM7 = [[0, 0, 8, 8], [4, 0, 8, 8], [0, 4, 4, 8], [2, 0, 4, 4], [0, 2, 2, 4], [1, 0, 2, 2], [0, 1, 1, 2]];
const SAMPLES = { 0: 1, 2: 3, 3: 1, 4: 2, 6: 4 };

// Any PNG as { width, height, rgba }: palette entries as their colours, grey
// repeated in red, green and blue and scaled to 8 bits, 16-bit samples by
// their high byte; alpha from the alpha channel, a palette's tRNS or a
// colour key, or 255 throughout unless keepAlpha.
export function decodeRgba(bytes, keepAlpha) {
  const data = Buffer.from(bytes.buffer, bytes.byteOffset, bytes.length);
  let offset = 8;
  let header = null;
  let palette = null;
  let transparency = null;
  const idat = [];
  while (offset < data.length) {
    const length = data.readUInt32BE(offset);
    const type = data.toString("latin1", offset + 4, offset + 8);
    const body = data.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") {
      header = { width: body.readUInt32BE(0), height: body.readUInt32BE(4), depth: body[8], colourType: body[9], interlace: body[12] };
    } else if (type === "PLTE") palette = body;
    else if (type === "tRNS") transparency = body;
    else if (type === "IDAT") idat.push(body);
    offset += 12 + length;
  }
  const { width, height, depth, colourType, interlace } = header;
  const channels = SAMPLES[colourType];
  const bitsPerPixel = depth * channels;
  const pixelBytes = Math.max(1, bitsPerPixel >> 3);
  const raw = inflateSync(Buffer.concat(idat));
  const samples = new Uint16Array(width * height * channels);
  let at = 0;
  for (const [x0, y0, dx, dy] of interlace ? ADAM7 : [[0, 0, 1, 1]]) {
    const columns = Math.ceil((width - x0) / dx);
    const rows = Math.ceil((height - y0) / dy);
    if (columns <= 0 || rows <= 0) continue;
    const rowBytes = Math.ceil((columns * bitsPerPixel) / 8);
    let previous = new Uint8Array(rowBytes);
    for (let r = 0; r < rows; ++r) {
      const filter = raw[at];
      const line = Uint8Array.from(raw.subarray(at + 1, at + 1 + rowBytes));
      at += 1 + rowBytes;
      for (let x = 0; x < rowBytes; ++x) {
        const a = x >= pixelBytes ? line[x - pixelBytes] : 0;
        const b = previous[x];
        const c = x >= pixelBytes ? previous[x - pixelBytes] : 0;
        const predictor = [0, a, b, (a + b) >> 1, paeth(a, b, c)][filter];
        line[x] = (line[x] + predictor) & 255;
      }
      previous = line;
      for (let column = 0; column < columns; ++column) {
        for (let k = 0; k < channels; ++k) {
          const index = column * channels + k;
          let value;
          if (depth === 16) value = (line[2 * index] << 8) | line[2 * index + 1];
          else if (depth === 8) value = line[index];
          else {
            const bit = index * depth;
            value = (line[bit >> 3] >> (8 - depth - (bit & 7))) & ((1 << depth) - 1);
          }
          samples[((y0 + r * dy) * width + x0 + column * dx) * channels + k] = value;
        }
      }
    }
  }
  const rgba = new Uint8Array(width * height * 4).fill(255);
  const scale = (v) => (depth === 16 ? v >> 8 : v * (255 / ((1 << depth) - 1)));
  const key = transparency && colourType !== 3
    ? Array.from({ length: transparency.length / 2 }, (_, k) => transparency.readUInt16BE(2 * k))
    : null;
  for (let p = 0; p < width * height; ++p) {
    const s = samples.subarray(p * channels, (p + 1) * channels);
    const out = rgba.subarray(4 * p, 4 * p + 4);
    if (colourType === 3) {
      out.set(palette.subarray(3 * s[0], 3 * s[0] + 3));
      if (transparency && s[0] < transparency.length) out[3] = transparency[s[0]];
    } else {
      const colour = colourType === 2 || colourType === 6 ? [s[0], s[1], s[2]] : [s[0], s[0], s[0]];
      out.set(colour.map(scale));
      if (colourType === 4 || colourType === 6) out[3] = scale(s[channels - 1]);
      else if (key && key.every((v, k) => v === s[k])) out[3] = 0;
    }
    if (!keepAlpha) out[3] = 255;
  }
  return { width, height, rgba };
}

// Distinct pixels, every one of alpha 0 counting as one.
export function distinctPixels(rgba) {
  const seen = new Set();
  for (let p = 0; p < rgba.length; p += 4) {
    seen.add(rgba[p + 3] === 0 ? 0 : ((rgba[p] << 24) | (rgba[p + 1] << 16) | (rgba[p + 2] << 8) | rgba[p + 3]) >>> 0);
  }
  return seen.size;
}

// PSNR in dB over the four samples; a pixel of alpha 0 in both is equal
// whatever colour it hides. Infinity when equal.
export function psnr(a, b) {
  let squares = 0;
  for (let p = 0; p < a.length; p += 4) {
    if (a[p + 3] === 0 && b[p + 3] === 0) continue;
    for (let k = 0; k < 4; ++k) squares += (a[p + k] - b[p + k]) ** 2;
  }
  return squares === 0 ? Infinity : 10 * Math.log10((255 * 255) / (squares / a.length));
}
