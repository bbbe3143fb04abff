// Draws the page's two images, ui/wordmark.png and ui/icon.png: a near-black plate with a
// thick yellow edge, a black gap and a thin yellow line, and extra-bold italic letters filled
// near-black and outlined in yellow. Only node's own modules are used.
//   node tools/draw_images.mjs [ui folder]
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const YELLOW = [0xff, 0xd4, 0x00];
const PLATE = [0x0b, 0x0b, 0x0b];
const LETTER = [0x15, 0x15, 0x15];

// --- PNG -------------------------------------------------------------------------------

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, 'ascii');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

// RGBA pixels, row by row, as a PNG file.
function png(width, height, rgba) {
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width * 4 + 1)] = 0;
    rgba.copy(raw, y * (width * 4 + 1) + 1, y * width * 4, (y + 1) * width * 4);
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 6, 0, 0, 0], 8);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// --- Shapes as signed distances (negative inside) -----------------------------------------

// Distance from (px, py) to a closed polygon, negative inside.
function polygonDistance(pts, px, py) {
  let d = Infinity;
  let sign = 1;
  for (let i = 0, j = pts.length - 1; i < pts.length; j = i++) {
    const [xi, yi] = pts[i];
    const [xj, yj] = pts[j];
    const ex = xj - xi;
    const ey = yj - yi;
    const wx = px - xi;
    const wy = py - yi;
    const t = Math.max(0, Math.min(1, (wx * ex + wy * ey) / (ex * ex + ey * ey)));
    const dx = wx - ex * t;
    const dy = wy - ey * t;
    d = Math.min(d, dx * dx + dy * dy);
    const a = py >= yi;
    const b = py < yj;
    const c = ex * wy > ey * wx;
    if ((a && b && c) || (!a && !b && !c)) sign = -sign;
  }
  return sign * Math.sqrt(d);
}

// A rectangle with its corners cut off by the given amounts (top-left, top-right,
// bottom-right, bottom-left).
function cutRect(x0, y0, x1, y1, [tl, tr, br, bl] = [0, 0, 0, 0]) {
  const pts = [];
  if (tl) pts.push([x0, y0 + tl], [x0 + tl, y0]);
  else pts.push([x0, y0]);
  if (tr) pts.push([x1 - tr, y0], [x1, y0 + tr]);
  else pts.push([x1, y0]);
  if (br) pts.push([x1, y1 - br], [x1 - br, y1]);
  else pts.push([x1, y1]);
  if (bl) pts.push([x0 + bl, y1], [x0, y1 - bl]);
  else pts.push([x0, y1]);
  return pts;
}

// The letters, on a grid 100 units high (y grows downwards); `solid` polygons minus `holes`.
const GLYPHS = {
  H: { width: 90, solid: [cutRect(0, 0, 28, 100), cutRect(62, 0, 90, 100), cutRect(20, 38, 70, 62)] },
  O: {
    width: 90,
    solid: [cutRect(0, 0, 90, 100, [24, 24, 24, 24])],
    holes: [cutRect(28, 26, 62, 74, [8, 8, 8, 8])],
  },
  L: { width: 80, solid: [cutRect(0, 0, 28, 100), cutRect(0, 72, 80, 100)] },
  V: {
    width: 100,
    solid: [
      [[0, 0], [32, 0], [66, 100], [34, 100]],
      [[68, 0], [100, 0], [66, 100], [34, 100]],
    ],
  },
  A: {
    width: 100,
    solid: [
      [[34, 0], [66, 0], [32, 100], [0, 100]],
      [[34, 0], [66, 0], [100, 100], [68, 100]],
      cutRect(24, 58, 76, 80),
    ],
  },
  N: {
    width: 90,
    solid: [
      cutRect(0, 0, 28, 100),
      cutRect(62, 0, 90, 100),
      [[0, 0], [30, 0], [90, 100], [60, 100]],
    ],
  },
  T: { width: 92, solid: [cutRect(0, 0, 92, 28), cutRect(32, 0, 60, 100)] },
  B: {
    width: 88,
    solid: [
      cutRect(0, 0, 28, 100),
      cutRect(0, 0, 80, 54, [0, 20, 20, 0]),
      cutRect(0, 44, 88, 100, [0, 22, 22, 0]),
    ],
    holes: [cutRect(28, 22, 54, 34, [0, 4, 4, 0]), cutRect(28, 64, 60, 80, [0, 5, 5, 0])],
  },
};

const SLANT = 0.2; // italic: x moves right by this much per unit of height above the baseline
const GAP = 14; // units between letters

// Places a word's letters: polygons in pixels, scaled, slanted and moved to (left, top).
function layWord(word, scale, left, top) {
  const shapes = [];
  let x = 0;
  for (const letter of word) {
    const g = GLYPHS[letter];
    const place = (poly) =>
      poly.map(([u, v]) => [left + (x + u + (100 - v) * SLANT) * scale, top + v * scale]);
    shapes.push({ solid: g.solid.map(place), holes: (g.holes ?? []).map(place) });
    x += g.width + GAP;
  }
  return shapes;
}

function wordWidth(word) {
  let w = -GAP;
  for (const letter of word) w += GLYPHS[letter].width + GAP;
  return w + 100 * SLANT;
}

function bounds(polys, pad) {
  const xs = polys.flat().map((p) => p[0]);
  const ys = polys.flat().map((p) => p[1]);
  return [Math.min(...xs) - pad, Math.min(...ys) - pad, Math.max(...xs) + pad, Math.max(...ys) + pad];
}

// Distance from a pixel to one letter, negative inside.
function letterDistance(shape, px, py) {
  let d = Infinity;
  for (const poly of shape.solid) d = Math.min(d, polygonDistance(poly, px, py));
  for (const poly of shape.holes) d = Math.max(d, -polygonDistance(poly, px, py));
  return d;
}

// Distance inwards from the edge of a rounded rectangle (negative outside).
function insideRoundRect(w, h, r, px, py) {
  const qx = Math.abs(px - w / 2) - (w / 2 - r);
  const qy = Math.abs(py - h / 2) - (h / 2 - r);
  const outside = Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - r;
  return -outside;
}

const clamp01 = (v) => Math.max(0, Math.min(1, v));

function mix(a, b, t) {
  return a.map((v, i) => v + (b[i] - v) * t);
}

// The plate: yellow edge, black gap, thin yellow line, then the plate itself; antialiased
// where the bands meet. `bands` are the three widths in pixels.
function plateColour(depth, [edge, gap, line]) {
  const cover = (a) => clamp01(depth - a + 0.5);
  let c = YELLOW;
  c = mix(c, PLATE, cover(edge));
  c = mix(c, YELLOW, cover(edge + gap));
  c = mix(c, PLATE, cover(edge + gap + line));
  return c;
}

function draw({ width, height, radius, bandWidths, word, capHeight, outline }) {
  const rgba = Buffer.alloc(width * height * 4);
  const scale = capHeight / 100;
  const left = (width - wordWidth(word) * scale) / 2;
  const top = (height - capHeight) / 2;
  const letters = layWord(word, scale, left, top).map((shape) => ({
    shape,
    box: bounds(shape.solid, outline + 2),
  }));
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const px = x + 0.5;
      const py = y + 0.5;
      const depth = insideRoundRect(width, height, radius, px, py);
      const alpha = clamp01(depth + 0.5);
      if (alpha === 0) continue;
      let c = plateColour(depth, bandWidths);
      let d = Infinity;
      for (const { shape, box } of letters) {
        if (px < box[0] || px > box[2] || py < box[1] || py > box[3]) continue;
        d = Math.min(d, letterDistance(shape, px, py));
      }
      if (d < outline + 1) {
        c = mix(c, YELLOW, clamp01(outline - d + 0.5));
        c = mix(c, LETTER, clamp01(-d + 0.5));
      }
      const i = (y * width + x) * 4;
      rgba[i] = Math.round(c[0]);
      rgba[i + 1] = Math.round(c[1]);
      rgba[i + 2] = Math.round(c[2]);
      rgba[i + 3] = Math.round(alpha * 255);
    }
  }
  return png(width, height, rgba);
}

const ui = process.argv[2] ?? fileURLToPath(new URL('../ui', import.meta.url));
writeFileSync(
  path.join(ui, 'wordmark.png'),
  draw({
    width: 1840,
    height: 452,
    radius: 44,
    bandWidths: [12, 20, 6],
    word: 'HOLVANTA',
    capHeight: 200,
    outline: 13,
  }),
);
writeFileSync(
  path.join(ui, 'icon.png'),
  draw({
    width: 512,
    height: 512,
    radius: 72,
    bandWidths: [14, 18, 6],
    word: 'HB',
    capHeight: 210,
    outline: 12,
  }),
);
