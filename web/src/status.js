// The status line, the binding label and the pairing code.
import { byId, hide, show } from './dom.js';
import { refreshAddButton, renderProjects } from './projects.js';
import { state } from './state.js';
import { statusChange } from './status_table.js';

export function setStatus(status, name) {
  const change = statusChange(status, name, state.isConnected);
  if (change.connected !== undefined) state.isConnected = change.connected;
  if (change.dot !== undefined) byId('statusDot').className = `dot ${change.dot}`;
  if (change.text !== undefined) byId('statusText').textContent = change.text;
  if (change.rerender) {
    refreshAddButton();
    renderProjects();
  }
}

export function setBound(bound) {
  state.isBound = Boolean(bound);
  const label = byId('bindStatus');
  label.textContent = state.isBound ? '已绑定' : '未绑定';
  label.style.color = state.isBound ? 'var(--green)' : 'var(--red)';
  refreshAddButton();
  if (state.isBound) hideQR();
  else showQR();
  renderProjects();
}

export function showQR() {
  for (const piece of document.querySelectorAll('.qr-piece')) {
    show(piece, 'block');
  }
  hide(byId('rebindBtn'));
}

export function hideQR() {
  for (const piece of document.querySelectorAll('.qr-piece')) hide(piece);
  if (state.isBound) show(byId('rebindBtn'), 'block');
  else hide(byId('rebindBtn'));
}

export function setQrCode(dataUrl) {
  byId('qrImage').src = typeof dataUrl === 'string' ? dataUrl : '';
  if (!state.isBound) showQR();
}

export function setMachineId(id) {
  byId('machineId').textContent = id === undefined || id === null ? '' : String(id);
}
