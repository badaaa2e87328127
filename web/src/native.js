// Every call to the native side goes through here and the bridge module.
import { invoke, listen, openFileDialog, underAutomation } from '../../src/webview/js/bridge.js';

export { invoke, listen, openFileDialog, underAutomation };

// One line to the native log; never fails.
export function log(msg) {
  try {
    invoke('log_to_file', { msg: String(msg) }).catch(() => {});
  } catch {
    // logging must never stop the page
  }
}
