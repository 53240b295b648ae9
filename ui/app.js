'use strict';

// The shell injects the bridge before this script runs. The command call and
// the event subscription are taken once, here; the updater and the process
// interface are looked up where they are used, so that their absence is just
// one more failure of that step.
const bridge = window.__BRIDGE__;
const invoke = bridge.core.invoke.bind(bridge.core);
const listen = bridge.event.listen.bind(bridge.event);

const POLL_INTERVAL_MS = 4000;
const UPDATE_INTERVAL_MS = 21600000; // six hours

const STATUS_LABELS = {
  offline: { dot: 'offline', label: 'Offline', sub: "We'll sync again once you're back online" },
  connecting: { dot: 'syncing', label: 'Connecting…', sub: '' },
  syncing: { dot: 'syncing', label: 'Syncing…', sub: '' },
  synced: { dot: 'synced', label: 'Synced', sub: '' },
  paused: { dot: 'paused', label: 'Sync Paused', sub: 'Resume any time' },
  error: { dot: 'error', label: 'Sync Error', sub: 'Retrying automatically' },
};

const $ = (id) => document.getElementById(id);

const views = {
  login: $('login-view'),
  setup: $('setup-view'),
  panel: $('panel-view'),
};

const loginForm = $('login-form');
const emailInput = $('email');
const passwordInput = $('password');
const rememberBox = $('remember');
const loginBtn = $('login-btn');
const loginError = $('login-error');
const folderPathDisplay = $('folder-path-display');
const confirmFolderBtn = $('confirm-folder-btn');
const changeFolderBtn = $('change-folder-btn');
const userDisplay = $('user-display');
const statusDot = $('status-dot');
const statusText = $('status-text');
const statusSub = $('status-sub');
const activityList = $('activity-list');
const updateBanner = $('update-banner');
const updateText = $('update-text');
const installUpdateBtn = $('btn-install-update');
const pauseBtn = $('btn-pause');
const resumeBtn = $('btn-resume');
const openFolderBtn = $('btn-open-folder');
const openWebBtn = $('btn-open-web');
const logoutBtn = $('btn-logout');

let pendingUpdate = null;
let settingUpFolder = false;

// The page lives as long as the process, and sign-out does not stop the
// engine's reports from being worth drawing: one subscription and one of each
// timer serve every entry into the panel.
let liveUpdatesStarted = false;
let pollTimer = null;
let lastDrawing = null;

// Bridge failures arrive as plain text; anything else (a script error inside
// a step) is shown by its message, not with a type name in front.
function errorText(err) {
  return err instanceof Error ? err.message : String(err);
}

function setHidden(el, hidden) {
  el.classList.toggle('hidden', hidden);
}

function setBusy(button, text) {
  const spinner = document.createElement('span');
  spinner.className = 'spinner';
  button.disabled = true;
  button.replaceChildren(spinner, document.createTextNode(text));
}

function setIdle(button, text) {
  button.disabled = false;
  button.textContent = text;
}

function showView(name) {
  for (const view of Object.values(views)) view.classList.add('hidden');
  views[name].classList.remove('hidden');
}

function escapeHtml(text) {
  const holder = document.createElement('div');
  holder.textContent = text;
  return holder.innerHTML;
}

function renderStatus(state) {
  const s = state || {};
  // Own keys only: a status such as "constructor" must not find a row.
  const row = Object.prototype.hasOwnProperty.call(STATUS_LABELS, s.status)
    ? STATUS_LABELS[s.status]
    : STATUS_LABELS.offline;

  const sub = s.last_message === row.label ? row.sub : (s.last_message ?? '');
  const activity = s.recent_activity;
  const rows = Array.isArray(activity) && activity.length > 0
    ? activity.map((entry) => '<div class="activity-item">' + escapeHtml(String(entry)) + '</div>').join('')
    : '<div class="empty">No recent activity yet</div>';
  const paused = s.status === 'paused';

  // A drawing of exactly what the panel shows already would change nothing on
  // screen, yet rebuilding it lays out and repaints the window: the 4 s poll of
  // a still panel would redraw it for ever.
  const drawing = JSON.stringify([row.dot, row.label, sub, rows, paused]);
  if (drawing === lastDrawing) return;
  lastDrawing = drawing;

  statusDot.className = 'status-dot ' + row.dot;
  statusText.textContent = row.label;
  statusSub.textContent = sub;
  activityList.innerHTML = rows;
  setHidden(pauseBtn, paused);
  setHidden(resumeBtn, !paused);
}

async function pollStatus() {
  try {
    renderStatus(await invoke('get_sync_status', {}));
  } catch (_) {
    // The last drawing stays; the next poll will try again.
  }
}

async function checkForUpdate() {
  try {
    const update = await window.__BRIDGE__.updater.check();
    if (update) {
      pendingUpdate = update;
      updateText.textContent =
        'Version ' + update.version + " is available (you're on " + update.currentVersion + ').';
      setHidden(updateBanner, false);
    }
  } catch (err) {
    // Not the user's concern: the status line already says when we are offline.
    console.error('checkForUpdate failed:', err);
  }
}

// The poll is for what the user sees: while the window is hidden the page asks
// nothing (events still draw), and when it shows again the engine's state is
// drawn at once and the poll goes on from there.
function startPolling() {
  if (pollTimer === null && !document.hidden) pollTimer = setInterval(pollStatus, POLL_INTERVAL_MS);
}

function followVisibility() {
  if (document.hidden) {
    clearInterval(pollTimer);
    pollTimer = null;
  } else if (pollTimer === null) {
    pollStatus();
    startPolling();
  }
}

function startLiveUpdates() {
  try {
    Promise.resolve(listen('sync-status-changed', (event) => renderStatus(event.payload)))
      .catch(() => {});
  } catch (_) {
    // Without events the poll alone keeps the panel current.
  }
  document.addEventListener('visibilitychange', followVisibility);
  startPolling();
  setInterval(checkForUpdate, UPDATE_INTERVAL_MS);
}

async function startSyncing() {
  showView('panel');

  let credential = null;
  try {
    credential = await invoke('get_storage_credential', {});
  } catch (_) {
    credential = null;
  }
  if (credential) {
    try {
      await invoke('start_sync', { webdavUser: credential.user, webdavPass: credential.pass });
    } catch (err) {
      console.error('start_sync failed:', err);
    }
  }

  // Whatever the start gave, the panel must show the engine's state and the
  // update check must run: an update may be what fixes a failing start.
  if (!liveUpdatesStarted) {
    liveUpdatesStarted = true;
    startLiveUpdates();
  }
  pollStatus();
  checkForUpdate();
}

function showFolder(path) {
  folderPathDisplay.textContent = path;
  // An empty path has nothing to create; the picker is the way forward. A
  // pick while a set-up runs must not release the busy button.
  if (!settingUpFolder) confirmFolderBtn.disabled = path === '';
}

// `remember` false leaves no user for the next start to resume (an empty name
// forgets whoever was remembered before); this session goes on all the same.
async function enterApp(username, remember) {
  userDisplay.textContent = username;
  await invoke('remember_user', { username: remember ? username : '' });
  const settings = await invoke('get_settings', {});
  if (settings.folder_confirmed !== true) {
    showFolder(settings.sync_folder ?? '');
    showView('setup');
    return;
  }
  await startSyncing();
}

function showLoginError(text) {
  loginError.textContent = text;
  setHidden(loginError, false);
}

async function signIn(event) {
  event.preventDefault();
  const username = emailInput.value.trim();
  const password = passwordInput.value;

  setHidden(loginError, true);
  setBusy(loginBtn, 'Signing in…');
  try {
    const result = await invoke('login', { username, password });
    if (result && result.ok === true) {
      await enterApp(result.username, rememberBox.checked);
    } else {
      const error = result && result.error;
      showLoginError(typeof error === 'string' && error !== ''
        ? error
        : 'Something went wrong. Please try again.');
    }
  } catch (_) {
    showLoginError('Could not sign in. Please check your connection and try again.');
  } finally {
    setIdle(loginBtn, 'Sign In');
  }
}

async function pickFolder() {
  try {
    const path = await invoke('pick_sync_folder', {});
    if (typeof path === 'string' && path !== '') showFolder(path);
  } catch (_) {
    // The displayed folder stays.
  }
}

async function confirmFolder() {
  const path = folderPathDisplay.textContent;
  settingUpFolder = true;
  setBusy(confirmFolderBtn, 'Setting up…');
  try {
    await invoke('choose_sync_folder', { path });
    await invoke('get_settings', {});
  } catch (err) {
    alert('Could not set up that folder: ' + errorText(err));
    settingUpFolder = false;
    setIdle(confirmFolderBtn, 'Start Syncing');
    return;
  }
  await startSyncing();
}

async function installUpdate() {
  if (!pendingUpdate) return;
  setBusy(installUpdateBtn, 'Updating…');
  try {
    await pendingUpdate.downloadAndInstall();
    // On Windows the installer ends the process before this line is reached.
    await window.__BRIDGE__.process.relaunch();
  } catch (err) {
    setIdle(installUpdateBtn, 'Update & Restart');
    alert('Update failed: ' + errorText(err));
  }
}

async function pauseOrResume(command) {
  try {
    await invoke(command, {});
  } catch (_) {
    return;
  }
  // Which button shows follows the engine's report, not the click.
  await pollStatus();
}

async function logout() {
  try {
    await invoke('logout', {});
  } catch (_) {
    return;
  }
  passwordInput.value = '';
  showView('login');
}

async function boot() {
  // The sign-in waits while a remembered session is resumed, so that a typed
  // sign-in and the resumed one cannot both enter and start syncing twice.
  setBusy(loginBtn, 'Signing in…');
  try {
    const username = await invoke('check_existing_session', {});
    // A resumed user asked to be remembered when signing in.
    if (typeof username === 'string' && username !== '') await enterApp(username, true);
  } catch (_) {
    // No session to resume: the sign-in view is the way in.
  } finally {
    setIdle(loginBtn, 'Sign In');
  }
}

loginForm.addEventListener('submit', signIn);
installUpdateBtn.addEventListener('click', installUpdate);
pauseBtn.addEventListener('click', () => pauseOrResume('pause_sync'));
resumeBtn.addEventListener('click', () => pauseOrResume('resume_sync'));
openFolderBtn.addEventListener('click', () => invoke('open_sync_folder', {}).catch(() => {}));
openWebBtn.addEventListener('click', () => invoke('open_web_app', {}).catch(() => {}));
logoutBtn.addEventListener('click', logout);
changeFolderBtn.addEventListener('click', pickFolder);
confirmFolderBtn.addEventListener('click', confirmFolder);

boot();
