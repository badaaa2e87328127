// The benchmark's flood text: numbered lines of 100 bytes, in pieces of 1000 lines, then a last
// line "END-OF-FLOOD". The same text feeds the program in the window and the terminal measured alone.

export const LINE = 100;
export const PAD = 'abcdefghijklmnopqrstuvwxyz0123456789'.repeat(3).slice(0, LINE - 11);
export const END_LINE = 'END-OF-FLOOD';

export function lineText(i) {
  return `M${String(i).padStart(8, '0')} ${PAD}`;
}

// newline: "\n" as the program writes it, "\r\n" as a terminal receives it from a pseudo-terminal.
export function* floodChunks(total, newline) {
  const lines = Math.floor(total / LINE);
  const per = 1000;
  for (let first = 0; first < lines; first += per) {
    let text = '';
    for (let i = first; i < Math.min(lines, first + per); i++) text += lineText(i) + newline;
    yield text;
  }
  yield END_LINE + newline;
}
