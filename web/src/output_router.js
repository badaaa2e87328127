// Where each piece of session output goes: its session's terminal, else the current terminal,
// else a backlog that the next terminal made current receives first. Output of a session that the
// page has seen end is kept for that session alone: it never lands in another session's terminal,
// and it is written first into that session's next terminal should it run again.

// Output held while it has no terminal. A terminal keeps only its scrollback, so more than this
// could never be shown; beyond it the oldest text goes, cut at a line start.
export const BACKLOG_LIMIT = 8 * 1024 * 1024;

// Reads a "pty:output" payload: an object with "dir_id" and "data". Anything else holds no output.
export function parseOutput(payload) {
  if (!payload || typeof payload !== 'object') return { id: '', text: '' };
  const data = payload.data;
  const id = payload.dir_id;
  return {
    id: id === undefined || id === null ? '' : String(id),
    text: data === undefined || data === null ? '' : String(data),
  };
}

// Pieces of text kept in order, at most `limit` characters.
export class HeldText {
  constructor(limit) {
    this.limit_ = limit;
    this.pieces_ = [];
    this.chars_ = 0;
  }

  get empty() {
    return this.pieces_.length === 0;
  }

  push(text) {
    if (!text) return;
    this.pieces_.push(text);
    this.chars_ += text.length;
    let excess = this.chars_ - this.limit_;
    while (excess > 0 && this.pieces_[0].length <= excess) {
      excess -= this.pieces_[0].length;
      this.chars_ -= this.pieces_[0].length;
      this.pieces_.shift();
    }
    if (excess > 0) {
      const head = this.pieces_[0];
      const newline = head.indexOf('\n', excess);
      const cut = newline < 0 ? head.length : newline + 1;
      this.chars_ -= cut;
      if (cut >= head.length) this.pieces_.shift();
      else this.pieces_[0] = head.slice(cut);
    }
  }

  // The held text joined in one piece; empties the store.
  take() {
    const text = this.pieces_.join('');
    this.pieces_ = [];
    this.chars_ = 0;
    return text;
  }

  peek() {
    return this.pieces_.join('');
  }
}

export class OutputRouter {
  // terminalOf(id): the live terminal of a session's view, or null.
  // currentTerminal(): the live current terminal, or null (never one that has been disposed).
  constructor({ terminalOf, currentTerminal, backlogLimit = BACKLOG_LIMIT }) {
    this.terminalOf_ = terminalOf;
    this.currentTerminal_ = currentTerminal;
    this.limit_ = backlogLimit;
    this.backlog_ = new HeldText(backlogLimit);
    this.ended_ = new Map(); // session id -> HeldText of its output after it ended here
  }

  // Routes one payload; answers where it went: "view", "current", "ended" or "backlog".
  route(payload) {
    return this.place_(payload).where;
  }

  // Routes one payload as the "pty:output" handler does: answers nothing when the page can take
  // more at once, else a promise that resolves when the terminal written has room again (a
  // terminal's `whenRoom`). Held text (backlog, ended sessions) is capped, so it never waits.
  deliver(payload) {
    const { term } = this.place_(payload);
    return term && typeof term.whenRoom === 'function' ? term.whenRoom() : undefined;
  }

  place_(payload) {
    const { id, text } = parseOutput(payload);
    const own = id ? this.terminalOf_(id) : null;
    if (own) {
      own.write(text);
      return { where: 'view', term: own };
    }
    const ended = id ? this.ended_.get(id) : undefined;
    if (ended) {
      ended.push(text);
      return { where: 'ended', term: null };
    }
    const current = this.currentTerminal_();
    if (current) {
      this.flushInto(current);
      current.write(text);
      return { where: 'current', term: current };
    }
    this.backlog_.push(text);
    return { where: 'backlog', term: null };
  }

  // Writes the backlog, joined in one piece, into a terminal and forgets it.
  flushInto(term) {
    if (!term || this.backlog_.empty) return;
    term.write(this.backlog_.take());
  }

  // The page has seen this session end (or stopped it): its later output is kept for it alone.
  markEnded(id) {
    if (id && !this.ended_.has(id)) this.ended_.set(id, new HeldText(this.limit_));
  }

  // A terminal for this session exists again: it gets what the session wrote meanwhile.
  adoptEnded(id, term) {
    const held = this.ended_.get(id);
    if (!held) return;
    this.ended_.delete(id);
    if (!held.empty) term.write(held.take());
  }

  get backlogText() {
    return this.backlog_.peek();
  }
}
