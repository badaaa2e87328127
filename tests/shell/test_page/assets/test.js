// A stand-in page: listens to every event of the agent, reads the projects, initialises the core
// 100 ms after it starts (as the real page does), and keeps what it received for tests to read.
const EVENTS = ['qr:code', 'pty:output', 'pty:exit', 'pty:running', 'ws:status', 'projects:changed',
  'quick:commands', 'machine:id', 'ws:authenticated', 'ws:auth_error', 'update:available'];

const ipc = window.__corvelIpc;
const received = [];
const state = { received, initDone: false, initError: null, listening: false, projects: null, version: null };
// Tests read this under automation; the page never relies on it.
window.__corvelTestPage = state;

const $ = (id) => document.getElementById(id);

function show(event) {
  $('count').textContent = String(received.length);
  if (event.event === 'machine:id') $('machine').textContent = event.payload;
  if (event.event === 'ws:status') $('status').textContent = event.payload;
  if (event.event === 'qr:code') $('qr').src = event.payload;
  if (event.event !== 'pty:output') {
    const line = `${event.event} ${JSON.stringify(event.payload)}`.slice(0, 200);
    $('log').textContent = (line + '\n' + $('log').textContent).slice(0, 4000);
  }
}

async function start() {
  await Promise.all(EVENTS.map((name) => ipc.listen(name, (event) => {
    received.push({ event: event.event, payload: event.payload });
    show(event);
  })));
  state.listening = true;
  state.projects = await ipc.invoke('get_projects', {});
  setTimeout(async () => {
    try {
      await ipc.invoke('init_app', {});
      state.initDone = true;
      state.version = await ipc.invoke('get_version', {});
      $('version').textContent = state.version;
    } catch (e) {
      state.initError = String(e);
    }
  }, 100);
}

start().catch((e) => { state.initError = String(e); });
