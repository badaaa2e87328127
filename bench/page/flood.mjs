// The benchmark's flood program (text in flood_lines.mjs).
//   node flood.mjs write <bytes>   writes it, then waits to be stopped
//   node flood.mjs size <bytes>    the length and the number of numbered lines of what a terminal
//                                  receives of it (the pseudo-terminal turns each "\n" into "\r\n")
import { writeSync } from 'node:fs';
import { LINE, floodChunks } from './flood_lines.mjs';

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
  console.log(JSON.stringify({ length, lines: Math.floor(total / LINE) }));
} else {
  console.error('usage: flood.mjs write|size <bytes>');
  process.exit(2);
}
