// The page's style sheets, read from the files under ui/: each one linked from the page, and
// every colour, text size and corner a token of :root.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const UI = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'ui');

// Sheet name (relative to ui/, with slashes) to its text.
function sheets() {
  const texts = new Map();
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (entry.name.endsWith('.css') && !entry.name.startsWith('.')) {
        texts.set(relative(UI, path).split('\\').join('/'), readFileSync(path, 'utf8'));
      }
    }
  };
  walk(UI);
  return texts;
}

// The text of a sheet without its comments and without its :root blocks, and the names those
// blocks define.
function outsideRoot(text) {
  const bare = text.replace(/\/\*[\s\S]*?\*\//g, '');
  const tokens = new Set();
  const rest = bare.replace(/:root\s*\{[^}]*\}/g, (block) => {
    for (const m of block.matchAll(/(--[\w-]+)\s*:/g)) tokens.add(m[1]);
    return '';
  });
  return { rest, tokens };
}

// Colours written out rather than named by a token: #hex, rgb(), rgba(), hsl(), hsla().
function rawColours(text) {
  return [...outsideRoot(text).rest.matchAll(/#[0-9a-f]{3,8}\b|\b(?:rgba?|hsla?)\s*\(/gi)].map(
    (m) => m[0],
  );
}

// Text sizes and corners written out as lengths rather than named by a token.
function rawSizes(text) {
  return [...outsideRoot(text).rest.matchAll(/\b(?:font-size|font|border-radius)\s*:[^;}]*/g)]
    .filter((m) => /\d(?:px|r?em|pt)\b/.test(m[0]))
    .map((m) => m[0]);
}

test('every sheet under ui/ is linked from the page, and every link finds its sheet', () => {
  const page = readFileSync(join(UI, 'index.html'), 'utf8');
  const linked = [...page.matchAll(/<link\b[^>]*\brel="stylesheet"[^>]*>/g)].map(
    (tag) => /\bhref="\/([^"]+)"/.exec(tag[0])?.[1],
  );
  const present = [...sheets().keys()];
  assert.ok(present.length > 10);
  assert.deepEqual([...linked].sort(), [...new Set(linked)].sort(), 'a sheet linked twice');
  assert.deepEqual(present.filter((s) => !linked.includes(s)), [], 'sheets the page never links');
  assert.deepEqual(linked.filter((s) => !present.includes(s)), [], 'links to no sheet');
  // The tokens come first, so every later sheet may use them.
  assert.equal(linked[0], 'app.css');
});

test('colours, text sizes and corners are tokens of :root, each one defined there', () => {
  const all = sheets();
  const defined = new Set();
  for (const text of all.values()) for (const t of outsideRoot(text).tokens) defined.add(t);
  for (const [name, text] of all) {
    assert.deepEqual(rawColours(text), [], `${name} writes colours out`);
    assert.deepEqual(rawSizes(text), [], `${name} writes text sizes or corners out`);
    const used = [...outsideRoot(text).rest.matchAll(/var\(\s*(--[\w-]+)/g)].map((m) => m[1]);
    assert.deepEqual(used.filter((t) => !defined.has(t)), [], `${name} uses undefined tokens`);
  }
});

test('the checks see colours and sizes outside :root only', () => {
  const sheet = `:root { --plate: #0e0e0e; --wash: rgba(255, 255, 255, 0.4); --text: 13px; }
/* #abc and font-size: 12px in a comment */
.a { color: var(--plate); background: #FFF; font-size: var(--text); }
.b { border-color: rgb(0 0 0); box-shadow: 0 1px 2px hsla(0, 0%, 0%, 0.2); }
.c { font: 1.5em serif; border-radius: 50%; padding: 3px; }
.d { border-radius: 0 0 var(--r) 4px }
#app { color: var(--wash); }`;
  assert.deepEqual(rawColours(sheet), ['#FFF', 'rgb(', 'hsla(']);
  assert.deepEqual(rawSizes(sheet), ['font: 1.5em serif', 'border-radius: 0 0 var(--r) 4px ']);
  assert.deepEqual([...outsideRoot(sheet).tokens], ['--plate', '--wash', '--text']);
});
