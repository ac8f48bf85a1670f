// The shell's built-in commands that this shell really offers. Every other
// command of the built-in modules is in the catalogues only: the access check
// may let a page ask for it, but it is not available.
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "shell/bridge.h"

namespace halyx_desktop::shell {

class App;

// Runs a built-in command for its caller and gives its JSON answer.
using BuiltinHandler = std::function<Result<Json>(App&, const PageCall&)>;

// The handler of a command key ("window.inner_size"), or null.
const BuiltinHandler* find_builtin(std::string_view key);

}  // namespace halyx_desktop::shell
