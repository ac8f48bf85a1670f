"use strict";

// The introduction: three slides, then start at sign-in, a test notification
// and finishing. The application answers only what the page asks through the
// shell's command bridge; outside the application the bridge is missing and
// every action shows a fixed sentence instead.
(() => {
  const bridge = window.__HALYX__ && typeof window.__HALYX__.invoke === "function"
    ? window.__HALYX__ : null;

  const slides = Array.from(document.querySelectorAll(".slide"));
  const stepButtons = Array.from(document.querySelectorAll(".steps button"));
  const stepCount = document.getElementById("step-count");
  const stepHint = document.getElementById("step-hint");
  const errorBox = document.getElementById("error");
  const back = document.getElementById("back");
  const next = document.getElementById("next");
  const greeting = document.getElementById("greeting");
  const autostart = document.getElementById("autostart");
  const testButton = document.getElementById("test-notification");
  const testResult = document.getElementById("test-result");
  const settingsButton = document.getElementById("notification-settings");
  const wordmark = document.querySelector(".wordmark");

  const last = slides.length - 1;
  let step = 0;
  let busy = false;
  // Set when the account's state could not be read: finishing would fail too.
  let sessionLost = false;

  // A command fails with its own sentence; anything else gets the fallback.
  function failureText(error, fallback) {
    return typeof error === "string" && error !== "" ? error : fallback;
  }

  function showError(message) {
    errorBox.textContent = message;
    errorBox.hidden = false;
  }

  function goTo(index, focus = true) {
    if (busy) return;
    step = index;
    slides.forEach((slide, i) => { slide.hidden = i !== step; });
    stepButtons.forEach((button, i) => {
      if (i === step) button.setAttribute("aria-current", "step");
      else button.removeAttribute("aria-current");
      button.classList.toggle("complete", i < step);
    });
    stepCount.textContent = `0${step + 1} / 03`;
    stepHint.hidden = step !== 0;
    back.hidden = step === 0;
    next.textContent = step === last ? "Open my workspace" : "Continue";
    errorBox.hidden = true;
    if (focus) slides[step].querySelector("h1").focus();
  }

  async function finish() {
    if (!bridge) {
      showError("Open the installed Halyx app to finish desktop setup.");
      return;
    }
    busy = true;
    next.disabled = true;
    next.textContent = "Opening workspace…";
    try {
      await bridge.invoke("finish_onboarding", { startAtSignIn: autostart.checked });
      // The command hides this window; the page stays as it is until the
      // window is opened again, which reloads it.
    } catch (error) {
      showError(failureText(error, "Setup could not be saved. Try again."));
      busy = false;
      next.disabled = sessionLost;
      next.textContent = "Open my workspace";
    }
  }

  async function sendTest() {
    if (!bridge) {
      showError("Open the installed Halyx app to test desktop notifications.");
      return;
    }
    testButton.disabled = true;
    try {
      await bridge.invoke("test_desktop_notification", {});
      testResult.textContent =
        "Test sent. If it did not appear, check system notification settings and Focus or Do Not Disturb.";
      testButton.textContent = "Send again";
    } catch (error) {
      showError(failureText(error, "Could not show the test. Check system notification settings."));
    }
    testButton.disabled = false;
  }

  async function openNotificationSettings() {
    if (!bridge) {
      showError("System notification settings are available inside the Halyx desktop app.");
      return;
    }
    try {
      await bridge.invoke("open_notification_settings", {});
    } catch {
      // The opener's own failure means nothing to the user; say where to look.
      showError("Open your system settings, then Notifications.");
    }
  }

  async function initialize() {
    if (!bridge) return;
    try {
      const state = await bridge.invoke("onboarding_state", {});
      const name = typeof state.name === "string" ? state.name : "";
      greeting.textContent = name === "" ? "Welcome to Halyx" : `Welcome to Halyx, ${name.split(" ")[0]}`;
      autostart.checked = state.startAtSignIn === true;
    } catch {
      showError("Your session is no longer available. Reopen Halyx and sign in again.");
      sessionLost = true;
      next.disabled = true;
    }
  }

  stepButtons.forEach((button) => {
    button.addEventListener("click", () => goTo(Number(button.dataset.step)));
  });
  wordmark.addEventListener("click", (event) => {
    event.preventDefault();
    goTo(0);
  });
  back.addEventListener("click", () => goTo(Math.max(0, step - 1)));
  next.addEventListener("click", () => {
    if (busy) return;
    if (step < last) goTo(step + 1);
    else finish();
  });
  testButton.addEventListener("click", sendTest);
  settingsButton.addEventListener("click", openNotificationSettings);

  goTo(0, false);
  initialize();
})();
