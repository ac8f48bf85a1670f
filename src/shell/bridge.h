// The command bridge of the local pages, as the logic sees it. A page calls
// `__HALYX__.invoke(name, args)` (src/shell/bridge.js); the backend turns the
// message into a PageCall and hands it to route_page_call, which sends the
// shell's built-in commands ("module.command") through the access table and
// every other name to the application's command handler.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace halyx_desktop::shell {

class App;

// The bridge's JSON: objects keep their keys in the order they were written,
// so an answer reaches the page with its keys in the order the command gives.
using Json = nlohmann::ordered_json;

// The bridge's own failure texts.
namespace bridge_text {
std::string unknown_command(const std::string& name);
// A built-in command the access table does not allow this caller.
std::string not_allowed(const std::string& key);
// A built-in command the table allows but this shell does not offer.
std::string not_available(const std::string& key);
std::string bad_argument(const std::string& key, const std::string& command, const std::string& why);
inline constexpr const char* kUnreadableCall = "Could not read the command call";
inline constexpr const char* kWindowClosed = "The window closed before the command finished";
inline constexpr const char* kNoAnswer = "The command ended without an answer";
}  // namespace bridge_text

// The web view a call came from.
struct PageCaller {
    std::string label;
    // The web view's current address; callable from any thread. Fails when the
    // view has gone or has shown nothing yet.
    std::function<Result<std::string>()> url;
};

// Takes exactly one answer for a call. Copies share the call: the first answer
// wins and later ones are dropped, from any thread. When the last copy goes
// without an answer, the call is answered with kNoAnswer so that no page ever
// waits for ever.
class PageReply {
public:
    // deliver receives the answer once: a JSON value or a failure text.
    explicit PageReply(std::function<void(Result<Json>)> deliver);
    PageReply() = default;

    void ok(Json value) const;
    void fail(std::string text) const;
    void answer(Result<Json> result) const;
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

struct PageCall {
    std::string command;
    Json args = Json::object();
    // Arguments the message gave in a form the object above cannot hold (a key
    // given twice, or a value that holds a key twice), by key, with the reason.
    // The argument readers refuse them; other keys stay unaffected.
    std::map<std::string, std::string> unreadable_args;
    PageCaller caller;
    PageReply reply;
};

// The application's handler of its own commands. Returns false, leaving the
// call untouched and unanswered, when the name is none of its commands.
using CommandHandler = std::function<bool(App&, PageCall&)>;

// Reads one argument of a call by key, with the bridge's text naming the
// argument and the command when it is missing or of another JSON type.
Result<std::string> arg_string(const PageCall& call, const char* key);
Result<bool> arg_bool(const PageCall& call, const char* key);
// The raw value of an argument (for records with their own reader).
Result<Json> arg_value(const PageCall& call, const char* key);

// Reads a page's message (the JSON text {"command": name, "args": object})
// into a call; the caller and reply are filled in by the backend.
Result<PageCall> read_page_message(const std::string& json_text);

// Sends one call where it belongs and makes sure it is answered exactly once:
// built-in commands through the access table, the rest to the handler, whose
// refusal of a name becomes the bridge's unknown-command answer.
void route_page_call(App& app, const CommandHandler& handler, PageCall call);

}  // namespace halyx_desktop::shell
