// A scripted native side for page tests in a plain browser: records every command the page calls,
// answers from a table the test sets, and emits events on request. Loaded before the page script.
(function () {
  const calls = [];
  const listeners = {};
  const pending = {};
  const errors = [];
  window.addEventListener('error', (e) => errors.push(String(e.message)));
  window.addEventListener('unhandledrejection', (e) => errors.push('unhandled: ' + String(e.reason)));
  window.__fake = {
    calls,
    errors,
    // command -> a value to resolve with, { reject: value }, or { defer: true } (settled by the test)
    answers: {
      get_version: '0.1.2',
      get_projects: [],
      init_app: null,
      check_for_update: { hasUpdate: false, latestVersion: '0.1.2', downloadUrl: null, currentVersion: '0.1.2' },
      start_project: { ok: true },
      add_project: true,
      update_project: true,
      delete_project: true,
      'plugin:dialog|open': null,
    },
    emit(event, payload) {
      for (const h of listeners[event] || []) h({ event, id: 1, payload });
    },
    settle(cmd, ok, value) {
      const p = pending[cmd];
      delete pending[cmd];
      if (p) (ok ? p.resolve : p.reject)(value);
      return Boolean(p);
    },
    isPending: (cmd) => Boolean(pending[cmd]),
    listening: () => Object.keys(listeners).sort(),
    named: (cmd) => calls.filter((c) => c[0] === cmd).map((c) => c[1]),
    logs: () => calls.filter((c) => c[0] === 'log_to_file').map((c) => c[1].msg),
  };
  // Answers the test wants in place from the very first call come in the address's fragment.
  if (location.hash.length > 1) {
    Object.assign(window.__fake.answers, JSON.parse(decodeURIComponent(location.hash.slice(1))));
  }
  window.__corvelIpc = {
    automation: true,
    invoke(cmd, args) {
      calls.push([cmd, JSON.parse(JSON.stringify(args ?? {}))]);
      const answer = window.__fake.answers[cmd];
      if (answer && answer.defer) return new Promise((resolve, reject) => (pending[cmd] = { resolve, reject }));
      if (answer && answer.reject !== undefined) return Promise.reject(answer.reject);
      return Promise.resolve(answer === undefined ? null : JSON.parse(JSON.stringify(answer)));
    },
    listen(event, handler) {
      (listeners[event] = listeners[event] || []).push(handler);
      return Promise.resolve((listeners[event] || []).length);
    },
    unlisten() {
      return Promise.resolve();
    },
  };
})();
