// The benchmark's flood: numbered lines of 100 bytes, as fast as the terminal takes them.
//   node flood.mjs write <bytes>   writes them, then "END-OF-FLOOD", then waits to be stopped
//   node flood.mjs hash <bytes>    the FNV-1a hash and length of what a terminal receives of them
//                                  (the pseudo-terminal turns each "\n" into "\r\n")
import { writeSync } from 'node:fs';

const LINE = 100;
const PAD = 'abcdefghijklmnopqrstuvwxyz0123456789'.repeat(3).slice(0, LINE - 11);

function* chunks(total, newline) {
  const lines = Math.floor(total / LINE);
  const per = 1000;
  for (let first = 0; first < lines; first += per) {
    let text = '';
    for (let i = first; i < Math.min(lines, first + per); i++) {
      text += `M${String(i).padStart(8, '0')} ${PAD}${newline}`;
    }
    yield text;
  }
  yield `END-OF-FLOOD${newline}`;
}

const [mode, bytesText] = process.argv.slice(2);
const total = Number(bytesText);
if (mode === 'write') {
  for (const text of chunks(total, '\n')) {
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
} else if (mode === 'hash') {
  let h = 0x811c9dc5;
  let length = 0;
  for (const text of chunks(total, '\r\n')) {
    for (let i = 0; i < text.length; i++) {
      h ^= text.charCodeAt(i);
      h = Math.imul(h, 0x01000193) >>> 0;
    }
    length += text.length;
  }
  console.log(JSON.stringify({ hash: h.toString(16).padStart(8, '0'), length, lines: Math.floor(total / LINE) }));
} else {
  console.error('usage: flood.mjs write|hash <bytes>');
  process.exit(2);
}
