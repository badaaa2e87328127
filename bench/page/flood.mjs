// The benchmark's flood program (text in flood_lines.mjs).
//   node flood.mjs write <bytes>   writes it, then waits to be stopped
//   node flood.mjs size <bytes>    the length and the number of numbered lines of what a terminal
//                                  receives of it (the pseudo-terminal turns each "\n" into "\r\n"),
//                                  and its last lines as the terminal's buffer gives them back
import { writeSync } from 'node:fs';
import { END_LINE, LINE, floodChunks, lineText } from './flood_lines.mjs';

// Lines of the tail that `size` prints: more than a terminal's buffer holds (its scrollback of 1000
// lines and a screen), so that whatever a buffer holds at the end is a part of it.
const TAIL_LINES = 5000;

const [mode, bytesText] = process.argv.slice(2);
const total = Number(bytesText);
if (mode === 'write') {
  for (const text of floodChunks(total, '\n')) {
    const data = Buffer.from(text);
    let off = 0;
    while (off < data.length) {
      try {
        off += writeSync(1, data, off);
      } catch (e) {
        if (e.code !== 'EAGAIN') throw e;
      }
    }
  }
  setInterval(() => {}, 1 << 30);
} else if (mode === 'size') {
  let length = 0;
  for (const text of floodChunks(total, '\r\n')) length += text.length;
  const lines = Math.floor(total / LINE);
  const tail = [];
  for (let i = Math.max(0, lines - TAIL_LINES); i < lines; i++) tail.push(lineText(i));
  tail.push(END_LINE);
  console.log(JSON.stringify({ length, lines, tail: tail.join('\n') }));
} else {
  console.error('usage: flood.mjs write|size <bytes>');
  process.exit(2);
}
