// The update bar: offered after the start-up check; download, then hand over to the installer.
import { byId } from './dom.js';
import { invoke } from './native.js';

let updateState = 'idle'; // "idle" | "downloading" | "ready"
let downloadedPath = '';

export function offerUpdate(latestVersion, currentVersion, downloadUrl) {
  byId('updateText').textContent = `发现新版本 v${latestVersion}（当前 v${currentVersion}）`;
  byId('updateBar').classList.add('show');
  window.__updateDownloadUrl = downloadUrl;
}

export async function onUpdateButton() {
  const text = byId('updateText');
  const button = byId('updateDownload');
  if (updateState === 'downloading') return;
  if (updateState === 'ready') {
    updateState = 'downloading';
    invoke('restart_update', { path: downloadedPath }).catch(() => {});
    return;
  }
  const url = window.__updateDownloadUrl;
  if (!url) return;
  updateState = 'downloading';
  button.textContent = '下载中...';
  try {
    downloadedPath = await invoke('download_update', { url });
    updateState = 'ready';
    text.textContent = '下载完成，点击安装更新';
    button.textContent = '安装更新';
  } catch (e) {
    updateState = 'idle';
    text.textContent = '下载失败: ' + String(e);
    button.textContent = '重试';
  }
}

export function bindUpdateBar() {
  byId('updateDownload').addEventListener('click', onUpdateButton);
  byId('updateIgnore').addEventListener('click', () => byId('updateBar').classList.remove('show'));
}

export async function checkForUpdate() {
  try {
    const version = await invoke('get_version');
    const answer = await invoke('check_for_update', { currentVersion: version });
    if (answer && answer.hasUpdate === true) offerUpdate(answer.latestVersion, version, answer.downloadUrl);
  } catch {
    // no update bar when the check cannot be made
  }
}
