// The terminal library alone, in the engine of the window: the page's own emulator (same build,
// same options, same feed discipline) fed the benchmark's flood from memory. What it reaches is the
// most the app could reach; the benchmark prints the app's rate as a fraction of it.
import { Terminal } from '@xterm/xterm';
import { WebglAddon } from '@xterm/addon-webgl';
import { TerminalFeed } from '../../web/src/output_feed.js';
import { TERMINAL_OPTIONS } from '../../web/src/terminal_options.js';
import { floodChunks } from './flood_lines.mjs';

// Runs one flood into a fresh emulator of cols x rows; the result lands in window.floodResult.
async function runFlood({ bytes, cols, rows, renderer }) {
  const box = document.getElementById('box');
  box.replaceChildren();
  const term = new Terminal(TERMINAL_OPTIONS);
  term.open(box);
  let used = 'dom';
  if (renderer === 'webgl') {
    const webgl = new WebglAddon();
    term.loadAddon(webgl);
    used = 'webgl';
  }
  term.resize(cols, rows);
  term.focus();

  let total = 0;
  for (const text of floodChunks(bytes, '\r\n')) total += text.length;
  let parsed = 0;
  let lastParsed = 0;
  let done;
  const finished = new Promise((resolve) => (done = resolve));
  const write = term.write.bind(term);
  term.write = (data, callback) =>
    write(data, () => {
      parsed += data.length;
      lastParsed = performance.now();
      if (callback) callback();
      if (parsed >= total) done();
    });

  const feed = new TerminalFeed(term);
  const firstWrite = performance.now();
  for (const text of floodChunks(bytes, '\r\n')) {
    feed.write(text);
    const room = feed.whenRoom();
    if (room) await room;
  }
  await finished;
  const seconds = (lastParsed - firstWrite) / 1000;
  const result = { renderer: used, cols: term.cols, rows: term.rows, parsed, seconds, MB_per_s: parsed / 1e6 / seconds };
  term.dispose();
  return result;
}

window.startFlood = (options) => {
  window.floodResult = null;
  runFlood(options).then(
    (result) => (window.floodResult = result),
    (e) => (window.floodResult = { error: String(e) }),
  );
};
