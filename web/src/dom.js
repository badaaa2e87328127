// Strict element lookup: the page's own elements always exist, so a miss is a programming error.
export function byId(id) {
  const el = document.getElementById(id);
  if (!el) throw new Error(`Element #${id} not found`);
  return el;
}

// Shows an element in the given display, or in the display its style rules give it.
export function show(el, display = '') {
  el.style.display = display;
}

export function hide(el) {
  el.style.display = 'none';
}
