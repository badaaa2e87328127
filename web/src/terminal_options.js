// How every session's emulator looks: the page's font and the terminal palette. Kept apart, so
// that a page measuring the terminal library alone can make its emulator exactly like the app's.
export const TERMINAL_OPTIONS = {
  fontSize: 16,
  fontFamily: "Consolas,'Courier New',monospace",
  cursorBlink: true,
  theme: {
    background: '#0c0c0c',
    foreground: '#cccccc',
    cursor: '#cccccc',
    black: '#0c0c0c',
    red: '#c50f1f',
    green: '#13a10e',
    yellow: '#c19c00',
    blue: '#0037da',
    magenta: '#881798',
    cyan: '#3a96dd',
    white: '#cccccc',
    brightBlack: '#767676',
    brightRed: '#e74856',
    brightGreen: '#16c60c',
    brightYellow: '#f9f1a5',
    brightBlue: '#3b78ff',
    brightMagenta: '#b4009e',
    brightCyan: '#61d6d6',
    brightWhite: '#f2f2f2',
  },
};
