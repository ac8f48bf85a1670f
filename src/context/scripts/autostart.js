// The start-at-sign-in module of window.__HALYX__. No page is granted these
// commands: the application turns start at sign-in on and off in its own code.
(function () {
  "use strict";
  var halyx = window.__HALYX__;
  if (!halyx || typeof halyx.invoke !== "function" || !Object.isExtensible(halyx) || "autostart" in halyx) return;
  var invoke = halyx.invoke;
  Object.defineProperty(halyx, "autostart", {
    enumerable: true,
    value: Object.freeze({
      enable: function () { return invoke("autostart.enable"); },
      disable: function () { return invoke("autostart.disable"); },
      isEnabled: function () { return invoke("autostart.is_enabled"); }
    })
  });
})();
