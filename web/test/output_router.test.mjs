// Output routing: its own terminal, else the current one, else a backlog; nothing into a terminal
// that has gone, and nothing lost that a later terminal of the session should show.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { HeldText, OutputRouter, parseOutput } from '../src/output_router.js';

class FakeTerm {
  constructor(name) {
    this.name = name;
    this.text = '';
    this.disposed = false;
  }
  write(text) {
    if (this.disposed) throw new Error(`write into disposed ${this.name}`);
    this.text += text;
  }
}

// A page in miniature: views by id and a current terminal, disposal clearing the current one.
function page(limit) {
  const views = new Map();
  let current = null;
  const router = new OutputRouter({
    terminalOf: (id) => views.get(id) ?? null,
    currentTerminal: () => current,
    backlogLimit: limit,
  });
  return {
    router,
    open(id) {
      const term = new FakeTerm(id);
      views.set(id, term);
      router.adoptEnded(id, term);
      return term;
    },
    makeCurrent(term) {
      current = term;
      router.flushInto(term);
    },
    dispose(id) {
      router.markEnded(id);
      const term = views.get(id);
      term.disposed = true;
      views.delete(id);
      if (current === term) current = null;
    },
    out: (id, data) => router.route({ dir_id: id, data }),
  };
}

test('payload forms', () => {
  // The native side sends every piece as an object; a bare text is no payload of this event.
  assert.deepEqual(parseOutput('plain'), { id: '', text: '' });
  assert.deepEqual(parseOutput({ dir_id: 'a', data: 'x' }), { id: 'a', text: 'x' });
  assert.deepEqual(parseOutput({ dir_id: 'a' }), { id: 'a', text: '' });
  assert.deepEqual(parseOutput({ data: 'x', dir_id: null }), { id: '', text: 'x' });
  assert.deepEqual(parseOutput(null), { id: '', text: '' });
});

test('output before any terminal shows first in the first terminal made current', () => {
  const p = page();
  assert.equal(p.out('a', 'one '), 'backlog');
  assert.equal(p.router.route({ data: 'two ' }), 'backlog');
  const a = p.open('a');
  p.makeCurrent(a);
  assert.equal(p.out('a', 'three'), 'view');
  assert.equal(a.text, 'one two three');
  assert.equal(p.router.backlogText, '');
});

test('a hidden view receives its own output; unknown ids go to the current terminal', () => {
  const p = page();
  const a = p.open('a');
  const b = p.open('b');
  p.makeCurrent(b);
  p.out('a', 'for a');
  p.out('b', 'for b');
  assert.equal(p.out('old', 'from before reload'), 'current');
  assert.equal(a.text, 'for a');
  assert.equal(b.text, 'for bfrom before reload');
});

test('after the last session ended nothing is written into its disposed terminal', () => {
  const p = page();
  const a = p.open('a');
  p.makeCurrent(a);
  p.out('a', 'live ');
  p.dispose('a');
  assert.equal(p.out('a', 'late of a '), 'ended');
  assert.equal(p.out('x', 'of a session from before '), 'backlog');
  assert.equal(p.router.route({ data: 'no id' }), 'backlog');
  // The next terminal made current gets the backlog; a's late output waits for a's next terminal.
  const b = p.open('b');
  p.makeCurrent(b);
  assert.equal(b.text, 'of a session from before no id');
  const a2 = p.open('a');
  p.out('a', 'second run');
  assert.equal(a2.text, 'late of a second run');
});

test('a stopped session never writes into the session that became current', () => {
  const p = page();
  const a = p.open('a');
  const b = p.open('b');
  p.makeCurrent(a);
  p.dispose('a');
  p.makeCurrent(b);
  p.out('a', 'tail of a');
  assert.equal(b.text, '');
});

test('held text keeps its newest part, cut at a line start', () => {
  const held = new HeldText(10);
  held.push('aaaa\n');
  held.push('bbbb\n');
  held.push('cc\n'); // 13 chars: the oldest line goes
  assert.equal(held.peek(), 'bbbb\ncc\n');
  held.push('dddddddddddd'); // longer than the limit by itself, no newline in it
  assert.equal(held.peek(), '');
  for (const piece of ['x1\ny', '2\nz3', '\n']) held.push(piece);
  assert.equal(held.take(), 'x1\ny2\nz3\n');
  assert.ok(held.empty);
});

test('held text: every split of the same output keeps the same newest lines', () => {
  const text = Array.from({ length: 30 }, (_, i) => `line ${i}\n`).join('');
  const whole = new HeldText(50);
  whole.push(text);
  for (let cut = 1; cut < text.length; cut++) {
    const split = new HeldText(50);
    split.push(text.slice(0, cut));
    split.push(text.slice(cut));
    const kept = split.peek();
    assert.ok(text.endsWith(kept), `cut ${cut}`);
    assert.ok(kept.length <= 50 && kept.length > 50 - 10, `cut ${cut}: ${kept.length}`);
  }
});

test('deliver waits on the terminal written, never on held text', async () => {
  let release;
  const term = {
    text: '',
    write(t) {
      this.text += t;
    },
    whenRoom: () => new Promise((resolve) => (release = resolve)),
  };
  const views = new Map();
  let current = null;
  const router = new OutputRouter({ terminalOf: (id) => views.get(id) ?? null, currentTerminal: () => current });
  // Held text is capped: nothing to wait for.
  assert.equal(router.deliver({ dir_id: 'a', data: 'early ' }), undefined);
  views.set('a', term);
  current = term;
  const taken = router.deliver({ dir_id: 'a', data: 'late' });
  assert.ok(taken instanceof Promise);
  release();
  await taken;
  router.markEnded('b');
  assert.equal(router.deliver({ dir_id: 'b', data: 'after its end' }), undefined);
  // A terminal without whenRoom takes everything at once.
  views.set('c', new FakeTerm('c'));
  assert.equal(router.deliver({ dir_id: 'c', data: 'x' }), undefined);
});
