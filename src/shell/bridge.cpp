/*
 * Turns a page's JSON message into a PageCall, reads its arguments with failure texts naming key
 * and command, and routes it. read_page_message parses with a callback that notes keys given
 * twice, since the parsed object keeps only one: a repeat at the top level fails the message,
 * while a repeat inside args becomes a per-argument fault that arg_value reports. Dotted command
 * names go through the access check and the built-in table; others go to the application's
 * handler. Copies of a PageReply share one State, so the first answer wins.
 */
#include "shell/bridge.h"

#include <atomic>
#include <mutex>
#include <set>
#include <vector>

#include "context/context.h"
#include "shell/builtins.h"
#include "shell/shell.h"

namespace halyx_desktop::shell {

namespace bridge_text {
std::string unknown_command(const std::string& name) { return "Command " + name + " not found"; }
std::string not_allowed(const std::string& key) { return "Command " + key + " not allowed"; }
std::string not_available(const std::string& key) { return "Command " + key + " is not available"; }
std::string bad_argument(const std::string& key, const std::string& command, const std::string& why) {
    return "Invalid argument " + key + " for command " + command + ": " + why;
}
}  // namespace bridge_text

// Shared by every copy of one PageReply; the mutex guards answered and deliver.
struct PageReply::State {
    std::mutex mutex;
    std::function<void(Result<Json>)> deliver;
    bool answered = false;

    // Runs when the last copy goes, so a call that nobody answered still reaches the page, with
    // kNoAnswer.
    ~State() {
        if (!answered && deliver) deliver(halyx_desktop::fail(bridge_text::kNoAnswer));
    }
};

PageReply::PageReply(std::function<void(Result<Json>)> deliver)
    : state_(std::make_shared<State>()) {
    state_->deliver = std::move(deliver);
}

// A default-constructed reply has no state and drops every answer.
void PageReply::answer(Result<Json> result) const {
    if (!state_) return;
    std::function<void(Result<Json>)> deliver;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->answered) return;
        state_->answered = true;
        // answered is set under the lock, so a racing second answer returns early, and the
        // destructor will not answer again. deliver is moved out and run after the lock is
        // released, so a deliver that answers again or takes a long time never holds the mutex.
        deliver = std::move(state_->deliver);
    }
    if (deliver) deliver(std::move(result));
}

void PageReply::ok(Json value) const { answer(std::move(value)); }
void PageReply::fail(std::string text) const { answer(halyx_desktop::fail(std::move(text))); }

bool PageReply::answered() const {
    // A reply without state can never deliver, so it counts as answered.
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->answered;
}

namespace {

// The name used in the "expected ..., got ..." texts; every numeric value type falls to the
// default "a number".
const char* type_name(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "an array";
        case Json::value_t::object: return "an object";
        case Json::value_t::discarded: return "nothing";
        default: return "a number";
    }
}

}  // namespace

Result<Json> arg_value(const PageCall& call, const char* key) {
    if (!call.args.is_object())
        return halyx_desktop::fail(bridge_text::bad_argument(key, call.command, "the arguments are not an object"));
    // A key that read_page_message found repeated is refused with its reason before its surviving
    // value is looked at. For example, {"a":1,"a":2} fails key a with "given more than once".
    if (auto fault = call.unreadable_args.find(key); fault != call.unreadable_args.end())
        return halyx_desktop::fail(bridge_text::bad_argument(key, call.command, fault->second));
    auto it = call.args.find(key);
    if (it == call.args.end())
        return halyx_desktop::fail(bridge_text::bad_argument(key, call.command, "missing"));
    return *it;
}

Result<std::string> arg_string(const PageCall& call, const char* key) {
    auto v = arg_value(call, key);
    // The error text is re-wrapped because the Result changes from Json to string.
    if (!v) return halyx_desktop::fail(v.error());
    if (!v->is_string())
        return halyx_desktop::fail(bridge_text::bad_argument(key, call.command,
                                                             std::string("expected a string, got ") + type_name(*v)));
    return v->get<std::string>();
}

Result<bool> arg_bool(const PageCall& call, const char* key) {
    auto v = arg_value(call, key);
    if (!v) return halyx_desktop::fail(v.error());
    if (!v->is_boolean())
        return halyx_desktop::fail(bridge_text::bad_argument(key, call.command,
                                                             std::string("expected a boolean, got ") + type_name(*v)));
    return v->get<bool>();
}

namespace {

// Notes keys given twice while the message is parsed. The parsed object keeps
// only one of them, so this is the only place that can tell.
class RepeatedKeys {
public:
    // Kept in step with the parser: each object or array start pushes a frame and each end pops
    // one, so frames_.size() is the nesting depth of the current key. Returning true keeps every
    // value in the parsed result.
    bool on_event(Json::parse_event_t event, const Json& parsed) {
        using E = Json::parse_event_t;
        switch (event) {
            case E::object_start: frames_.push_back({true, {}, {}}); break;
            case E::array_start: frames_.push_back({false, {}, {}}); break;
            case E::object_end:
            case E::array_end:
                if (!frames_.empty()) frames_.pop_back();
                break;
            case E::key: {
                if (frames_.empty()) break;
                auto& frame = frames_.back();
                // The key is stored even when it repeats, so deeper frames can tell which member
                // they sit in.
                frame.key = parsed.get<std::string>();
                if (!frame.keys.insert(frame.key).second) note(frame.key);
                break;
            }
            case E::value: break;
        }
        return true;
    }

    bool message_repeats_a_key() const { return message_repeats_; }
    std::map<std::string, std::string> take_argument_faults() { return std::move(argument_faults_); }

private:
    struct Frame {
        bool object;
        std::set<std::string> keys;
        std::string key;  // the member being read
    };

    void note(const std::string& key) {
        const std::size_t depth = frames_.size();
        // Depth 1 is the message object itself: a repeated top-level key, such as two "command"
        // members, makes the whole message unreadable.
        if (depth == 1) {
            message_repeats_ = true;
            return;
        }
        // Only the arguments object matters: {"args": {key: ...}}.
        if (frames_[0].key != "args" || !frames_[1].object) return;
        // At depth 2 the key is an argument name: {"args":{"x":1,"x":2}} faults x. Deeper, the
        // fault goes to the argument whose value holds the repeat: {"args":{"opt":{"y":1,"y":2}}}
        // faults opt through frames_[1].key. emplace keeps the first fault noted for each
        // argument.
        if (depth == 2)
            argument_faults_.emplace(key, "given more than once");
        else
            argument_faults_.emplace(frames_[1].key, "the key `" + key + "` is given more than once");
    }

    std::vector<Frame> frames_;
    bool message_repeats_ = false;
    std::map<std::string, std::string> argument_faults_;
};

}  // namespace

Result<PageCall> read_page_message(const std::string& json_text) {
    RepeatedKeys repeated;
    auto message = Json::parse(
        json_text, [&](int, Json::parse_event_t event, Json& parsed) { return repeated.on_event(event, parsed); },
        false);
    if (message.is_discarded() || !message.is_object() || repeated.message_repeats_a_key())
        return halyx_desktop::fail(bridge_text::kUnreadableCall);
    auto command = message.find("command");
    if (command == message.end() || !command->is_string()) return halyx_desktop::fail(bridge_text::kUnreadableCall);
    PageCall call;
    call.command = command->get<std::string>();
    // A message without args keeps the empty object that PageCall starts with; an args member that
    // is not an object fails the message.
    auto args = message.find("args");
    if (args != message.end()) {
        if (!args->is_object()) return halyx_desktop::fail(bridge_text::kUnreadableCall);
        call.args = std::move(*args);
        // The moved object keeps one value for each repeated key; unreadable_args tells the
        // argument readers which keys to refuse.
        call.unreadable_args = repeated.take_argument_faults();
    }
    return call;
}

namespace {

// The access check of a built-in command, then the command if this shell
// offers it. Nothing of the command runs for a refused call.
void route_builtin(App& app, const PageCall& call) {
    const std::string& key = call.command;
    // A page whose address cannot be read is taken for no page at all.
    std::optional<std::string> page_url;
    // An empty url function and a failed lookup both leave page_url empty.
    if (call.caller.url) {
        if (auto url = call.caller.url()) page_url = std::move(*url);
    }
    // The access check comes before the table lookup, so a caller that may not use a command is
    // told "not allowed" even when this shell does not offer it.
    if (!app.context().access.allows(key, call.caller.label, page_url)) {
        call.reply.fail(bridge_text::not_allowed(key));
        return;
    }
    const BuiltinHandler* builtin = find_builtin(key);
    if (!builtin) {
        call.reply.fail(bridge_text::not_available(key));
        return;
    }
    // Whatever the built-in returns, value or failure, becomes the call's one answer.
    call.reply.answer((*builtin)(app, call));
}

}  // namespace

void route_page_call(App& app, const CommandHandler& handler, PageCall call) {
    // Built-in commands are named "module.command"; the application's own
    // names never hold a dot and are guarded by their own caller checks.
    if (call.command.find('.') != std::string::npos) {
        route_builtin(app, call);
        return;
    }
    // The reply is copied before the handler runs because the handler may move from the call. The
    // copy still shares the State, so if the handler already answered, this fail is dropped.
    PageReply reply = call.reply;
    if (!handler || !handler(app, call)) reply.fail(bridge_text::unknown_command(call.command));
}

}  // namespace halyx_desktop::shell
