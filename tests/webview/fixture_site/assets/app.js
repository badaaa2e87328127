// The fixture page script: the test reads window.__fixture.
window.__fixture = { loaded: true, received: [] };
if (window.__corvelIpc) {
  window.__fixture.bridge = true;
}
