// Quick commands: the list the service sends, adding, removing, and typing one into a session.
import { byId, hide, show } from './dom.js';
import { invoke } from './native.js';
import { quickCmdId, quickRowHtml } from './quick_cmds.js';
import { state } from './state.js';

export function setQuickCommands(payload) {
  state.quickCmdItems = Array.isArray(payload) ? payload : [];
  renderQuickCmds();
}

export function renderQuickCmds() {
  const list = byId('quickCmdList');
  if (state.quickCmdItems.length === 0) {
    list.innerHTML = '';
    hide(list);
    return;
  }
  list.innerHTML = state.quickCmdItems.map(quickRowHtml).join('');
  show(list, 'flex');
}

export function addQuickCmd() {
  const input = byId('cmdCommand');
  const text = input.value.trim();
  if (!text) return;
  invoke('send_ws_message', { msg: { type: 'add_quick_cmd', name: text, command: text } }).catch(() => {});
  input.value = '';
}

export function delQuickCmd(idText) {
  const id = quickCmdId(idText);
  if (id === null) return;
  invoke('send_ws_message', { msg: { type: 'del_quick_cmd', id } }).catch(() => {});
}

export function sendQuickCmd(text) {
  if (state.runningItems.length === 0) {
    alert('请先启动一个项目');
    return;
  }
  invoke('send_input', { data: text + '\r', dirId: state.currentDirId }).catch(() => {});
}

export function bindQuickCommands() {
  byId('quickCmdList').addEventListener('click', (e) => {
    const button = e.target.closest('button');
    if (!button) return;
    e.stopPropagation();
    if (button.classList.contains('qsend')) {
      const cmd = button.getAttribute('data-cmd');
      if (cmd) sendQuickCmd(cmd);
    } else if (button.classList.contains('qdel')) {
      const id = button.getAttribute('data-id');
      if (id) delQuickCmd(id);
    }
  });
  byId('btnSaveQuick').addEventListener('click', addQuickCmd);
}
