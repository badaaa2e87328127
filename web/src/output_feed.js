// Feeds one terminal emulator in order without overrunning it. The emulator parses written text
// later, in slices between frames, and throws text away once too much waits unparsed; so at most
// HIGH_WATER characters are handed to it unparsed, and later text waits here, in order, until the
// emulator reports the earlier text parsed.
//
// Each write costs the emulator a fixed amount besides its text, and one parse of a large write
// holds the page until it ends; so text is handed over at the end of the task that wrote it (a
// microtask), in writes of up to JOIN characters (small pieces joined, a large one cut), and later
// whenever at least that much room has come free.
//
// `whenRoom` tells the writer when to send more: the native side hands the page no more output
// until the promises of its earlier events have settled, so what waits here stays small and the
// program that floods its terminal is slowed to the emulator's pace, as in a real terminal.

export const HIGH_WATER = 1024 * 1024;
// At most this many characters wait here before `whenRoom` holds the writer back.
export const LOW_WATER = 256 * 1024;
// The most characters handed over in one write of waiting text.
export const JOIN = 128 * 1024;

// Where to cut `text` to at most `length` characters: never between the two halves of a character
// beyond the BMP.
function cutAt(text, length) {
  const last = text.charCodeAt(length - 1);
  return last >= 0xd800 && last <= 0xdbff && length > 1 ? length - 1 : length;
}

export class TerminalFeed {
  // term: anything with write(text, parsedCallback).
  constructor(term, highWater = HIGH_WATER, lowWater = LOW_WATER, join = Math.min(JOIN, highWater)) {
    this.term_ = term;
    this.high_ = highWater;
    this.low_ = lowWater;
    this.join_ = join;
    this.inFlight_ = 0;
    this.waiting_ = 0;
    this.queue_ = [];
    this.head_ = 0;
    this.roomWaiters_ = [];
    this.disposed_ = false;
    this.pumpScheduled_ = false;
  }

  // Queues `text`; it reaches the emulator at the end of this task at the earliest.
  write(text) {
    if (this.disposed_ || !text) return;
    this.queue_.push(text);
    this.waiting_ += text.length;
    if (!this.pumpScheduled_) {
      this.pumpScheduled_ = true;
      queueMicrotask(() => {
        this.pumpScheduled_ = false;
        this.pump_();
      });
    }
  }

  // Nothing (room now), or a promise that resolves once at most LOW_WATER characters wait here,
  // or once the feed is disposed. It never rejects.
  whenRoom() {
    if (this.disposed_ || this.waiting_ <= this.low_) return undefined;
    return new Promise((resolve) => this.roomWaiters_.push(resolve));
  }

  // Characters handed to the emulator and not yet parsed, and characters waiting here.
  get inFlight() {
    return this.inFlight_;
  }

  get waiting() {
    return this.waiting_;
  }

  // The emulator is gone: nothing more is written into it, and nobody waits for it.
  dispose() {
    this.disposed_ = true;
    this.queue_ = [];
    this.head_ = 0;
    this.waiting_ = 0;
    this.wakeWaiters_();
  }

  hand_(text) {
    this.inFlight_ += text.length;
    this.term_.write(text, () => this.parsed_(text.length));
  }

  parsed_(length) {
    this.inFlight_ -= length;
    this.pump_();
  }

  // Waiting text goes while a whole join's worth of room is free (or the emulator has nothing
  // left): pieces joined up to that room, or a piece larger than it cut to it (a cut shares the
  // piece's characters, where a join copies them).
  pump_() {
    while (
      !this.disposed_ &&
      this.head_ < this.queue_.length &&
      (this.inFlight_ + this.join_ <= this.high_ || this.inFlight_ === 0)
    ) {
      const first = this.queue_[this.head_];
      if (first.length > this.join_) {
        const cut = cutAt(first, this.join_);
        this.queue_[this.head_] = first.slice(cut);
        this.waiting_ -= cut;
        this.hand_(first.slice(0, cut));
        continue;
      }
      const pieces = [];
      let chars = 0;
      while (this.head_ < this.queue_.length) {
        const text = this.queue_[this.head_];
        if (pieces.length > 0 && chars + text.length > this.join_) break;
        this.queue_[this.head_++] = undefined;
        pieces.push(text);
        chars += text.length;
      }
      this.waiting_ -= chars;
      this.hand_(pieces.length === 1 ? pieces[0] : pieces.join(''));
    }
    if (this.head_ === this.queue_.length) {
      this.queue_ = [];
      this.head_ = 0;
    }
    if (this.waiting_ <= this.low_) this.wakeWaiters_();
  }

  wakeWaiters_() {
    if (this.roomWaiters_.length === 0) return;
    const waiters = this.roomWaiters_;
    this.roomWaiters_ = [];
    for (const resolve of waiters) resolve();
  }
}
