// What WebDriver tests may read of the page, offered only while the application runs under
// automation: terminals draw on a canvas, so their text is read from the emulator's buffer.
import { state } from './state.js';
import { getCurrentTerm, outputRouter, setTerminalMadeHook, termViews } from './terminals.js';

// The whole buffer of an emulator, scrollback included; wrapped rows are joined to their line.
function bufferText(term) {
  const buffer = term.buffer.active;
  const lines = [];
  for (let i = 0; i < buffer.length; i++) {
    const line = buffer.getLine(i);
    if (!line) continue;
    const text = line.translateToString(true);
    if (line.isWrapped && lines.length > 0) lines[lines.length - 1] += text;
    else lines.push(text);
  }
  while (lines.length > 0 && lines[lines.length - 1] === '') lines.pop();
  return lines.join('\n');
}

export function installAutomation() {
  // Session id -> { written, writes, parsed, firstWrite, lastParsed, idleMs }. Only counts: whatever runs
  // here runs for every write, on the path whose speed the benchmark measures.
  const stats = new Map();
  let tracking = false;
  // The key typed by `echo` whose echo is awaited: { id, key, sent, resolve }.
  let echoAwaited = null;

  setTerminalMadeHook((id, term) => {
    const entry = { written: 0, writes: 0, parsed: 0, firstWrite: 0, lastParsed: 0, idleMs: 0, idleSince: 0 };
    stats.set(id, entry);
    const write = term.write.bind(term);
    term.write = (data, callback) => {
      const awaited = echoAwaited;
      if (awaited && awaited.id === id && data.includes(awaited.key)) {
        echoAwaited = null;
        const parsed = callback;
        callback = () => {
          awaited.resolve(performance.now() - awaited.sent);
          if (parsed) parsed();
        };
      }
      if (!tracking) return write(data, callback);
      const length = data.length;
      if (entry.written === 0) entry.firstWrite = performance.now();
      if (entry.idleSince) {
        entry.idleMs += performance.now() - entry.idleSince;
        entry.idleSince = 0;
      }
      entry.written += length;
      entry.writes += 1;
      return write(data, () => {
        entry.parsed += length;
        entry.lastParsed = performance.now();
        // Everything written is parsed: the emulator waits for output until the next write.
        if (entry.parsed === entry.written) entry.idleSince = entry.lastParsed;
        if (callback) callback();
      });
    };
  });

  // How long a tab click waited for the page: from the input event to its handling, and to the next
  // frame drawn after it.
  const tabClicks = [];
  document.addEventListener(
    'click',
    (e) => {
      if (!e.target.closest || !e.target.closest('.pty-tab')) return;
      const record = { dir: e.target.closest('.pty-tab').getAttribute('data-dir'), handledMs: performance.now() - e.timeStamp };
      tabClicks.push(record);
      requestAnimationFrame(() => {
        record.paintedMs = performance.now() - e.timeStamp;
      });
    },
    true,
  );

  window.__corvelTest = {
    // Session ids with a terminal view.
    views: () => [...termViews.keys()],
    // The text of a session's terminal buffer, or null without a view.
    bufferText: (id) => {
      const view = termViews.get(id);
      return view ? bufferText(view.term) : null;
    },
    // The current session's id and the id of the tab drawn as active.
    currentTab: () => {
      const tab = document.querySelector('#ptyTabs .pty-tab.active');
      return { current: state.currentDirId, active: tab ? tab.getAttribute('data-dir') : null };
    },
    // "webgl" or "dom" for a session's terminal, null without a view.
    renderer: (id) => termViews.get(id)?.renderer ?? null,
    // Whether a session's layer is the one shown.
    shown: (id) => {
      const view = termViews.get(id);
      return Boolean(view && view.div.style.transform === '');
    },
    size: (id) => {
      const view = termViews.get(id);
      return view ? { cols: view.term.cols, rows: view.term.rows } : null;
    },
    currentSize: () => {
      const term = getCurrentTerm();
      return term ? { cols: term.cols, rows: term.rows } : null;
    },
    backlog: () => outputRouter.backlogText,
    state: () => JSON.parse(JSON.stringify(state)),
    // Counting of written output, for the benchmark; off unless asked for.
    trackOutput: (on) => {
      tracking = Boolean(on);
    },
    tabClicks: () => tabClicks.slice(),
    // Types `key` into a session's terminal as the user's keyboard does (the terminal hands it to
    // "send_input") and resolves with the milliseconds until its echo is parsed in that terminal
    // (null after `timeoutMs`, or without a terminal), by the page's own clock.
    echo: (id, key, timeoutMs = 10000) =>
      new Promise((resolve) => {
        const view = termViews.get(id);
        if (!view) {
          resolve(null);
          return;
        }
        const timer = setTimeout(() => {
          echoAwaited = null;
          resolve(null);
        }, timeoutMs);
        echoAwaited = {
          id,
          key,
          sent: performance.now(),
          resolve: (ms) => {
            clearTimeout(timer);
            resolve(ms);
          },
        };
        view.term.input(key, true);
      }),
    outputStats: (id) => {
      const entry = stats.get(id);
      return entry ? { ...entry } : null;
    },
  };
}
