// The terminal library writes its theme and cell sizes into <style> elements it makes itself. The
// page is served with a style nonce, under which a browser ignores any <style> without it; so style
// elements made by the page's own script carry the nonce of the page's style block.
export function allowLibraryStyles(doc = document) {
  const pageStyle = doc.querySelector('style[nonce]');
  // The browser hides the attribute's value from markup readers; the property keeps it.
  const nonce = pageStyle ? pageStyle.nonce || pageStyle.getAttribute('nonce') : '';
  if (!nonce) return;
  const create = doc.createElement.bind(doc);
  doc.createElement = (tag, options) => {
    const el = create(tag, options);
    if (String(tag).toLowerCase() === 'style') el.nonce = nonce;
    return el;
  };
}
