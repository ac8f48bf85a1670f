// The command bridge of the local pages. Injected at document start into the
// top frame of the "settings" and "onboarding" web views only.
//
//   __HALYX__.invoke(command, args = {}) -> Promise
//
// resolves with the command's answer (the shell sends it as JSON text, parsed
// here) and rejects with its failure text, always a plain string.
(function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.halyx;
  if (!channel || window.__HALYX__) return;
  // Taken now, before any script of the page runs.
  var post = channel.postMessage.bind(channel);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var unreadable = "Could not read the command call";

  function failureText(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }

  function invoke(command, args = {}) {
    var message;
    try {
      message = stringify({ command: command, args: args });
    } catch (error) {
      return Promise.reject(unreadable);
    }
    if (typeof message !== "string") return Promise.reject(unreadable);
    return new Promise(function (resolve, reject) {
      post(message).then(
        function (answer) {
          try {
            resolve(parse(answer));
          } catch (error) {
            reject("The command's answer could not be read");
          }
        },
        function (error) {
          reject(failureText(error));
        }
      );
    });
  }

  Object.defineProperty(window, "__HALYX__", {
    value: Object.freeze({ invoke: invoke }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
