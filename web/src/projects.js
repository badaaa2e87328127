// The project list: reading it and drawing it from the page's state. What its cards' buttons do
// (start, stop, edit, delete) is handed in by the start-up, so that the modules that act on
// projects and sessions may draw the list without the list knowing them.
import { byId } from './dom.js';
import { invoke } from './native.js';
import { projectListHtml } from './project_cards.js';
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

// actions: { start(name), stop(id), edit(name), remove(name) }.
function onListClick(e, actions) {
  const button = e.target.closest('button');
  if (!button || !byId('projectList').contains(button)) return;
  e.stopPropagation();
  if (button.classList.contains('stop-btn')) {
    const dir = button.getAttribute('data-dir');
    if (dir) actions.stop(dir);
    return;
  }
  const name = button.getAttribute('data-name');
  if (!name) return;
  if (button.classList.contains('start-btn')) actions.start(name);
  else if (button.classList.contains('del')) actions.remove(name);
  else actions.edit(name);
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

export function bindProjectList(actions) {
  const list = byId('projectList');
  list.addEventListener('click', (e) => onListClick(e, actions));
  list.addEventListener('change', onListChange);
}
