/*
 * Builds the permission catalogues of the shell's built-in modules and resolves access grants into
 * a table of commands per window. build_catalogues turns each module table into one allow- and one
 * deny- permission per command. Each command flagged true joins that module's default set, and a
 * "core" catalogue's default set names nine module sets. resolve_access expands each grant's
 * references, recursing through default sets, and records the grant under "module.command" keys.
 * CommandAccessTable::allows then checks deny before allow, matching windows and remote addresses
 * with Glob, a matcher for '*', '?' and '[...]' sets.
 */
#include "context/access.h"

#include <array>
#include <set>

#include "context/context.h"

namespace halyx_desktop::context {

namespace {

// ---- the shell's built-in modules ----------------------------------------------
// true: in the module's default set. Only the default sets of the nine shell
// modules are ever granted, and only to the two local pages.

constexpr BuiltinCommand kApp[] = {
    {"name", true},
    {"version", true},
    {"identifier", true},
    {"bundle_type", true},
    {"shell_version", true},
    {"supports_multiple_windows", true},
    {"register_listener", true},
    {"remove_listener", true},
    {"show", false},
    {"hide", false},
    {"default_window_icon", false},
    {"exit", false},
    {"list_data_stores", false},
    {"remove_data_store", false},
    {"set_theme", false},
    {"set_dock_visibility", false},
};

constexpr BuiltinCommand kEvent[] = {
    {"emit", true},
    {"emit_to", true},
    {"listen", true},
    {"unlisten", true},
};

constexpr BuiltinCommand kImage[] = {
    {"new", true},
    {"from_bytes", true},
    {"from_path", true},
    {"rgba", true},
    {"size", true},
};

constexpr BuiltinCommand kMenu[] = {
    {"new", true},
    {"create_default", true},
    {"append", true},
    {"prepend", true},
    {"insert", true},
    {"find_item", true},
    {"items", true},
    {"remove", true},
    {"remove_at", true},
    {"text", true},
    {"set_text", true},
    {"set_icon", true},
    {"set_accelerator", true},
    {"is_checked", true},
    {"set_checked", true},
    {"is_enabled", true},
    {"set_enabled", true},
    {"popup", true},
    {"set_as_app_menu", true},
    {"set_as_window_menu", true},
    {"set_as_macos_windows_menu", true},
    {"set_as_macos_help_menu", true},
};

constexpr BuiltinCommand kPath[] = {
    {"basename", true},
    {"dirname", true},
    {"extname", true},
    {"is_absolute", true},
    {"join", true},
    {"normalize", true},
    {"resolve", true},
    {"resolve_directory", true},
};

constexpr BuiltinCommand kResources[] = {
    {"close", true},
};

constexpr BuiltinCommand kTray[] = {
    {"new", true},
    {"get_by_id", true},
    {"remove_by_id", true},
    {"set_icon", true},
    {"set_template_icon", true},     // a new image that is a template
    {"set_icon_as_template", true},  // marks the current image
    {"set_menu", true},
    {"set_title", true},
    {"set_tooltip", true},
    {"set_visible", true},
    {"set_temp_dir_path", true},
    {"set_show_menu_on_left_click", true},
};

constexpr BuiltinCommand kWebview[] = {
    {"list", true},
    {"position", true},
    {"size", true},
    {"toggle_devtools", true},
    {"create", false},
    {"close", false},
    {"show", false},
    {"hide", false},
    {"navigate", false},
    {"set_position", false},
    {"set_size", false},
    {"set_auto_resize", false},
    {"set_focus", false},
    {"set_zoom", false},
    {"set_background_color", false},
    {"reparent", false},
    {"print", false},
    {"clear_browsing_data", false},
};

constexpr BuiltinCommand kWindow[] = {
    // Queries of window state, and the one change a page may make.
    {"list", true},
    {"inner_position", true},
    {"outer_position", true},
    {"inner_size", true},
    {"outer_size", true},
    {"available_monitors", true},
    {"current_monitor", true},
    {"primary_monitor", true},
    {"monitor_from_point", true},
    {"cursor_position", true},
    {"is_focused", true},
    {"is_fullscreen", true},
    {"is_maximized", true},
    {"is_minimized", true},
    {"is_visible", true},
    {"is_enabled", true},
    {"is_always_on_top", true},
    {"is_closable", true},
    {"is_decorated", true},
    {"is_maximizable", true},
    {"is_minimizable", true},
    {"is_resizable", true},
    {"title", true},
    {"theme", true},
    {"scale_factor", true},
    {"activity_name", true},
    {"scene_identifier", true},
    {"toggle_maximize", true},
    // Making, ending, showing and changing windows.
    {"create", false},
    {"close", false},
    {"destroy", false},
    {"show", false},
    {"hide", false},
    {"set_focus", false},
    {"set_focusable", false},
    {"set_enabled", false},
    {"maximize", false},
    {"unmaximize", false},
    {"minimize", false},
    {"unminimize", false},
    {"center", false},
    {"set_position", false},
    {"set_size", false},
    {"set_min_size", false},
    {"set_max_size", false},
    {"set_size_constraints", false},
    {"set_fullscreen", false},
    {"set_simple_fullscreen", false},
    {"set_title", false},
    {"set_title_bar_style", false},
    {"set_resizable", false},
    {"set_maximizable", false},
    {"set_minimizable", false},
    {"set_closable", false},
    {"set_decorations", false},
    {"set_shadow", false},
    {"set_always_on_top", false},
    {"set_always_on_bottom", false},
    {"set_visible_on_all_workspaces", false},
    {"set_content_protected", false},
    {"set_skip_taskbar", false},
    {"set_icon", false},
    {"set_overlay_icon", false},
    {"set_badge_count", false},
    {"set_badge_label", false},
    {"set_progress_bar", false},
    {"set_theme", false},
    {"set_effects", false},
    {"set_background_color", false},
    {"set_parent", false},
    {"set_prevent_overflow", false},
    {"set_cursor_grab", false},
    {"set_cursor_visible", false},
    {"set_cursor_icon", false},
    {"set_cursor_position", false},
    {"set_ignore_cursor_events", false},
    {"start_dragging", false},
    {"start_resize_dragging", false},
    {"request_user_attention", false},
};

constexpr BuiltinCommand kAutostart[] = {
    {"enable", true},
    {"disable", true},
    {"is_enabled", true},
};

// The opener's default set also holds kOpenerDefaultUrls.
constexpr BuiltinCommand kOpener[] = {
    {"open_url", true},
    {"open_path", false},
    {"reveal_items", true},
};

constexpr BuiltinCommand kUpdater[] = {
    {"check", true},
    {"download", true},
    {"install", true},
    {"download_and_install", true},
};

// The first entry of each row is the catalogue name used as the CatalogueMap key. For "core:"
// names, module_of drops everything up to the last colon when building command keys.
constexpr std::array<BuiltinModule, 12> kModules{{
    {"core:app", "app", kApp},
    {"core:event", "event", kEvent},
    {"core:image", "image", kImage},
    {"core:menu", "menu", kMenu},
    {"core:path", "path", kPath},
    {"core:resources", "resources", kResources},
    {"core:tray", "tray", kTray},
    {"core:webview", "webview", kWebview},
    {"core:window", "window", kWindow},
    {"autostart", "autostart", kAutostart},
    {"opener", "opener", kOpener},
    {"updater", "updater", kUpdater},
}};

// The order in which the core catalogue gathers the shell modules' default sets.
constexpr const char* kCoreDefaultOrder[] = {
    "core:path", "core:event", "core:window", "core:webview", "core:app",
    "core:image", "core:resources", "core:menu", "core:tray",
};

// The addresses the opener's default-URL permission lets it open.
constexpr const char* kDefaultUrlPatterns[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// Underscores become hyphens so that the name passes is_permission_identifier, for example
// "bundle_type" with "allow-" gives "allow-bundle-type".
std::string permission_name(std::string_view prefix, std::string_view command) {
    std::string name(prefix);
    for (char c : command) name += c == '_' ? '-' : c;
    return name;
}

}  // namespace

// A view over the static table, valid for the whole run.
std::span<const BuiltinModule> builtin_modules() { return kModules; }

// Unlike permission names, the command keeps its underscores: "window" and "set_size" give
// "window.set_size".
std::string command_key(std::string_view module, std::string_view command) {
    std::string key(module);
    key += '.';
    key += command;
    return key;
}

// The text after the last colon: "core:window" gives "window", while "opener" has no colon and
// comes back whole.
std::string_view module_of(std::string_view catalogue) {
    auto colon = catalogue.rfind(':');
    return colon == std::string_view::npos ? catalogue : catalogue.substr(colon + 1);
}

// Accepts only ASCII letters, digits, '-' and ':'. The text must not be empty, must not end in '-'
// or ':', and may have no '-' next to a ':'. So "allow-open-url" passes, while "allow-" and
// "core:-x" fail.
bool is_permission_identifier(std::string_view s) {
    if (s.empty() || s.back() == '-' || s.back() == ':') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == ':';
        if (!ok) return false;
        if (c == ':' && ((i > 0 && s[i - 1] == '-') || (i + 1 < s.size() && s[i + 1] == '-')))
            return false;
    }
    return true;
}

std::string allow_permission(std::string_view command) { return permission_name("allow-", command); }
std::string deny_permission(std::string_view command) { return permission_name("deny-", command); }

// Any invalid or repeated identifier stops the build with a failure naming it. A command listed
// twice in one table would repeat its allow- identifier and trip this.
Result<CatalogueMap> build_catalogues() {
    CatalogueMap catalogues;
    auto add = [](CommandCatalog& catalogue, CommandPermission permission) -> Status {
        if (!is_permission_identifier(permission.identifier))
            return fail("invalid permission identifier: " + permission.identifier);
        // Copied before the permission is moved into the map, because the duplicate message still
        // needs it.
        std::string id = permission.identifier;
        if (!catalogue.permissions.emplace(id, std::move(permission)).second)
            return fail("permission defined twice: " + id);
        return success();
    };

    for (const auto& module : kModules) {
        CommandCatalog catalogue;
        PermissionGroup set{kDefaultSet, "", {}};
        for (const auto& command : module.commands) {
            // Each command gets a pair: the allow permission lists it among its allowed commands,
            // and the deny permission lists it among its denied commands. Only the allow
            // permission can join the default set.
            CommandPermission allow{allow_permission(command.name), std::nullopt, {command.name}, {}, {}, {}, {}};
            CommandPermission deny{deny_permission(command.name), std::nullopt, {}, {command.name}, {}, {}, {}};
            if (command.in_default_set) set.members.push_back(allow.identifier);
            if (Status st = add(catalogue, std::move(allow)); !st) return fail(st.error());
            if (Status st = add(catalogue, std::move(deny)); !st) return fail(st.error());
        }
        if (std::string_view(module.catalogue) == "opener") {
            // The allowed scope starts as an empty engaged vector so the patterns can be pushed
            // into it. Each pattern becomes a {"url": pattern} object, and the permission has no
            // commands of its own.
            CommandPermission urls{kOpenerDefaultUrls, std::nullopt, {}, {}, std::vector<nlohmann::json>{}, {}, {}};
            for (const char* pattern : kDefaultUrlPatterns) urls.allowed_scope->push_back({{"url", pattern}});
            set.members.push_back(urls.identifier);
            if (Status st = add(catalogue, std::move(urls)); !st) return fail(st.error());
        }
        catalogue.default_set = std::move(set);
        catalogues.emplace(module.catalogue, std::move(catalogue));
    }

    CommandCatalog core;
    PermissionGroup gathered{kDefaultSet, "", {}};
    // Members are full references such as "core:path:" followed by kDefaultSet. split_reference
    // cuts these at the last colon into catalogue "core:path" and the set name.
    for (const char* catalogue : kCoreDefaultOrder)
        gathered.members.push_back(std::string(catalogue) + ":" + kDefaultSet);
    core.default_set = std::move(gathered);
    // The core catalogue has no permissions of its own, only this gathered default set.
    catalogues.emplace(kCoreCatalogue, std::move(core));
    return catalogues;
}

// "core:window:allow-show" splits into "core:window" and "allow-show". A reference with no colon
// is read as a name inside in_catalogue.
PermissionRef split_reference(std::string_view reference, std::string_view in_catalogue) {
    auto colon = reference.rfind(':');
    if (colon == std::string_view::npos) return {std::string(in_catalogue), std::string(reference)};
    return {std::string(reference.substr(0, colon)), std::string(reference.substr(colon + 1))};
}

// ---- glob patterns ---------------------------------------------------------------

namespace {

// The end of the set that opens at pattern[open] ('['), or npos when it
// never closes. A ']' right after "[" or "[!" belongs to the set.
std::size_t set_end(std::string_view pattern, std::size_t open) {
    // For "[!]a]" the '!' and the leading ']' are skipped, so the search for the closing ']'
    // starts at index 3 and finds index 4.
    std::size_t i = open + 1;
    if (i < pattern.size() && pattern[i] == '!') ++i;
    if (i < pattern.size() && pattern[i] == ']') ++i;
    return pattern.find(']', i);
}

// Whether one element of the pattern (not "*") at p takes the character c;
// its length in the pattern goes to len.
bool element_matches(std::string_view pattern, std::size_t p, char c, std::size_t& len) {
    // '?' takes any single character.
    if (pattern[p] == '?') {
        len = 1;
        return true;
    }
    if (pattern[p] != '[') {
        len = 1;
        return pattern[p] == c;
    }
    // close is never npos here, because parse rejected every pattern with an unclosed set.
    std::size_t close = set_end(pattern, p);
    len = close - p + 1;
    std::size_t i = p + 1;
    bool negated = pattern[i] == '!';
    if (negated) ++i;
    // Only a leading ']' can stand before the end: it is one of the set.
    bool found = false;
    while (i < close) {
        // A range needs both ends inside the set, so in "[a-]" the '-' is an ordinary member. For
        // "[a-c]" and 'b', 'b' lies between 'a' and 'c', so found becomes true.
        if (i + 2 < close && pattern[i + 1] == '-') {
            found = found || (c >= pattern[i] && c <= pattern[i + 2]);
            i += 3;
        } else {
            found = found || c == pattern[i];
            ++i;
        }
    }
    // A '!' set inverts the result: "[!a-c]" takes 'x' and refuses 'b'.
    return found != negated;
}

}  // namespace

// The only check is that every '[' closes. The scan jumps to each set's end so a '[' inside a set
// is not checked again; a lone ']' stays a literal.
Result<Glob> Glob::parse(std::string pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '[') continue;
        std::size_t close = set_end(pattern, i);
        if (close == std::string::npos) return fail("unclosed set in the pattern " + pattern);
        i = close;
    }
    Glob glob;
    glob.pattern_ = std::move(pattern);
    return glob;
}

bool Glob::matches(std::string_view text) const {
    const std::string_view pattern = pattern_;
    std::size_t p = 0, t = 0;
    std::size_t star_p = std::string_view::npos, star_t = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            // star_p is the pattern position just after the star, and star_t is the text position
            // where the star's run began.
            star_p = ++p;
            star_t = t;
            continue;
        }
        std::size_t len = 0;
        if (p < pattern.size() && element_matches(pattern, p, text[t], len)) {
            p += len;
            ++t;
            continue;
        }
        // Let the last star take one more character and try again.
        if (star_p == std::string_view::npos) return false;
        p = star_p;
        t = ++star_t;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// ---- resolving the grants ----------------------------------------------------------

namespace {

// Depth starts at 0 and fails above 8, so a cycle between default sets ends in a failure instead
// of endless recursion.
constexpr int kMaxNesting = 8;

Status expand_at(const CatalogueMap& catalogues, std::string_view reference, std::string_view in_catalogue,
                 const PermissionVisitor& visit, int depth) {
    if (depth > kMaxNesting) return fail("permission sets nest too deeply at " + std::string(reference));
    PermissionRef ref = split_reference(reference, in_catalogue);
    auto catalogue = catalogues.find(ref.catalogue);
    if (catalogue == catalogues.end()) return fail("unknown permission catalogue in " + std::string(reference));
    // Set members are read relative to the set's own catalogue, so a bare member name stays in
    // that catalogue while a full one such as "core:path:" plus the set name moves to another.
    if (ref.name == kDefaultSet) {
        if (!catalogue->second.default_set) return fail("no default set in " + ref.catalogue);
        for (const auto& member : catalogue->second.default_set->members) {
            if (Status st = expand_at(catalogues, member, ref.catalogue, visit, depth + 1); !st) return st;
        }
        return success();
    }
    auto permission = catalogue->second.permissions.find(ref.name);
    if (permission == catalogue->second.permissions.end())
        return fail("unknown permission " + std::string(reference));
    // A permission reached through two sets is visited twice; Contributor keeps each command key
    // from being added twice for one grant kind.
    visit(ref.catalogue, permission->second);
    return success();
}

// Step 4 for one grant: a permission's commands, qualified by its
// catalogue's module, and its scopes. A scope without commands holds for the
// whole catalogue.
class Contributor {
public:
    // Holds references to the table and the grant, so it must not outlive either; resolve_access
    // creates it inside the loop that owns both.
    Contributor(CommandAccessTable& table, const CommandGrant& grant) : table_(table), grant_(grant) {}

    void operator()(const std::string& catalogue, const CommandPermission& permission) {
        // A fresh copy for each permission, so the scope key set for one permission does not carry
        // over to the next.
        CommandGrant grant = grant_;
        if (permission.allowed_scope || permission.denied_scope) {
            ResolvedScope* scope = nullptr;
            if (permission.allowed_commands.empty() && permission.denied_commands.empty()) {
                // A scope on a permission with no commands applies to the whole catalogue, kept
                // under the catalogue name.
                scope = &table_.global_scopes[catalogue];
            } else {
                // The scope key is the catalogue, a colon, then the permission's identifier, and
                // it is recorded on the grant so lookups can find the scope.
                grant.scope = catalogue + ":" + permission.identifier;
                scope = &table_.command_scopes[*grant.scope];
            }
            for (const auto& v : permission.allowed_scope.value_or(std::vector<nlohmann::json>{}))
                scope->allow.push_back(v);
            for (const auto& v : permission.denied_scope.value_or(std::vector<nlohmann::json>{}))
                scope->deny.push_back(v);
        }
        const std::string_view module = module_of(catalogue);
        for (const auto& command : permission.allowed_commands) {
            std::string key = command_key(module, command);
            // Only the first permission that reaches a key adds a grant for it. A later permission
            // reaching the same key adds its scope values to the scope tables, but its grant and
            // scope key are not recorded.
            if (allowed_seen_.insert(key).second) table_.allowed[key].push_back(grant);
        }
        for (const auto& command : permission.denied_commands) {
            std::string key = command_key(module, command);
            if (denied_seen_.insert(key).second) table_.denied[key].push_back(grant);
        }
    }

private:
    CommandAccessTable& table_;
    const CommandGrant& grant_;
    std::set<std::string> allowed_seen_;
    std::set<std::string> denied_seen_;
};

// Stops at the first pattern with an unclosed set and passes its failure on.
Result<std::vector<Glob>> parse_globs(const std::vector<std::string>& patterns) {
    std::vector<Glob> globs;
    for (const auto& p : patterns) {
        auto glob = Glob::parse(p);
        if (!glob) return fail(glob.error());
        globs.push_back(std::move(*glob));
    }
    return globs;
}

// Requires at least one window pattern to match and a known page URL. A local grant then needs a
// local URL. A remote grant needs a non-local URL that matches its pattern. The webview patterns
// play no part here.
bool covers(const CommandGrant& grant, std::string_view window, const std::optional<std::string>& page_url) {
    bool window_matches = false;
    for (const auto& pattern : grant.windows) window_matches = window_matches || pattern.matches(window);
    if (!window_matches || !page_url) return false;
    const bool local = is_local_page_url(*page_url);
    if (grant.origin == CommandGrant::Origin::Local) return local;
    return !local && grant.remote_url && grant.remote_url->matches(*page_url);
}

// A key absent from the table covers nothing.
bool any_covers(const std::map<std::string, std::vector<CommandGrant>>& table, const std::string& key,
                std::string_view window, const std::optional<std::string>& page_url) {
    auto it = table.find(key);
    if (it == table.end()) return false;
    for (const auto& grant : it->second) {
        if (covers(grant, window, page_url)) return true;
    }
    return false;
}

}  // namespace

// Expansion always starts at depth 0.
Status expand_reference(const CatalogueMap& catalogues, std::string_view reference, std::string_view in_catalogue,
                        const PermissionVisitor& visit) {
    return expand_at(catalogues, reference, in_catalogue, visit, 0);
}

// Any failure, such as a bad pattern or an unknown reference, ends the whole resolution, and no
// table is returned.
Result<CommandAccessTable> resolve_access(const std::vector<AccessGrant>& grants, CatalogueMap catalogues) {
    CommandAccessTable table;
    table.catalogues = std::move(catalogues);
    for (const auto& grant : grants) {
        if (grant.platforms) {
            bool here = false;
            // A grant that lists platforms applies only if "linux" is among them; a grant without
            // a platform list applies everywhere.
            for (const auto& p : *grant.platforms) here = here || p == "linux";
            if (!here) continue;
        }
        auto windows = parse_globs(grant.windows);
        if (!windows) return fail(windows.error());
        auto webviews = parse_globs(grant.webviews);
        if (!webviews) return fail(webviews.error());

        // One way of calling for a local grant, one for each remote pattern.
        std::vector<CommandGrant> kinds;
        // A grant can produce one local kind plus one remote kind for each origin pattern. Each
        // kind is recorded as its own grant.
        if (grant.local) kinds.push_back({CommandGrant::Origin::Local, std::nullopt, *windows, *webviews, std::nullopt});
        for (const auto& origin : grant.remote_origins.value_or(std::vector<std::string>{})) {
            auto pattern = Glob::parse(origin);
            if (!pattern) return fail(pattern.error());
            kinds.push_back({CommandGrant::Origin::Remote, std::move(*pattern), *windows, *webviews, std::nullopt});
        }
        for (const auto& kind : kinds) {
            Contributor contribute(table, kind);
            // std::ref makes the visitor call this one Contributor, so its seen sets cover all the
            // grant's references for this kind.
            PermissionVisitor visit = std::ref(contribute);
            for (const auto& reference : grant.permissions) {
                // References are given with no enclosing catalogue, so a reference without a colon
                // is looked up in a catalogue with an empty name.
                if (Status st = expand_reference(table.catalogues, reference, "", visit); !st)
                    return fail(st.error());
            }
        }
    }
    return table;
}

// A covering deny wins over any allow. A key with no covering allow grant is refused.
bool CommandAccessTable::allows(const std::string& key, std::string_view window,
                                const std::optional<std::string>& page_url) const {
    if (any_covers(denied, key, window, page_url)) return false;
    return any_covers(allowed, key, window, page_url);
}

}  // namespace halyx_desktop::context
