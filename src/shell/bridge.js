// The command bridge of the shell's local pages: window.__HALYX__.invoke(command,
// args = {}) posts {"command", "args"} as JSON text to the "halyx" message
// handler and returns a promise of the parsed JSON answer, rejected with the
// failure text (a plain string). The native side checks every call; nothing
// here is a guard.
(function () {
  "use strict";
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.halyx;
  if (!handler || window.__HALYX__) return;
  // Taken now, at document start, before any page script can replace them.
  var post = handler.postMessage.bind(handler);
  var parse = JSON.parse;
  var stringify = JSON.stringify;
  var unreadableCall = "Could not read the command call";
  var unreadableAnswer = "The command's answer could not be read";

  function failureText(error) {
    if (typeof error === "string") return error;
    if (error && typeof error.message === "string") return error.message;
    return String(error);
  }

  function invoke(command, args = {}) {
    var message;
    try {
      // Arguments that JSON cannot carry (a cycle, a BigInt) make no call.
      message = stringify({ command: command, args: args });
    } catch (error) {
      return Promise.reject(unreadableCall);
    }
    var sent;
    try {
      sent = post(message);
    } catch (error) {
      return Promise.reject(failureText(error));
    }
    return sent.then(
      function (answer) {
        // The shell answers JSON text, so the answer keeps its key order.
        try {
          return parse(answer);
        } catch (error) {
          throw unreadableAnswer;
        }
      },
      function (error) { throw failureText(error); });
  }

  // invoke can be neither replaced nor removed. The object stays open so
  // that the facility scripts that follow can add their modules (each of them
  // locked the same way); the shell freezes it after them.
  var bridge = {};
  Object.defineProperty(bridge, "invoke", { value: invoke, enumerable: true });
  Object.defineProperty(window, "__HALYX__", { value: bridge, enumerable: true });
})();
