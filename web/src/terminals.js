// One terminal emulator per session the page shows: made on first use, sized to its layer, fed
// with the session's output, its keystrokes sent to the session, disposed when the session ends.
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { WebglAddon } from '@xterm/addon-webgl';
import { byId, hide } from './dom.js';
import { invoke, log } from './native.js';
import { TerminalFeed } from './output_feed.js';
import { OutputRouter } from './output_router.js';
import { state } from './state.js';
import { sizeFromPixels } from './term_size.js';

export const TERMINAL_OPTIONS = {
  fontSize: 16,
  fontFamily: "Consolas,'Courier New',monospace",
  cursorBlink: true,
  theme: {
    background: '#0c0c0c',
    foreground: '#cccccc',
    cursor: '#cccccc',
    black: '#0c0c0c',
    red: '#c50f1f',
    green: '#13a10e',
    yellow: '#c19c00',
    blue: '#0037da',
    magenta: '#881798',
    cyan: '#3a96dd',
    white: '#cccccc',
    brightBlack: '#767676',
    brightRed: '#e74856',
    brightGreen: '#16c60c',
    brightYellow: '#f9f1a5',
    brightBlue: '#3b78ff',
    brightMagenta: '#b4009e',
    brightCyan: '#61d6d6',
    brightWhite: '#f2f2f2',
  },
};

const HIDDEN_TRANSFORM = 'translateX(-99999px)';

// Session id -> view { id, term, div, fit, renderer, disposables, _observer, opened, disposed }.
export const termViews = new Map();

// The emulator that receives output without a known view and whose size is reported. Cleared when
// its view is disposed, so that nothing is ever written into a disposed emulator: output arriving
// then waits in the backlog for the next terminal made current.
let currentTerm = null;

// Called with (id, term) for every emulator made; the automation hooks use it.
let onTerminalMade = null;
export function setTerminalMadeHook(hook) {
  onTerminalMade = hook;
}

// Each emulator is written through its feed, which keeps it from being overrun.
const feeds = new WeakMap();
function feedOf(term) {
  return term ? (feeds.get(term) ?? null) : null;
}

export const outputRouter = new OutputRouter({
  terminalOf: (id) => termViews.get(id)?.feed ?? null,
  currentTerminal: () => feedOf(currentTerm),
});

function container() {
  return byId('terminal-container');
}

export function getCurrentTerm() {
  return currentTerm;
}

export function setCurrentTerm(term) {
  currentTerm = term;
}

function swallow(step) {
  try {
    step();
  } catch {
    // a view that went away meanwhile has nothing left to fit or report
  }
}

export function reportTermSize() {
  if (!currentTerm) return;
  invoke('resize_terminal', { cols: currentTerm.cols, rows: currentTerm.rows }).catch(() => {});
}

// Fits a view and reports the current terminal's size; does nothing once the view is disposed.
function refitView(view) {
  if (view.disposed) return;
  swallow(() => {
    view.fit.fit();
    reportTermSize();
  });
}

export function ensureTermView(id) {
  const existing = termViews.get(id);
  if (existing) return existing;

  const box = container();
  const div = document.createElement('div');
  div.className = 'term-wrap';
  div.addEventListener('contextmenu', (e) => e.preventDefault());
  box.appendChild(div);
  const wasActive = box.classList.contains('active');
  box.classList.add('active');

  const term = new Terminal(TERMINAL_OPTIONS);
  const fit = new FitAddon();
  term.loadAddon(fit);
  const view = { id, term, div, fit, renderer: 'dom', disposables: [fit], opened: false, disposed: false };
  view.feed = new TerminalFeed(term);
  feeds.set(term, view.feed);
  view.disposables.push(view.feed);
  view.disposables.push(
    term.onData((data) => {
      invoke('send_input', { data, dirId: id }).catch(() => {});
    }),
  );
  term.open(div);

  try {
    const webgl = new WebglAddon();
    term.loadAddon(webgl);
    view.disposables.push(webgl);
    view.disposables.push(
      webgl.onContextLoss(() => {
        // A lost context cannot come back; the default renderer takes over.
        log('webgl context lost');
        swallow(() => webgl.dispose());
        view.renderer = 'dom';
      }),
    );
    view.renderer = 'webgl';
    log('webgl addon loaded');
  } catch (e) {
    log(`webgl addon failed: ${e}`);
  }

  log(`t.open cols=${term.cols} rows=${term.rows} divW=${div.offsetWidth} divH=${div.offsetHeight}`);

  // Resized on every call, also when the fit changed nothing: the core may have started the
  // session with another size.
  const fitAndReport = () => {
    if (view.disposed) return;
    swallow(() => {
      fit.fit();
      invoke('resize_terminal', { cols: term.cols, rows: term.rows }).catch(() => {});
    });
  };
  fitAndReport();
  requestAnimationFrame(fitAndReport);
  setTimeout(fitAndReport, 100);

  if (!wasActive) box.classList.remove('active');
  div.style.transform = HIDDEN_TRANSFORM;
  div.style.pointerEvents = 'none';

  termViews.set(id, view);
  if (onTerminalMade) onTerminalMade(id, term, view);
  outputRouter.adoptEnded(id, view.feed);
  return view;
}

export function hideTermView(view) {
  view.div.style.transform = HIDDEN_TRANSFORM;
  view.div.style.pointerEvents = 'none';
}

export function showTermView(view) {
  for (const other of termViews.values()) {
    if (other !== view) hideTermView(other);
  }
  view.div.style.transform = '';
  view.div.style.pointerEvents = '';
  refitView(view);
  swallow(() => {
    view.term.refresh(0, view.term.rows - 1);
    view.term.scrollToBottom();
  });
}

export function scheduleFirstFit(view) {
  if (view.opened) return;
  view.opened = true;
  setTimeout(() => refitView(view), 100);
}

export function disposeTermView(id) {
  outputRouter.markEnded(id);
  const view = termViews.get(id);
  if (!view) return;
  view.disposed = true;
  if (currentTerm === view.term) currentTerm = null;
  swallow(() => view._observer && view._observer.disconnect());
  for (const d of view.disposables.reverse()) swallow(() => d.dispose());
  swallow(() => view.term.dispose());
  swallow(() => view.div.remove());
  termViews.delete(id);
}

export function fitAllTermViews() {
  for (const view of termViews.values()) swallow(() => view.fit.fit());
  reportTermSize();
}

// Makes a session's view current: made when missing, given its first fit, shown, and its emulator
// the current terminal.
export function showSession(id) {
  const view = ensureTermView(id);
  scheduleFirstFit(view);
  showTermView(view);
  currentTerm = view.term;
  return view;
}

export function activateCurrentTerm() {
  const id = state.currentDirId;
  if (id === null || id === undefined) return;
  hide(byId('welcome'));
  container().classList.add('active');

  const view = showSession(id);
  outputRouter.flushInto(view.feed);

  const refit = () => refitView(view);
  requestAnimationFrame(refit);
  setTimeout(() => requestAnimationFrame(refit), 100);
  setTimeout(
    () =>
      requestAnimationFrame(() => {
        refit();
        if (currentTerm && !view.disposed) currentTerm.focus();
      }),
    300,
  );
  if (!view._observer && typeof ResizeObserver !== 'undefined') {
    view._observer = new ResizeObserver(refit);
    view._observer.observe(view.div);
  }
  setTimeout(() => {
    try {
      dumpLayout(view);
    } catch (e) {
      log(`dumpLayout err: ${e}`);
    }
  }, 400);
}

export function estimateTermSize() {
  const id = state.currentDirId;
  const view = id === null || id === undefined ? null : termViews.get(id);
  if (view && view.term.cols > 0 && view.term.rows > 0) return { cols: view.term.cols, rows: view.term.rows };

  const box = container();
  const welcome = byId('welcome');
  const wasActive = box.classList.contains('active');
  const welcomeDisplay = welcome.style.display;
  if (!wasActive) {
    box.classList.add('active');
    welcome.style.display = 'none';
  }
  void box.offsetHeight; // force a layout before measuring
  const size = sizeFromPixels(box.clientWidth, box.clientHeight);
  if (!wasActive) {
    box.classList.remove('active');
    welcome.style.display = welcomeDisplay;
  }
  return size;
}

export function onWindowResize() {
  if (container().classList.contains('active')) fitAllTermViews();
}

function describe(el) {
  if (!el) return null;
  const r = el.getBoundingClientRect();
  const cs = getComputedStyle(el);
  const out = {
    offset: `${el.offsetWidth}x${el.offsetHeight}`,
    rect: `${Math.round(r.left)},${Math.round(r.top)} ${Math.round(r.width)}x${Math.round(r.height)}`,
    display: cs.display,
    position: cs.position,
  };
  if (cs.visibility !== 'visible') out.vis = cs.visibility;
  if (cs.overflow !== 'visible' && cs.overflow !== 'hidden auto') out.ov = cs.overflow;
  return out;
}

export function dumpLayout(view) {
  const q = (sel) => document.querySelector(sel);
  const layout = {
    body: describe(document.body),
    topbar: describe(q('.topbar')),
    main: describe(q('.main')),
    content: describe(q('.content')),
    toolbar: describe(q('.terminal-toolbar')),
    welcome: describe(document.getElementById('welcome')),
    container: describe(document.getElementById('terminal-container')),
    wrap: describe(view.div),
    xterm: describe(view.div.querySelector('.xterm')),
    viewport: describe(view.div.querySelector('.xterm-viewport')),
    screen: describe(view.div.querySelector('.xterm-screen')),
    term: currentTerm ? { cols: currentTerm.cols, rows: currentTerm.rows } : null,
  };
  log(`layout ${JSON.stringify(layout)}`);
}
