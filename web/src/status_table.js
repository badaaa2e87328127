// What a status word does to the connection flag, the status dot and the status line.

// Returns { connected, dot, text, rerender } where connected/dot/text are undefined when the field
// stays as it is, and rerender says whether the add button and the project list follow.
export function statusChange(status, name, isConnected) {
  switch (status) {
    case 'connected':
      return { connected: true, dot: 'on', text: '已连接服务器', rerender: true };
    case 'disconnected':
      return { connected: false, dot: 'off', text: '服务器已断开', rerender: true };
    case 'running':
      return { connected: undefined, dot: 'on', text: '运行中: ' + (name ?? ''), rerender: false };
    case 'idle':
      return isConnected
        ? { connected: undefined, dot: 'on', text: '已连接服务器', rerender: false }
        : { connected: undefined, dot: 'off', text: '连接中...', rerender: false };
    default:
      // "就绪" and any other word leave everything as it was.
      return { connected: undefined, dot: undefined, text: undefined, rerender: false };
  }
}
