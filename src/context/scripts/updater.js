// The self-updater module of window.__HALYX__. No page is granted these
// commands: the application checks for, downloads and installs updates in its
// own code.
(function () {
  "use strict";
  var halyx = window.__HALYX__;
  if (!halyx || typeof halyx.invoke !== "function" || !Object.isExtensible(halyx) || "updater" in halyx) return;
  var invoke = halyx.invoke;
  Object.defineProperty(halyx, "updater", {
    enumerable: true,
    value: Object.freeze({
      check: function () { return invoke("updater.check"); },
      download: function () { return invoke("updater.download"); },
      install: function () { return invoke("updater.install"); },
      downloadAndInstall: function () { return invoke("updater.download_and_install"); }
    })
  });
})();
