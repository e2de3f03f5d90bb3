// Just enough PNG reading for the tests: 8-bit, non-interlaced RGB, RGBA
// and paletted pictures, decoded with Node's zlib. Anything else throws.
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
