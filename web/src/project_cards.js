// Markup of the project list: the empty block or one card per project.
import { escapeHtml } from './escape.js';

export const EMPTY_LIST_HTML =
  '<div class="empty"><div class="empty-icon">📁</div><div>暂无项目</div>' +
  '<div class="empty-hint">点击上方添加配置项目目录</div></div>';

// running: whether the project has a session; online: bound and connected; isBound for the hint.
export function projectCardHtml(p, { running, isBound, isConnected }) {
  const name = escapeHtml(p.name ?? '');
  const id = escapeHtml(p.id ?? '');
  let html = `<div class="project-card${running ? ' active' : ''}">`;
  html += `<div class="project-name">${p.name ? name : '?'}</div>`;
  html += `<div class="project-path">📂 ${escapeHtml(p.path ?? '')}</div>`;
  html += `<div class="project-cmd">$ ${escapeHtml(p.command ?? '')}</div>`;
  const online = isBound && isConnected;
  if (online) {
    const checked = p.streaming_mode === 1 ? ' checked' : '';
    html += `<label class="project-stream"><input type="checkbox" class="stream-cb" data-name="${name}"${checked}> 推流优化</label>`;
  }
  html += '<div class="project-actions">';
  if (!isBound) {
    html += '<span class="hint">请先绑定</span>';
  } else if (!isConnected) {
    html += '<span class="hint">服务器未连接</span>';
  } else {
    html += running
      ? `<button type="button" class="stop-btn" data-dir="${id}">■</button>`
      : `<button type="button" class="start-btn" data-name="${name}">▶</button>`;
    html += `<button type="button" data-name="${name}">✏️</button>`;
    html += `<button type="button" class="del" data-name="${name}">✕</button>`;
  }
  html += '</div></div>';
  return html;
}

export function projectListHtml(projects, runningIds, flags) {
  if (projects.length === 0) return EMPTY_LIST_HTML;
  return projects
    .map((p) => projectCardHtml(p, { ...flags, running: p.id !== undefined && runningIds.has(p.id) }))
    .join('');
}
