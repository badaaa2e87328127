// The page's picture of projects, sessions, quick commands, binding and connection. Created empty
// with each page load; nothing is kept across loads.
export const state = {
  projectItems: [],
  runningItems: [],
  currentDirId: null,
  editingName: null,
  quickCmdItems: [],
  isBound: false,
  isConnected: false,
};
