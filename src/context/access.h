// Which of the shell's built-in commands a page may call.
//
// The shell's built-in modules and their commands are one table
// (builtin_modules). From it come the permission catalogues, one per module
// plus the "core" catalogue that gathers the nine shell modules' default sets;
// the grants of the configuration are expanded over the catalogues into the
// allowed table that every built-in call is checked against.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace halyx_desktop::context {

// One grant of access to built-in commands, as the configuration makes it.
struct AccessGrant {
    std::string identifier;
    std::string description;
    std::optional<std::vector<std::string>> remote_origins;  // URL patterns
    bool local = false;                                      // pages under the local-page scheme
    std::vector<std::string> windows;                        // window-label patterns
    std::vector<std::string> webviews;                       // web-view-label patterns
    std::vector<std::string> permissions;                    // permission references
    std::optional<std::vector<std::string>> platforms;       // none: every platform
};

// ---- the built-in modules ----------------------------------------------------

struct BuiltinCommand {
    const char* name;
    bool in_default_set;
};

struct BuiltinModule {
    const char* catalogue;  // "core:window"; the facilities have bare keys ("opener")
    const char* module;     // "window": the first half of a command key
    std::span<const BuiltinCommand> commands;
};

// The nine shell modules (app, event, image, menu, path, resources, tray,
// webview, window), then the three facilities (autostart, opener, updater).
std::span<const BuiltinModule> builtin_modules();

// The catalogue that only gathers the shell modules' default sets, and the one
// set the pages are granted.
inline constexpr const char* kCoreCatalogue = "core";
inline constexpr const char* kDefaultSet = "default";
// The opener's permission that names no command, only the addresses it may open.
inline constexpr const char* kOpenerDefaultUrls = "allow-default-urls";

// A command key: "<module>.<command>", e.g. "window.inner_size".
std::string command_key(std::string_view module, std::string_view command);
// The module of a catalogue: the part after its last colon ("core:window" -> "window").
std::string_view module_of(std::string_view catalogue);

// ---- catalogues ----------------------------------------------------------------

struct CommandPermission {
    std::string identifier;
    std::optional<std::string> description;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::vector<nlohmann::json>> allowed_scope;
    std::optional<std::vector<nlohmann::json>> denied_scope;
    std::optional<std::vector<std::string>> platforms;
};

struct PermissionGroup {
    std::string identifier;
    std::string description;
    std::vector<std::string> members;  // permission references, in order
};

struct CommandCatalog {
    std::optional<PermissionGroup> default_set;
    std::map<std::string, CommandPermission> permissions;
};

using CatalogueMap = std::map<std::string, CommandCatalog>;

// A permission identifier or reference: ASCII letters, digits, hyphens and
// colons; no hyphen next to a colon; ending in neither.
bool is_permission_identifier(std::string_view text);

// "allow-<command>" and "deny-<command>", with "_" turned into "-".
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

// The thirteen catalogues of the built-in modules.
Result<CatalogueMap> build_catalogues();

// A permission reference split at its last colon; without a colon the
// catalogue is the one the reference stands in.
struct PermissionRef {
    std::string catalogue;
    std::string name;
};
PermissionRef split_reference(std::string_view reference, std::string_view in_catalogue);

// Expands a reference: a set to its members in their order, each in the
// set's own catalogue; visit gets every permission reached, with the key of
// its catalogue.
using PermissionVisitor = std::function<void(const std::string& catalogue, const CommandPermission&)>;
Status expand_reference(const CatalogueMap& catalogues, std::string_view reference, std::string_view in_catalogue,
                        const PermissionVisitor& visit);

// ---- the resolved table --------------------------------------------------------

// A pattern over labels (or addresses): "*" any run, "?" one character,
// "[abc]", "[a-z]" and "[!abc]" one of (or none of) a set.
class Glob {
public:
    static Result<Glob> parse(std::string pattern);
    bool matches(std::string_view text) const;
    const std::string& pattern() const { return pattern_; }

private:
    std::string pattern_;
};

struct CommandGrant {
    enum class Origin { Local, Remote };
    Origin origin = Origin::Local;
    std::optional<Glob> remote_url;  // Remote only
    std::vector<Glob> windows;
    std::vector<Glob> webviews;
    std::optional<std::string> scope;  // key into command_scopes
};

struct ResolvedScope {
    std::vector<nlohmann::json> allow;
    std::vector<nlohmann::json> deny;
};

struct CommandAccessTable {
    CatalogueMap catalogues;
    std::map<std::string, std::vector<CommandGrant>> allowed;  // by command key
    std::map<std::string, std::vector<CommandGrant>> denied;
    std::map<std::string, ResolvedScope> command_scopes;
    std::map<std::string, ResolvedScope> global_scopes;  // by catalogue

    // Whether a page may call the command: the key is allowed (and not
    // denied) for the calling window and the kind of page it shows. A page
    // whose address is unknown is neither local nor remote.
    bool allows(const std::string& key, std::string_view window,
                const std::optional<std::string>& page_url) const;
};

// Expands the grants' permission references over the catalogues.
Result<CommandAccessTable> resolve_access(const std::vector<AccessGrant>& grants, CatalogueMap catalogues);

}  // namespace halyx_desktop::context
