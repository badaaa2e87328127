// Every call to the native side goes through here and the bridge module.
import { invoke, listen, openFileDialog, underAutomation, useBridge } from '../../src/webview/js/bridge.js';

// The agent's web view installs the bridge under this name (kIpcGlobal in src/shell/app_manifest.hpp).
useBridge('__corvelIpc');

export { invoke, listen, openFileDialog, underAutomation };

// One line to the native log; never fails.
export function log(msg) {
  try {
    invoke('log_to_file', { msg: String(msg) }).catch(() => {});
  } catch {
    // logging must never stop the page
  }
}
