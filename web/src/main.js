// Start-up: bind the controls, listen to the core's events, read the projects, then initialise
// and read them again.
import { closeModal, deleteProject, openAddModal, openEditModal, pickFile, saveProject } from './dialog.js';
import { byId } from './dom.js';
import { installAutomation } from './automation.js';
import { allowLibraryStyles } from './library_styles.js';
import { invoke, listen, log, underAutomation } from './native.js';
import { parseOutput } from './output_router.js';
import { bindProjectList, loadProjects } from './projects.js';
import { bindQuickCommands, setQuickCommands } from './quick.js';
import { bindTabs, onSessionExit, onSessionRunning, selectProject, stopTab } from './sessions.js';
import { hideQR, setBound, setMachineId, setQrCode, setStatus, showQR } from './status.js';
import { onWindowResize, outputRouter, termViews, getCurrentTerm } from './terminals.js';
import { bindUpdateBar, checkForUpdate } from './update_bar.js';

const OUTPUT_EVENTS_LOGGED = 3;
let outputEvents = 0;

function onOutput(payload) {
  outputEvents += 1;
  if (outputEvents <= OUTPUT_EVENTS_LOGGED) {
    const { id, text } = parseOutput(payload);
    log(`pty:output #${outputEvents} len=${text.length} dir=${id} term=${Boolean(getCurrentTerm())} div=${termViews.has(id)}`);
  }
  // The promise (when there is one) tells the native side when this terminal can take more.
  return outputRouter.deliver(payload);
}

function bindControls() {
  window.addEventListener('resize', onWindowResize);
  byId('btnAddProject').addEventListener('click', openAddModal);
  document.querySelector('.modal .btn-cancel').addEventListener('click', closeModal);
  document.querySelector('.modal .btn-confirm').addEventListener('click', saveProject);
  byId('btnPickFile').addEventListener('click', pickFile);
  document.querySelector('#rebindBtn button').addEventListener('click', showQR);
  document.querySelector('#qrCloseBox button').addEventListener('click', hideQR);
  bindProjectList({ start: selectProject, stop: stopTab, edit: openEditModal, remove: deleteProject });
  bindTabs();
  bindQuickCommands();
  bindUpdateBar();
}

function registerEventHandlers() {
  const on = (name, handler) =>
    listen(name, (event) => handler(event ? event.payload : undefined)).catch((e) =>
      console.error('listen ' + name, e),
    );
  on('qr:code', setQrCode);
  on('pty:output', onOutput);
  on('pty:exit', (id) => onSessionExit(id));
  on('ws:status', (status) => setStatus(status));
  on('projects:changed', () => loadProjects());
  on('pty:running', onSessionRunning);
  on('quick:commands', setQuickCommands);
  on('ws:authenticated', () => {
    setBound(true);
    setTimeout(loadProjects, 200);
  });
  on('machine:id', setMachineId);
  on('ws:auth_error', () => setBound(false));
}

async function initialise() {
  try {
    await invoke('init_app');
  } catch (e) {
    console.error('init_app:', e);
    return;
  } finally {
    // The read at load may come before the configuration is loaded; without a service nothing
    // else would read the list again.
    loadProjects();
  }
  await checkForUpdate();
}

function start() {
  allowLibraryStyles();
  if (underAutomation()) installAutomation();
  bindControls();
  registerEventHandlers();
  loadProjects();
  setStatus('idle');
  invoke('get_version')
    .then((v) => {
      byId('versionLabel').textContent = 'v' + v;
    })
    .catch(() => {});
  setTimeout(initialise, 100);
}

start();
