// Paths picked in the file dialog.

// The folder of a picked file: the text before its last separator, "/" or "\" whichever comes
// last. A file directly under "/" lives in "/". Empty when the path has no separator.
export function folderOf(path) {
  const text = String(path ?? '');
  const cut = Math.max(text.lastIndexOf('/'), text.lastIndexOf('\\'));
  if (cut < 0) return '';
  if (cut === 0 && text[0] === '/') return '/';
  return text.slice(0, cut);
}

// The dialog answers a path as text or as an object with a text "path"; anything else is a cancel.
export function pickedPath(answer) {
  if (typeof answer === 'string') return answer;
  if (answer && typeof answer === 'object' && typeof answer.path === 'string') return answer.path;
  return null;
}
