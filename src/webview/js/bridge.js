// The page's interface to the native side, imported by the page's bundle.
//
// The web view installs the application's bridge, `window[<name>]` under the name the application
// gives it, into every page of the application's own origin before any page script runs. The page
// names it once with `useBridge(name)` before its first call; this module is the stable face of it:
//   bridge.invoke(cmd, args)      -> Promise: resolves with the JSON answer, rejects with the error
//                                    value (a string for the application's commands)
//   bridge.listen(event, handler) -> Promise<number>: the listener's id; the handler gets
//                                    { event, id, payload } for every event of that name
//   bridge.unlisten(event, id)    -> Promise
//   bridge.automation             -> true only while the application runs under WebDriver

let bridgeName = '';

// Names the global the application's bridge is installed under.
export function useBridge(name) {
  bridgeName = String(name);
}

function installed() {
  return bridgeName ? window[bridgeName] : undefined;
}

function ipc() {
  const bridge = installed();
  if (!bridge) throw new Error('native bridge unavailable');
  return bridge;
}

// Calls a command by name with a JSON object of arguments.
export function invoke(cmd, args = {}) {
  try {
    return ipc().invoke(cmd, args);
  } catch (e) {
    return Promise.reject(String(e && e.message ? e.message : e));
  }
}

// Listens to a named event; resolves with a function that stops listening.
export async function listen(event, handler) {
  const id = await ipc().listen(event, handler);
  return () => unlisten(event, id);
}

export function unlisten(event, id) {
  return ipc().unlisten(event, id);
}

// The dialog plugin's file picker: resolves with the chosen path, or null when cancelled.
export function openFileDialog(options = {}) {
  return invoke('plugin:dialog|open', { options });
}

// True only while the application runs under automation (WebDriver tests).
export function underAutomation() {
  const bridge = installed();
  return Boolean(bridge && bridge.automation === true);
}
