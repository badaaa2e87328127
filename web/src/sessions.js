// Running sessions: starting, the tabs, switching, stopping, and what the core reports of them.
import { byId, show } from './dom.js';
import { escapeHtml } from './escape.js';
import { invoke, log } from './native.js';
import { renderProjects } from './projects.js';
import { state } from './state.js';
import { setStatus } from './status.js';
import {
  activateCurrentTerm,
  disposeTermView,
  estimateTermSize,
  getCurrentTerm,
  hideTermView,
  showSession,
  termViews,
} from './terminals.js';

export async function selectProject(name) {
  const { cols, rows } = estimateTermSize();
  const answer = await invoke('start_project', { name, cols, rows });
  if (answer && typeof answer === 'object' && answer.ok === false) {
    alert('启动失败: ' + (answer.error || '未知错误'));
  }
}

export function onSessionRunning(record) {
  if (!record || typeof record !== 'object') return;
  if (state.runningItems.some((r) => r.id === record.id)) {
    log(`pty:running deduped id=${record.id}`);
    return;
  }
  state.runningItems.push(record);
  state.currentDirId = record.id ?? null;
  activateCurrentTerm();
  byId('terminalToolbar').classList.add('show');
  setStatus('running', record.name);
  renderTabs();
  renderProjects();
}

// After a session has gone from the list: the next current session, or the welcome panel.
function afterSessionRemoved(id) {
  if (state.currentDirId === id) {
    const next = state.runningItems[0];
    state.currentDirId = next ? (next.id ?? null) : null;
    if (state.currentDirId !== null) showSession(state.currentDirId);
  }
  if (state.runningItems.length === 0) showWelcome();
  renderTabs();
  renderProjects();
}

function showWelcome() {
  byId('terminalToolbar').classList.remove('show');
  byId('terminal-container').classList.remove('active');
  show(byId('welcome'));
  setStatus('idle');
}

export function onSessionExit(id) {
  const before = state.runningItems.length;
  state.runningItems = state.runningItems.filter((r) => r.id !== id);
  if (state.runningItems.length === before) return;
  disposeTermView(id);
  afterSessionRemoved(id);
}

export function stopTab(id) {
  invoke('stop_project', { dirId: id }).catch(() => {});
  disposeTermView(id);
  state.runningItems = state.runningItems.filter((r) => r.id !== id);
  afterSessionRemoved(id);
}

export function stopCurrent() {
  if (state.currentDirId !== null) {
    stopTab(state.currentDirId);
    return;
  }
  invoke('stop_project', {}).catch(() => {});
  for (const r of state.runningItems) disposeTermView(r.id ?? '');
  state.runningItems = [];
  state.currentDirId = null;
  showWelcome();
  renderTabs();
  renderProjects();
}

export function switchTab(id) {
  const current = state.currentDirId;
  if (getCurrentTerm() && current !== null && termViews.has(current)) hideTermView(termViews.get(current));
  state.currentDirId = id;
  showSession(id);
  renderTabs();
}

export function renderTabs() {
  byId('ptyTabs').innerHTML = state.runningItems
    .map((r) => {
      const active = r.id !== undefined && r.id === state.currentDirId ? ' active' : '';
      return `<span class="pty-tab${active}" data-dir="${escapeHtml(r.id ?? '')}">${escapeHtml(r.name ?? '')}</span>`;
    })
    .join('');
}

export function bindTabs() {
  byId('ptyTabs').addEventListener('click', (e) => {
    const tab = e.target.closest('.pty-tab');
    if (!tab) return;
    e.stopPropagation();
    const dir = tab.getAttribute('data-dir');
    if (dir) switchTab(dir);
  });
  document.querySelector('.btn-stop').addEventListener('click', stopCurrent);
}
