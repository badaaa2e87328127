// The stand-in page of the window tests: it listens to every event of the agent and keeps what it
// received, in order, for the tests to read. Under automation the tests call the commands
// themselves (init_app included), so they decide what happens before and after the core is
// initialised; otherwise the page initialises the core 100 ms after it started, as the real page
// does.
const EVENTS = ['qr:code', 'pty:output', 'pty:exit', 'pty:running', 'ws:status', 'projects:changed',
  'quick:commands', 'machine:id', 'ws:authenticated', 'ws:auth_error', 'update:available'];

const ipc = window.__corvelIpc;
const state = {
  received: [],        // every event but pty:output, in arrival order: { event, payload }
  output: {},          // pty:output: dir_id -> { chunks, bytes, tail }
  outputEvents: 0,
  listening: false,
  error: null,
  // A loop of commands while output floods in: how many answered, the slowest answer in ms.
  busy: { running: false, calls: 0, slowestMs: 0, errors: 0 },
};
window.__corvelTestPage = state;

const $ = (id) => document.getElementById(id);

// How the page takes "pty:output": at once (the handler returns nothing), or like a slow terminal
// (a promise that settles later, in order, at most SLOW_CHARS_PER_TICK characters per timer tick;
// every 40th event throws and every 40th + 20 rejects, which must count as taken too), or never (a
// page stuck until it is reloaded). The page keeps the most output it held untaken at once.
const SLOW_CHARS_PER_TICK = 4 * 1024;
state.take = { mode: 'at-once', heldChars: 0, mostHeldChars: 0, held: 0 };
state.takeOutput = (mode) => { state.take.mode = mode; };
const slowQueue = [];
let slowTimer = null;

function takeSlowly() {
  slowTimer = null;
  let budget = SLOW_CHARS_PER_TICK;
  while (slowQueue.length && budget > 0) {
    const { chars, settle } = slowQueue.shift();
    budget -= chars;
    state.take.heldChars -= chars;
    state.take.held -= 1;
    settle();
  }
  if (slowQueue.length) slowTimer = setTimeout(takeSlowly, 1);
}

function takeOutput(chars) {
  const take = state.take;
  if (take.mode === 'at-once') return undefined;
  const n = state.outputEvents;
  if (take.mode === 'slowly' && n % 40 === 0) throw new Error('a handler that breaks');
  take.heldChars += chars;
  take.held += 1;
  take.mostHeldChars = Math.max(take.mostHeldChars, take.heldChars);
  if (take.mode === 'never') return new Promise(() => {});
  return new Promise((resolve, reject) => {
    const settle = n % 40 === 20 ? () => reject(new Error('a handler that rejects')) : resolve;
    slowQueue.push({ chars, settle });
    if (slowTimer === null) slowTimer = setTimeout(takeSlowly, 1);
  });
}

function onEvent(event) {
  if (event.event === 'pty:output') {
    const { dir_id: id, data } = event.payload;
    const o = state.output[id] || (state.output[id] = { chunks: 0, bytes: 0, tail: '' });
    o.chunks += 1;
    o.bytes += data.length;
    o.tail = (o.tail + data).slice(-4096);
    state.outputEvents += 1;
    showCountSoon();
    return takeOutput(data.length);
  } else {
    state.received.push({ event: event.event, payload: event.payload });
    const line = `${event.event} ${JSON.stringify(event.payload)}`.slice(0, 160);
    $('log').textContent = (line + '\n' + $('log').textContent).slice(0, 4000);
  }
  if (event.event === 'machine:id') $('machine').textContent = event.payload;
  if (event.event === 'ws:status') $('status').textContent = event.payload;
  if (event.event === 'qr:code') $('qr').src = event.payload;
  showCountSoon();
}

// The count is redrawn at most four times a second, not once per event.
let countTimer = null;
function showCountSoon() {
  if (countTimer !== null) return;
  countTimer = setTimeout(() => {
    countTimer = null;
    $('count').textContent = String(state.received.length + state.outputEvents);
  }, 250);
}

// Calls commands one after another until stopped, timing each answer.
state.startBusyLoop = (cmd = 'get_projects') => {
  state.busy.running = true;
  (async () => {
    while (state.busy.running) {
      const t0 = performance.now();
      try {
        await ipc.invoke(cmd, {});
      } catch (e) {
        state.busy.errors += 1;
      }
      state.busy.slowestMs = Math.max(state.busy.slowestMs, performance.now() - t0);
      state.busy.calls += 1;
    }
  })();
};
state.stopBusyLoop = () => { state.busy.running = false; };

function initApp() {
  ipc.invoke('init_app', {}).catch((e) => { state.error = String(e); });
}

async function start() {
  await Promise.all(EVENTS.map((name) => ipc.listen(name, onEvent)));
  state.listening = true;
  if (!ipc.automation) setTimeout(initApp, 100);
  $('version').textContent = await ipc.invoke('get_version', {});
}

$('init').addEventListener('click', initApp);
start().catch((e) => { state.error = String(e); });
