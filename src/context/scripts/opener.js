// The system opener module of window.__HALYX__. No page is granted these
// commands: the application hands links to the system in its own code.
(function () {
  "use strict";
  var halyx = window.__HALYX__;
  if (!halyx || typeof halyx.invoke !== "function" || !Object.isExtensible(halyx) || "opener" in halyx) return;
  var invoke = halyx.invoke;
  Object.defineProperty(halyx, "opener", {
    enumerable: true,
    value: Object.freeze({
      openUrl: function (url) { return invoke("opener.open_url", { url: url }); },
      openPath: function (path) { return invoke("opener.open_path", { path: path }); },
      revealItems: function (paths) { return invoke("opener.reveal_items", { paths: paths }); }
    })
  });
})();
