// The project dialog: add, edit, pick the program, save; and deleting a project.
import { byId, hide, show } from './dom.js';
import { invoke, openFileDialog } from './native.js';
import { folderOf, pickedPath } from './paths.js';
import { loadProjects } from './projects.js';
import { state } from './state.js';

export const MAX_PROJECTS = 10;

export const PICK_OPTIONS = {
  filters: [{ name: '可执行文件', extensions: ['exe', 'bat', 'cmd', 'com', 'sh', 'js', 'py'] }],
};

function openDialog() {
  byId('modal').classList.add('show');
}

export function closeModal() {
  byId('modal').classList.remove('show');
}

export function openAddModal() {
  if (!state.isConnected) {
    alert('服务器未连接，无法添加项目');
    return;
  }
  if (state.projectItems.length >= MAX_PROJECTS) {
    alert('最多添加10个');
    return;
  }
  state.editingName = null;
  byId('modalTitle').textContent = '添加项目';
  for (const id of ['inputName', 'inputCommand', 'inputPath', 'inputArgs']) byId(id).value = '';
  byId('inputStreamingOptimized').checked = false;
  hide(byId('pathRow'));
  openDialog();
}

export function openEditModal(name) {
  const p = state.projectItems.find((item) => item.name === name);
  if (!p) return;
  state.editingName = name;
  byId('modalTitle').textContent = '编辑项目';
  byId('inputName').value = p.name ?? '';
  byId('inputCommand').value = p.command ?? '';
  byId('inputPath').value = p.path ?? '';
  byId('inputArgs').value = p.args ?? '';
  if (p.path) show(byId('pathRow'), 'block');
  else hide(byId('pathRow'));
  byId('inputStreamingOptimized').checked = p.streaming_mode === 1;
  openDialog();
}

export async function pickFile() {
  let answer;
  try {
    answer = await openFileDialog(PICK_OPTIONS);
  } catch (e) {
    console.error('pickFile:', e);
    return;
  }
  const path = pickedPath(answer);
  if (path === null) return;
  byId('inputCommand').value = path;
  const folder = folderOf(path);
  if (folder) {
    byId('inputPath').value = folder;
    show(byId('pathRow'), 'block');
  }
}

export async function saveProject() {
  if (!state.isConnected) {
    alert('服务器未连接');
    return;
  }
  const name = byId('inputName').value.trim();
  const path = byId('inputPath').value.trim();
  const command = byId('inputCommand').value.trim();
  const args = byId('inputArgs').value.trim();
  if (!name || !path || !command) {
    alert('请填写完整');
    return;
  }
  const record = { name, path, command };
  if (args) record.args = args;
  record.streaming_mode = byId('inputStreamingOptimized').checked ? 1 : 0;
  try {
    if (state.editingName !== null) {
      await invoke('update_project', { name: state.editingName, data: record });
    } else {
      await invoke('add_project', { project: record });
    }
  } catch (e) {
    alert(String(e));
    return;
  }
  closeModal();
  loadProjects();
}

export async function deleteProject(name) {
  if (!state.isConnected) {
    alert('服务器未连接');
    return;
  }
  if (!confirm(`确认删除 "${name}"？`)) return;
  await invoke('delete_project', { name });
  await loadProjects();
}
