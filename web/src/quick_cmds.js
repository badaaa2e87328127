// Markup of the quick-command list and the reading of a row's id.
import { escapeHtml } from './escape.js';

export function quickRowHtml(cmd) {
  const text = escapeHtml(cmd?.command ?? '');
  const id = escapeHtml(cmd?.id ?? '');
  return (
    `<div class="qcmd-row"><span class="qtext" title="${text}">${text}</span>` +
    `<button type="button" class="qsend" data-cmd="${text}">发送</button>` +
    `<button type="button" class="qdel" data-id="${id}">移除</button></div>`
  );
}

// A row's id as the service knows it: a decimal integer above 0, else null (such a row cannot be
// removed from here).
export function quickCmdId(text) {
  const id = parseInt(String(text ?? ''), 10);
  return Number.isFinite(id) && id > 0 ? id : null;
}
