// One terminal emulator per session the page shows: made on first use, sized to its layer, fed
// with the session's output, its keystrokes sent to the session, disposed when the session ends.
//
// Sizing: every layer fills the terminal container, so a view's size changes only when the
// container's does (the window, the toolbar appearing) or when the view is shown, a new view as
// soon as it is made. Each of those fits once and tells the core the size of that view's own session.
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { WebglAddon } from '@xterm/addon-webgl';
import { byId, hide } from './dom.js';
import { invoke, log } from './native.js';
import { TerminalFeed } from './output_feed.js';
import { OutputRouter } from './output_router.js';
import { state } from './state.js';
import { TERMINAL_OPTIONS } from './terminal_options.js';
import { sizeFromPixels } from './term_size.js';

const HIDDEN_TRANSFORM = 'translateX(-99999px)';

// Session id -> view { id, term, div, fit, feed, renderer, disposables, disposed, layoutLogged }.
export const termViews = new Map();

// The view whose emulator receives output without a view of its own. Cleared when it is disposed,
// so that nothing is ever written into a disposed emulator: output arriving then waits in the
// backlog for the next terminal made current.
let currentView = null;

// Called with (id, term, view) for every emulator made; the automation hooks use it.
let onTerminalMade = null;
export function setTerminalMadeHook(hook) {
  onTerminalMade = hook;
}

export const outputRouter = new OutputRouter({
  terminalOf: (id) => termViews.get(id)?.feed ?? null,
  currentTerminal: () => currentView?.feed ?? null,
});

function container() {
  return byId('terminal-container');
}

export function getCurrentTerm() {
  return currentView ? currentView.term : null;
}

function swallow(step) {
  try {
    step();
  } catch {
    // a view that went away meanwhile has nothing left to fit or report
  }
}

// Tells the core the size of this view's session. Sent after every fit, also when the fit changed
// nothing: the session may have been started, or resized from the phone, with another size.
function reportSize(view) {
  const { cols, rows } = view.term;
  invoke('resize_terminal', { cols, rows, dirId: view.id }).catch(() => {});
}

// Fits a view to its layer and reports its size; does nothing once the view is disposed.
function fitView(view) {
  if (view.disposed) return;
  swallow(() => {
    view.fit.fit();
    reportSize(view);
  });
}

// The container's size when every view was last fitted to it; a notice of the same size (the
// window's resize event and the observer both see one change) fits nothing again.
let fittedSize = '';
let containerObserver = null;

// The container's size now, or null while it is hidden (the views keep theirs until it is shown).
function containerSize() {
  const box = container();
  const width = box.clientWidth;
  const height = box.clientHeight;
  return width > 0 && height > 0 ? `${width}x${height}` : null;
}

function fitToContainer() {
  const size = containerSize();
  if (size === null || size === fittedSize) return;
  fittedSize = size;
  for (const view of termViews.values()) fitView(view);
}

function observeContainer(box) {
  if (containerObserver || typeof ResizeObserver === 'undefined') return;
  containerObserver = new ResizeObserver(fitToContainer);
  containerObserver.observe(box);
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
  const view = { id, term, div, fit, renderer: 'dom', disposables: [fit], disposed: false, layoutLogged: false };
  view.feed = new TerminalFeed(term);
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

  // Not fitted here: every caller shows the new view straight away, and showing fits and reports it
  // (the container is shown by then). Output written meanwhile reaches the emulator only after this
  // task, so it is parsed at the fitted size.
  if (!wasActive) box.classList.remove('active');
  hideTermView(view);

  termViews.set(id, view);
  observeContainer(box);
  if (onTerminalMade) onTerminalMade(id, term, view);
  outputRouter.adoptEnded(id, view.feed);
  return view;
}

export function hideTermView(view) {
  view.div.style.transform = HIDDEN_TRANSFORM;
  view.div.style.pointerEvents = 'none';
}

// Shows a view (hiding every other), fitted and reported, redrawn in full and at its bottom.
export function showTermView(view) {
  for (const other of termViews.values()) {
    if (other !== view) hideTermView(other);
  }
  view.div.style.transform = '';
  view.div.style.pointerEvents = '';
  fitView(view);
  // The shown view has the container's size of this moment. The container may change again before
  // its observer looks (the tab bar coming back with the first session after the last one ended):
  // the observer must then see a size other than this one and fit again.
  const size = containerSize();
  if (size !== null) fittedSize = size;
  swallow(() => {
    view.term.refresh(0, view.term.rows - 1);
    view.term.scrollToBottom();
  });
}

export function disposeTermView(id) {
  outputRouter.markEnded(id);
  const view = termViews.get(id);
  if (!view) return;
  view.disposed = true;
  if (currentView === view) currentView = null;
  for (const d of view.disposables.reverse()) swallow(() => d.dispose());
  swallow(() => view.term.dispose());
  swallow(() => view.div.remove());
  termViews.delete(id);
}

// Makes a session's view current: made when missing, shown, and its emulator the current terminal.
export function showSession(id) {
  const view = ensureTermView(id);
  showTermView(view);
  currentView = view;
  return view;
}

// After a session has been added and made current: its terminal replaces the welcome panel, takes
// what output waited for a terminal, and takes the keyboard.
export function activateCurrentTerm() {
  const id = state.currentDirId;
  if (id === null || id === undefined) return;
  hide(byId('welcome'));
  container().classList.add('active');

  const view = showSession(id);
  outputRouter.flushInto(view.feed);
  swallow(() => view.term.focus());
  if (!view.layoutLogged) {
    view.layoutLogged = true;
    try {
      dumpLayout(view);
    } catch (e) {
      log(`dumpLayout err: ${e}`);
    }
  }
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

// The container's observer sees the same change; whichever comes first fits.
export function onWindowResize() {
  if (container().classList.contains('active')) fitToContainer();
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

// One diagnostic line on the page's layout, once per view, when it is first made current.
export function dumpLayout(view) {
  const q = (sel) => document.querySelector(sel);
  const term = getCurrentTerm();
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
    term: term ? { cols: term.cols, rows: term.rows } : null,
  };
  log(`layout ${JSON.stringify(layout)}`);
}
