// Guards against an import circle in the page's modules: state and rendering run one way, and a
// module that draws the page never imports the modules that act on it (those hand it their actions).
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const src = fileURLToPath(new URL('../src/', import.meta.url));

// Module -> the page modules it imports (imports from packages and the bridge are left out).
export function importGraph(folder) {
  const graph = new Map();
  for (const file of readdirSync(folder).filter((f) => f.endsWith('.js'))) {
    const text = readFileSync(join(folder, file), 'utf8');
    const targets = [...text.matchAll(/^\s*(?:import|export)\b[^;]*?\bfrom\s+'\.\/([\w.-]+\.js)'/gms)].map((m) => m[1]);
    graph.set(file, [...new Set(targets)]);
  }
  return graph;
}

// Every circle found by a depth-first walk, each as the list of modules on it.
export function circles(graph) {
  const found = [];
  const state = new Map(); // module -> "open" while on the walk's path, "done" after
  const path = [];
  const visit = (node) => {
    state.set(node, 'open');
    path.push(node);
    for (const next of graph.get(node) ?? []) {
      if (state.get(next) === 'open') found.push([...path.slice(path.indexOf(next)), next]);
      else if (!state.has(next)) visit(next);
    }
    path.pop();
    state.set(node, 'done');
  };
  for (const node of graph.keys()) if (!state.has(node)) visit(node);
  return found;
}

test('the circle finder sees a circle and a clean graph', () => {
  const cases = [
    [{ 'a.js': ['b.js'], 'b.js': ['c.js'], 'c.js': ['a.js'] }, 1],
    [{ 'a.js': ['b.js', 'c.js'], 'b.js': ['c.js'], 'c.js': [] }, 0], // a diamond is no circle
    [{ 'a.js': ['a.js'] }, 1],
  ];
  for (const [edges, count] of cases) {
    assert.equal(circles(new Map(Object.entries(edges))).length, count, JSON.stringify(edges));
  }
});

test('the page modules import one another without a circle', () => {
  const graph = importGraph(src);
  assert.ok(graph.get('main.js').includes('projects.js'), 'the import reader finds imports');
  assert.deepEqual(circles(graph), []);
});
