// Text taken from data goes into generated markup only through here.

const ENTITIES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' };

// Escapes "&", "<", ">" and the double quote; the apostrophe stays, so generated markup quotes its
// attributes with double quotes only.
export function escapeHtml(value) {
  return String(value ?? '').replace(/[&<>"]/g, (c) => ENTITIES[c]);
}
