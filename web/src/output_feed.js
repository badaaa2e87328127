// Feeds one terminal emulator in order without overrunning it. The emulator parses written text
// later, in slices between frames, and throws text away once too much waits unparsed; so at most
// HIGH_WATER characters are handed to it unparsed, and later text waits here, in order, until the
// emulator reports the earlier text parsed. Each piece is still written by itself, as it came.

export const HIGH_WATER = 1024 * 1024;

export class TerminalFeed {
  // term: anything with write(text, parsedCallback).
  constructor(term, highWater = HIGH_WATER) {
    this.term_ = term;
    this.high_ = highWater;
    this.inFlight_ = 0;
    this.queue_ = [];
    this.head_ = 0;
    this.disposed_ = false;
  }

  write(text) {
    if (this.disposed_ || !text) return;
    if (this.head_ === this.queue_.length && this.inFlight_ < this.high_) this.hand_(text);
    else this.queue_.push(text);
  }

  // Characters handed to the emulator and not yet parsed, and characters waiting here.
  get inFlight() {
    return this.inFlight_;
  }

  get waiting() {
    let n = 0;
    for (let i = this.head_; i < this.queue_.length; i++) n += this.queue_[i].length;
    return n;
  }

  // The emulator is gone: nothing more is written into it.
  dispose() {
    this.disposed_ = true;
    this.queue_ = [];
    this.head_ = 0;
  }

  hand_(text) {
    this.inFlight_ += text.length;
    this.term_.write(text, () => this.parsed_(text.length));
  }

  parsed_(length) {
    this.inFlight_ -= length;
    while (!this.disposed_ && this.head_ < this.queue_.length && this.inFlight_ < this.high_) {
      const text = this.queue_[this.head_];
      this.queue_[this.head_++] = undefined;
      this.hand_(text);
    }
    if (this.head_ === this.queue_.length) {
      this.queue_ = [];
      this.head_ = 0;
    }
  }
}
