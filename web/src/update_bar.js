// The update bar: offered after the start-up check; download, then hand over to the installer.
import { byId } from './dom.js';
import { invoke } from './native.js';

// The bar's own state: where the offered update is, and how far the user has taken it.
const bar = {
  step: 'idle', // "idle" | "downloading" | "ready"
  downloadUrl: null,
  downloadedPath: '',
};

// A refused hand-over in one line: the agent refused to start the installer, and why.
export const REFUSED_PREFIX = '安装程序被拒绝: ';

function showText(text) {
  const line = byId('updateText');
  line.textContent = text;
  // The line is cut to the bar's width; the whole text stays at hand under the pointer.
  line.title = text;
}

export function offerUpdate(latestVersion, currentVersion, downloadUrl) {
  showText(`发现新版本 v${latestVersion}（当前 v${currentVersion}）`);
  byId('updateBar').classList.add('show');
  bar.downloadUrl = downloadUrl;
}

async function download() {
  const button = byId('updateDownload');
  bar.step = 'downloading';
  button.textContent = '下载中...';
  try {
    bar.downloadedPath = await invoke('download_update', { url: bar.downloadUrl });
    bar.step = 'ready';
    showText('下载完成，点击安装更新');
    button.textContent = '安装更新';
  } catch (e) {
    bar.step = 'idle';
    showText('下载失败: ' + String(e));
    button.textContent = '重试';
  }
}

// A successful hand-over ends the agent and never answers. A refusal answers with its reason: the
// file that was refused is of no further use, so the next click downloads the update again.
async function install() {
  bar.step = 'downloading';
  try {
    await invoke('restart_update', { path: bar.downloadedPath });
  } catch (e) {
    bar.step = 'idle';
    showText(REFUSED_PREFIX + String(e).replace(/\s+/g, ' ').trim());
    byId('updateDownload').textContent = '重试';
  }
}

export function onUpdateButton() {
  if (bar.step === 'downloading') return undefined;
  if (bar.step === 'ready') return install();
  if (!bar.downloadUrl) return undefined;
  return download();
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
