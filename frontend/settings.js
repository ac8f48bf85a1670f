"use strict";

// Desktop settings. The page learns the application's state only by asking
// (at load, after each action and every few seconds while visible) and changes
// it only through the commands below; the application sends it nothing.
// Outside the application the bridge is missing and the page says so.
(() => {
  const bridge = window.__HALYX__ && typeof window.__HALYX__.invoke === "function"
    ? window.__HALYX__ : null;
  const POLL_INTERVAL_MS = 3000;

  const byId = (id) => document.getElementById(id);
  const form = byId("preferences");
  const fieldset = byId("account-preferences");
  const quietEnabled = byId("quiet-enabled");
  const quietStart = byId("quiet-start");
  const quietEnd = byId("quiet-end");
  const groupUpdates = byId("group-updates");
  const autoUpdates = byId("auto-updates");
  const startup = byId("startup");
  const checkUpdate = byId("check-update");
  const installUpdate = byId("install-update");
  const progress = byId("update-progress");
  const actionButtons = Array.from(document.querySelectorAll("button[data-action]"));

  let snapshot = null;
  let dirty = false;
  let saving = false;
  let initialized = false;
  // Action buttons whose call has not returned: they stay disabled, whatever
  // a poll in between says.
  const pending = new Set();

  function feedback(message, error = false) {
    const line = byId("feedback");
    line.textContent = message;
    line.dataset.error = error ? "true" : "false";
  }

  // The answer to something the user did. The message line stands at the top
  // of the page, so a save or an action further down brings it into view,
  // gliding there unless the system asks for reduced motion. The poll's own
  // messages leave the reader where they are.
  function answer(message, error = false) {
    feedback(message, error);
    const reduced = window.matchMedia("(prefers-reduced-motion: reduce)").matches;
    byId("feedback").scrollIntoView({ block: "nearest", behavior: reduced ? "auto" : "smooth" });
  }

  // A command fails with its own sentence; anything else gets the fallback.
  function failureText(error, fallback) {
    return typeof error === "string" && error !== "" ? error : fallback;
  }

  const twoDigits = (n) => String(n).padStart(2, "0");

  function timeText(minutesAfterMidnight) {
    return `${twoDigits(Math.floor(minutesAfterMidnight / 60))}:${twoDigits(minutesAfterMidnight % 60)}`;
  }

  function minutes(value) {
    const [hours, mins] = value.split(":").map(Number);
    return hours * 60 + mins;
  }

  function muteText(state) {
    const mutedUntil = state.preferences.mutedUntil;
    if (mutedUntil > Date.now() / 1000) {
      const time = new Date(mutedUntil * 1000)
        .toLocaleTimeString([], { hour: "2-digit", minute: "2-digit" });
      return `Muted until ${time}`;
    }
    if (state.alertsPaused === true) return "Quiet hours are active";
    return "Alerts are on";
  }

  function updateButtons() {
    const signedIn = Boolean(snapshot && snapshot.user);
    const updateBusy = Boolean(snapshot && snapshot.updateBusy);
    for (const button of actionButtons) {
      button.disabled = pending.has(button) ||
        (snapshot !== null && button.hasAttribute("data-account") && !signedIn) ||
        ((button === checkUpdate || button === installUpdate) && updateBusy);
    }
  }

  function loadForm(preferences) {
    quietEnabled.checked = preferences.quietEnabled === true;
    quietStart.value = timeText(preferences.quietStart);
    quietEnd.value = timeText(preferences.quietEnd);
    groupUpdates.checked = preferences.groupUpdates === true;
    autoUpdates.checked = preferences.autoUpdates === true;
  }

  async function refresh() {
    if (!bridge) {
      byId("connection").textContent = "Desktop app required";
      byId("unread").textContent =
        "Open Halyx from your system tray or Mac menu bar to use these settings.";
      byId("update-state").textContent = "Update availability is checked inside the installed app.";
      return;
    }
    let state;
    try {
      state = await bridge.invoke("desktop_settings", {});
      if (state === null || typeof state !== "object" || typeof state.preferences !== "object" ||
          state.preferences === null)
        throw new TypeError("malformed state");
    } catch {
      feedback("Could not load desktop settings. Close this window and try again.", true);
      return;
    }

    if (initialized && state.user !== snapshot.user) {
      dirty = false;
      feedback("Account changed. Preferences have been reloaded.");
    }
    snapshot = state;

    byId("connection").textContent = state.connection;
    byId("unread").textContent = state.unread === null || state.unread === undefined
      ? "Unread count is unavailable until connected."
      : `${state.unread} unread notifications`;
    byId("zoom").textContent = `${Math.round(state.preferences.zoom * 100)}%`;
    byId("version").textContent = `Version ${state.version}`;
    byId("mute-state").textContent = muteText(state);

    fieldset.disabled = !state.user || saving;
    if (!dirty && !saving) {
      loadForm(state.preferences);
      startup.checked = state.startup === true;
    }

    byId("update-state").textContent = state.updateMessage;
    checkUpdate.textContent = state.updateBusy ? "Checking / downloading…" : "Check for updates";
    if (state.updateProgress === null || state.updateProgress === undefined) {
      progress.hidden = true;
    } else {
      progress.value = state.updateProgress;
      progress.hidden = false;
    }
    installUpdate.hidden = state.updateReady !== true;
    byId("restart-note").hidden = state.updateReady !== true;
    updateButtons();

    if (!state.user && !initialized) feedback("Sign in to Halyx to change account preferences.");
    initialized = true;
  }

  const ACTION_DONE = {
    test: "Test sent. System notification settings and Focus or Do Not Disturb still apply.",
    reconnect: "Reconnecting notifications…",
  };

  async function runAction(button) {
    if (!bridge) {
      answer("This control is available in the installed Halyx desktop app.", true);
      return;
    }
    const action = button.dataset.action;
    pending.add(button);
    button.disabled = true;
    try {
      await bridge.invoke("desktop_action", { action });
      answer(Object.hasOwn(ACTION_DONE, action) ? ACTION_DONE[action] : "Done.");
    } catch (error) {
      answer(failureText(error, "The action could not be completed. Try again."), true);
    }
    pending.delete(button);
    button.disabled = false;
    updateButtons();
    await refresh();
  }

  async function save(event) {
    event.preventDefault();
    if (!bridge || !snapshot || !snapshot.user || saving) return;
    const start = minutes(quietStart.value);
    const end = minutes(quietEnd.value);
    if (quietEnabled.checked && start === end) {
      answer("Choose different start and end times for quiet hours.", true);
      return;
    }
    saving = true;
    fieldset.disabled = true;
    // zoom and mutedUntil go back as last read; the application keeps its own.
    const preferences = Object.assign({}, snapshot.preferences, {
      quietEnabled: quietEnabled.checked,
      quietStart: start,
      quietEnd: end,
      groupUpdates: groupUpdates.checked,
      autoUpdates: autoUpdates.checked,
    });
    try {
      await bridge.invoke("save_desktop_settings", {
        user: snapshot.user,
        startup: startup.checked,
        preferences,
      });
      dirty = false;
      answer("Desktop preferences saved.");
    } catch (error) {
      answer(failureText(error, "Preferences could not be saved. Try again."), true);
    }
    saving = false;
    await refresh();
  }

  for (const button of actionButtons) button.addEventListener("click", () => runAction(button));
  form.addEventListener("input", () => { dirty = true; });
  form.addEventListener("submit", save);

  refresh();
  setInterval(() => {
    if (!document.hidden) refresh();
  }, POLL_INTERVAL_MS);
})();
