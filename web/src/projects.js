// The project list: reading it, drawing it, and the controls on its cards.
import { deleteProject, openEditModal } from './dialog.js';
import { byId } from './dom.js';
import { invoke } from './native.js';
import { projectListHtml } from './project_cards.js';
import { selectProject, stopTab } from './sessions.js';
import { state } from './state.js';

export async function loadProjects() {
  try {
    const list = await invoke('get_projects');
    if (Array.isArray(list)) state.projectItems = list;
  } catch (e) {
    console.error('[UI] loadProjects error', e);
  }
  renderProjects();
  refreshAddButton();
}

export function renderProjects() {
  const runningIds = new Set(state.runningItems.map((r) => r.id).filter((id) => id !== undefined));
  byId('projectList').innerHTML = projectListHtml(state.projectItems, runningIds, {
    isBound: state.isBound,
    isConnected: state.isConnected,
  });
}

export function refreshAddButton() {
  byId('btnAddProject').disabled = !(state.isBound && state.isConnected);
}

function onListClick(e) {
  const button = e.target.closest('button');
  if (!button || !byId('projectList').contains(button)) return;
  e.stopPropagation();
  if (button.classList.contains('stop-btn')) {
    const dir = button.getAttribute('data-dir');
    if (dir) stopTab(dir);
    return;
  }
  const name = button.getAttribute('data-name');
  if (!name) return;
  if (button.classList.contains('start-btn')) selectProject(name);
  else if (button.classList.contains('del')) deleteProject(name);
  else openEditModal(name);
}

function onListChange(e) {
  const box = e.target;
  if (!box.classList || !box.classList.contains('stream-cb')) return;
  const name = box.getAttribute('data-name');
  const project = state.projectItems.find((p) => p.name === name);
  if (!project) return;
  const data = { ...project, streaming_mode: box.checked ? 1 : 0 };
  invoke('update_project', { name, data }).catch(() => {});
}

export function bindProjectList() {
  const list = byId('projectList');
  list.addEventListener('click', onListClick);
  list.addEventListener('change', onListChange);
}
