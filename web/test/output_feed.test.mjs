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

// What the emulator was handed and has not parsed yet, write by write.
const handed = (term) => term.unparsed.map(([text]) => text);
// Lets the feed's end-of-task hand-over run.
const tick = () => new Promise((resolve) => setImmediate(resolve));

test('a flood far beyond the limit arrives whole and in order', async () => {
  const term = new SlowTerm(50);
  const feed = new TerminalFeed(term, 40);
  let expected = '';
  for (let i = 0; i < 500; i++) {
    const piece = `<${i}>`;
    expected += piece;
    feed.write(piece);
    if (i % 5 === 0) await tick();
    if (i % 7 === 0 && term.unparsed.length) term.parseOne();
    assert.ok(feed.inFlight <= 40, `in flight ${feed.inFlight}`);
  }
  await tick();
  while (term.unparsed.length) term.parseAll();
  assert.equal(term.text, expected);
  assert.equal(feed.inFlight, 0);
  assert.equal(feed.waiting, 0);
});

test('text written in one task reaches the emulator joined, at its end; what waits goes joined as room comes free', async () => {
  const term = new SlowTerm(1000);
  const feed = new TerminalFeed(term, 10, 100, 6);
  for (const piece of ['01', '23', '45']) feed.write(piece);
  assert.deepEqual(handed(term), [], 'nothing before the task ends');
  await tick();
  assert.deepEqual(handed(term), ['012345'], 'one write for the whole task');
  for (const piece of ['a', 'bb', 'ccc', 'dddd', 'e']) feed.write(piece);
  await tick();
  assert.deepEqual(handed(term), ['012345'], 'no room for a whole join yet');
  term.parseOne();
  assert.deepEqual(handed(term), ['abbccc']);
  term.parseOne();
  assert.deepEqual(handed(term), ['dddde']);
  term.parseAll();
  assert.equal(term.text, '012345abbcccdddde');
  assert.equal(feed.waiting, 0);
});

test('a piece larger than a join goes in cuts of a join, as room comes free, never between the halves of a character', async () => {
  const term = new SlowTerm(1000);
  const feed = new TerminalFeed(term, 8, 100, 4);
  feed.write('0123456789ab');
  feed.write('z');
  await tick();
  assert.deepEqual(handed(term), ['0123', '4567'], 'no more than the high mark in flight');
  term.parseOne();
  assert.deepEqual(handed(term), ['4567', '89ab']);
  term.parseOne();
  assert.deepEqual(handed(term), ['89ab', 'z']);
  term.parseAll();
  assert.equal(term.text, '0123456789abz');
  assert.equal(feed.waiting, 0);

  const wide = new SlowTerm(1000);
  const cuts = new TerminalFeed(wide, 100, 100, 3);
  cuts.write('ab\u{1F600}cd');
  await tick();
  assert.deepEqual(handed(wide), ['ab', '\u{1F600}c', 'd']);
});

test('nothing is written after disposal, not even what waited', async () => {
  const term = new SlowTerm(100);
  const feed = new TerminalFeed(term, 5);
  feed.write('12345');
  await tick();
  feed.write('waiting'); // its hand-over would run at the end of this task
  feed.dispose();
  feed.write('after');
  await tick();
  term.parseAll();
  assert.equal(term.text, '12345');
});

// The native side sends no more output until the page's promise settles: a feed that answered
// "room" while text piled up here would let a flood grow the page without bound, and one that
// never answered would stall the session for good.
test('whenRoom holds the writer back only while more than the low mark waits, and always ends', async () => {
  const term = new SlowTerm(1000);
  const feed = new TerminalFeed(term, 10, 20);
  feed.write('0123456789');
  assert.equal(feed.whenRoom(), undefined, 'no more than the low mark waits');
  await tick(); // handed to the emulator
  for (let i = 0; i < 3; i++) feed.write('abcdefghij');
  assert.equal(feed.waiting, 30);
  let settled = false;
  const room = feed.whenRoom().then(() => {
    settled = true;
  });
  await tick();
  assert.equal(settled, false, 'more than the low mark waits');
  term.parseOne(); // one piece parsed: the next one is handed over, 20 wait
  await room;
  assert.equal(feed.waiting, 20);

  // Disposal lets every writer go: nothing will ever be parsed again.
  feed.write('abcdefghij');
  const pending = feed.whenRoom();
  assert.ok(pending);
  feed.dispose();
  await pending;
  assert.equal(feed.whenRoom(), undefined);
});
