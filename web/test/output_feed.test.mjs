// The emulator throws away text once too much of it waits unparsed: the feed must never hand it
// more than its limit, must keep the order, and must write nothing after disposal.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { TerminalFeed } from '../src/output_feed.js';

// An emulator that parses only when told to, and refuses to be overrun like the real one.
class SlowTerm {
  constructor(limit) {
    this.limit = limit;
    this.unparsed = [];
    this.unparsedChars = 0;
    this.text = '';
  }
  write(text, parsed) {
    this.unparsedChars += text.length;
    if (this.unparsedChars > this.limit) throw new Error('write data discarded');
    this.unparsed.push([text, parsed]);
  }
  parseOne() {
    const [text, parsed] = this.unparsed.shift();
    this.unparsedChars -= text.length;
    this.text += text;
    parsed();
  }
  parseAll() {
    while (this.unparsed.length) this.parseOne();
  }
}

test('a flood far beyond the limit arrives whole and in order', () => {
  const term = new SlowTerm(50);
  const feed = new TerminalFeed(term, 40);
  let expected = '';
  for (let i = 0; i < 500; i++) {
    const piece = `<${i}>`;
    expected += piece;
    feed.write(piece);
    if (i % 7 === 0) term.parseOne();
    assert.ok(feed.inFlight <= 40 + piece.length, `in flight ${feed.inFlight}`);
  }
  while (term.unparsed.length) term.parseAll();
  assert.equal(term.text, expected);
  assert.equal(feed.inFlight, 0);
  assert.equal(feed.waiting, 0);
});

test('every piece is written by itself', () => {
  const writes = [];
  const feed = new TerminalFeed({ write: (t, done) => { writes.push(t); done(); } }, 10);
  for (const piece of ['a', 'bb', 'ccc']) feed.write(piece);
  assert.deepEqual(writes, ['a', 'bb', 'ccc']);
});

test('nothing is written after disposal, not even what waited', () => {
  const term = new SlowTerm(100);
  const feed = new TerminalFeed(term, 5);
  feed.write('12345');
  feed.write('waiting');
  feed.dispose();
  feed.write('after');
  term.parseAll();
  assert.equal(term.text, '12345');
});
