// The page's module layout, read from the files under ui/: what imports what.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, posix, relative } from 'node:path';
import { fileURLToPath } from 'node:url';

const UI = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'ui');

// Module name (relative to ui/, with slashes) to its text.
function sources() {
  const texts = new Map();
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) walk(path);
      else if (entry.name.endsWith('.js')) {
        texts.set(relative(UI, path).split('\\').join('/'), readFileSync(path, 'utf8'));
      }
    }
  };
  walk(UI);
  return texts;
}

// Module name to the names of the modules it imports statically.
function importGraph() {
  const graph = new Map();
  for (const [name, text] of sources()) {
    // `import ... from 'x'`, `export ... from 'x'` and a bare `import 'x'`.
    const imports = text.matchAll(
      /^\s*(?:import|export)\b[^'"]*?from\s*['"]([^'"]+)['"]|^\s*import\s*['"]([^'"]+)['"]/gm,
    );
    graph.set(
      name,
      [...imports].map((m) => posix.normalize(posix.join(posix.dirname(name), m[1] ?? m[2]))),
    );
  }
  return graph;
}

// One import circle as a list of names, or null.
function findCircle(graph) {
  const state = new Map();
  const stack = [];
  const visit = (name) => {
    state.set(name, 'open');
    stack.push(name);
    for (const next of graph.get(name) ?? []) {
      if (state.get(next) === 'open') return [...stack.slice(stack.indexOf(next)), next];
      if (!state.has(next)) {
        const circle = visit(next);
        if (circle) return circle;
      }
    }
    stack.pop();
    state.set(name, 'done');
    return null;
  };
  for (const name of graph.keys()) {
    if (state.has(name)) continue;
    const circle = visit(name);
    if (circle) return circle;
  }
  return null;
}

test('the page modules import one another without a circle', () => {
  const graph = importGraph();
  for (const [name, targets] of graph) {
    for (const target of targets) assert.ok(graph.has(target), `${name} imports ${target}, which is missing`);
  }
  assert.equal(findCircle(graph)?.join(' -> ') ?? null, null);
});

test('core modules import only core modules, and parts no screen', () => {
  for (const [name, targets] of importGraph()) {
    const layer = name.split('/')[0];
    for (const target of targets) {
      const to = target.split('/')[0];
      if (layer === 'core') assert.equal(to, 'core', `${name} imports ${target}`);
      if (layer === 'parts') assert.notEqual(to, 'screens', `${name} imports ${target}`);
    }
  }
});

// Exports that only the browser tests read.
const FOR_TESTS = [
  'core/system_words.js SYSTEM_WORDS',
  'parts/findfile.js FF',
  'parts/terms.js T',
  'screens/dest.js D',
  'screens/files.js F',
];

test('every export is imported by another module', () => {
  const imported = new Set(FOR_TESTS);
  const exported = [];
  for (const [name, text] of sources()) {
    for (const m of text.matchAll(/^export (?:async )?(?:function\*? |const |let |class )(\w+)/gm)) {
      exported.push(`${name} ${m[1]}`);
    }
    for (const m of text.matchAll(/^\s*import\s*\{([^}]*)\}\s*from\s*['"]([^'"]+)['"]/gm)) {
      const from = posix.normalize(posix.join(posix.dirname(name), m[2]));
      for (const item of m[1].split(',')) {
        const used = item.trim().split(/\s+as\s+/)[0];
        if (used) imported.add(`${from} ${used}`);
      }
    }
  }
  assert.ok(exported.length > 50);
  assert.deepEqual(exported.filter((e) => !imported.has(e)), []);
});

test('the circle finder sees a circle', () => {
  const graph = new Map([
    ['a.js', ['b.js']],
    ['b.js', ['c.js']],
    ['c.js', ['b.js']],
  ]);
  assert.deepEqual(findCircle(graph), ['b.js', 'c.js', 'b.js']);
  assert.equal(findCircle(new Map([['a.js', ['b.js']], ['b.js', []]])), null);
});
