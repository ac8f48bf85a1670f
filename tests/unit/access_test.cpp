/*
 * Checks the permission model against the built-in modules: the catalogue counts, the default sets
 * and what they expand to, how references split and which identifiers are valid, the access table
 * built for the app's windows and how it answers a command from a window at a URL, glob matching
 * of window labels, and the global scripts that call the facility modules. built_context builds
 * the context once for all tests, while the other tests call build_catalogues or resolve_access
 * afresh.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <utility>

#include "context/context.h"

using namespace halyx_desktop;
using namespace halyx_desktop::context;

namespace {

const AppContext& built_context() {
    // A static lambda builds the context once per test program; a failed build is reported through
    // EXPECT_TRUE with its error.
    static const auto ctx = [] {
        auto built = build_context({});
        EXPECT_TRUE(built.ok()) << built.error();
        return *built;
    }();
    return *ctx;
}

std::vector<std::string> module_keys(const CommandAccessTable& table, const std::string& module) {
    std::vector<std::string> keys;
    for (const auto& [key, grants] : table.allowed) {
        // Keys read module.command, and matching on the module plus the dot keeps app from also
        // matching a module named appx; the prefix is cut off, so window.is_visible gives
        // is_visible.
        if (key.rfind(module + ".", 0) == 0) keys.push_back(key.substr(module.size() + 1));
    }
    return keys;
}

const BuiltinModule& module_named(std::string_view name) {
    for (const auto& m : builtin_modules()) {
        if (m.module == name) return m;
    }
    // An unknown name throws, which fails the calling test with that name.
    throw std::runtime_error("no module " + std::string(name));
}

}  // namespace

TEST(Catalogues, ThirteenCataloguesOf351Permissions) {
    auto catalogues = build_catalogues();
    ASSERT_TRUE(catalogues.ok()) << catalogues.error();
    // catalogue: commands in the table, permissions, members of the default set
    const std::map<std::string, std::tuple<std::size_t, std::size_t, std::size_t>> want{
        {"core", {0, 0, 9}},          {"core:app", {16, 32, 8}},      {"core:event", {4, 8, 4}},
        {"core:image", {5, 10, 5}},   {"core:menu", {22, 44, 22}},    {"core:path", {8, 16, 8}},
        {"core:resources", {1, 2, 1}}, {"core:tray", {12, 24, 12}},   {"core:webview", {18, 36, 4}},
        {"core:window", {79, 158, 28}}, {"autostart", {3, 6, 3}},     {"opener", {3, 7, 3}},
        {"updater", {4, 8, 4}},
    };
    ASSERT_EQ(catalogues->size(), 13u);
    std::size_t total = 0;
    for (const auto& [key, catalogue] : *catalogues) {
        ASSERT_TRUE(want.count(key)) << key;
        auto [commands, permissions, members] = want.at(key);
        // The core catalogue has no module of its own: it has no permissions, and its default set
        // only gathers the other core defaults.
        if (key != kCoreCatalogue) {
            EXPECT_EQ(module_named(module_of(key)).commands.size(), commands) << key;
        }
        // Permissions come two per command, an allow and a deny, so core:window has 79 commands
        // and 158 permissions. Opener has one more, the default URL scope, and the thirteen
        // catalogues sum to 351.
        EXPECT_EQ(catalogue.permissions.size(), permissions) << key;
        ASSERT_TRUE(catalogue.default_set.has_value()) << key;
        EXPECT_EQ(catalogue.default_set->identifier, "default");
        EXPECT_EQ(catalogue.default_set->members.size(), members) << key;
        total += catalogue.permissions.size();
        for (const auto& [name, permission] : catalogue.permissions) {
            EXPECT_EQ(name, permission.identifier);
            EXPECT_TRUE(is_permission_identifier(name)) << name;
            EXPECT_FALSE(permission.platforms.has_value());
            // The default URL permission names no command, only a scope, so the one-command check
            // below does not apply to it; the next test checks it instead.
            if (name == kOpenerDefaultUrls) continue;
            // One command each, allowed or denied, and no scope.
            const bool allow = name.rfind("allow-", 0) == 0;
            ASSERT_EQ((allow ? permission.allowed_commands : permission.denied_commands).size(), 1u) << name;
            EXPECT_TRUE((allow ? permission.denied_commands : permission.allowed_commands).empty()) << name;
            const std::string& command = allow ? permission.allowed_commands[0] : permission.denied_commands[0];
            EXPECT_EQ(name, allow ? allow_permission(command) : deny_permission(command));
            EXPECT_FALSE(permission.allowed_scope || permission.denied_scope) << name;
        }
    }
    EXPECT_EQ(total, 351u);
    // Underscores become hyphens after the allow- prefix.
    EXPECT_EQ(allow_permission("set_as_macos_help_menu"), "allow-set-as-macos-help-menu");
}

TEST(Catalogues, DefaultSetsLeaveOutWhatChangesThings) {
    auto catalogues = build_catalogues();
    ASSERT_TRUE(catalogues.ok());
    auto members = [&](const std::string& catalogue) {
        const auto& list = catalogues->at(catalogue).default_set->members;
        return std::set<std::string>(list.begin(), list.end());
    };
    // The core default set is the list of the nine other core defaults, compared in order.
    EXPECT_EQ(catalogues->at("core").default_set->members,
              (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                        "core:webview:default", "core:app:default", "core:image:default",
                                        "core:resources:default", "core:menu:default", "core:tray:default"}));
    // Opener's default holds the allow permissions of two of its three commands plus the URL
    // scope.
    EXPECT_EQ(members("opener"), (std::set<std::string>{"allow-open-url", "allow-reveal-items", kOpenerDefaultUrls}));

    const auto& urls = catalogues->at("opener").permissions.at(kOpenerDefaultUrls);
    EXPECT_TRUE(urls.allowed_commands.empty() && urls.denied_commands.empty());
    EXPECT_FALSE(urls.denied_scope.has_value());
    ASSERT_TRUE(urls.allowed_scope.has_value());
    // The scope allows mail, phone and web links by pattern and nothing else.
    EXPECT_EQ(nlohmann::json(*urls.allowed_scope),
              nlohmann::json::parse(R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])"));

    // What each set is: the app and webview queries, and the window queries
    // with the one change, toggle_maximize.
    const auto& table = built_context().access;
    // Each list is in alphabetical order, the order in which the table yields its keys. App keeps
    // 8 of its 16 commands, webview 4 of 18 and window 28 of 79.
    EXPECT_EQ(module_keys(table, "app"),
              (std::vector<std::string>{"bundle_type", "identifier", "name", "register_listener", "remove_listener",
                                        "shell_version", "supports_multiple_windows", "version"}));
    EXPECT_EQ(module_keys(table, "webview"), (std::vector<std::string>{"list", "position", "size", "toggle_devtools"}));
    EXPECT_EQ(module_keys(table, "window"),
              (std::vector<std::string>{
                  "activity_name", "available_monitors", "current_monitor", "cursor_position", "inner_position",
                  "inner_size", "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
                  "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                  "is_resizable", "is_visible", "list", "monitor_from_point", "outer_position", "outer_size",
                  "primary_monitor", "scale_factor", "scene_identifier", "theme", "title", "toggle_maximize"}));
}

TEST(Catalogues, ReferencesSplitAtTheLastColon) {
    struct Case {
        const char* reference;
        const char* in;
        const char* catalogue;
        const char* name;
    };
    // With a colon, everything before the last colon is the catalogue and the second argument is
    // ignored. Without one, the second argument is the catalogue, as for allow-emit-to in
    // core:event.
    const Case cases[] = {
        {"core:window:default", "core", "core:window", "default"},
        {"core:default", "", "core", "default"},
        {"allow-emit-to", "core:event", "core:event", "allow-emit-to"},
        {"default", "opener", "opener", "default"},
        {"a:b:c:allow-x", "", "a:b:c", "allow-x"},
    };
    for (const auto& c : cases) {
        auto ref = split_reference(c.reference, c.in);
        EXPECT_EQ(ref.catalogue, c.catalogue) << c.reference;
        EXPECT_EQ(ref.name, c.name) << c.reference;
    }
    // These are refused: a segment starting or ending with a hyphen, an empty segment after a
    // colon, a hyphen with nothing after it, an underscore, and the empty string.
    for (const char* bad : {"core:-default", "core-:default", "core:default:", "allow-", "core_default", ""})
        EXPECT_FALSE(is_permission_identifier(bad)) << bad;
}

TEST(Catalogues, TheGrantedSetExpandsModuleByModuleInTheGatheredOrder) {
    auto catalogues = build_catalogues();
    ASSERT_TRUE(catalogues.ok());
    std::vector<std::pair<std::string, int>> runs;
    // The callback gets each leaf permission once the nested defaults are followed, and runs
    // counts consecutive leaves per module.
    Status st = expand_reference(*catalogues, "core:default", "", [&](const std::string& catalogue,
                                                                     const CommandPermission& permission) {
        EXPECT_EQ(permission.allowed_commands.size(), 1u) << permission.identifier;
        std::string module(module_of(catalogue));
        if (runs.empty() || runs.back().first != module) runs.emplace_back(module, 0);
        runs.back().second++;
    });
    ASSERT_TRUE(st.ok()) << st.error();
    // Each module forms a single run, in the order the core default set lists them, and the runs
    // sum to 92, the key count of the access table.
    EXPECT_EQ(runs, (std::vector<std::pair<std::string, int>>{{"path", 8},
                                                               {"event", 4},
                                                               {"window", 28},
                                                               {"webview", 4},
                                                               {"app", 8},
                                                               {"image", 5},
                                                               {"resources", 1},
                                                               {"menu", 22},
                                                               {"tray", 12}}));
}

TEST(AccessTable, NinetyTwoKeysOneLocalGrantEachNothingDenied) {
    const auto& table = built_context().access;
    EXPECT_EQ(table.catalogues.size(), 13u);
    // There are 92 keys, as many as core:default expands to in the test above, with the same count
    // per module.
    EXPECT_EQ(table.allowed.size(), 92u);
    const std::map<std::string, std::size_t> per_module{{"app", 8},       {"event", 4}, {"image", 5},
                                                        {"menu", 22},     {"path", 8},  {"resources", 1},
                                                        {"tray", 12},     {"webview", 4}, {"window", 28}};
    std::map<std::string, std::size_t> got;
    for (const auto& [key, grants] : table.allowed) {
        got[key.substr(0, key.find('.'))]++;
        ASSERT_EQ(grants.size(), 1u) << key;
        const auto& grant = grants[0];
        EXPECT_EQ(grant.origin, CommandGrant::Origin::Local);
        // Each key's single grant is local and bound to the windows onboarding and settings, in
        // that order, with no webview and no scope.
        ASSERT_EQ(grant.windows.size(), 2u);
        EXPECT_EQ(grant.windows[0].pattern(), "onboarding");
        EXPECT_EQ(grant.windows[1].pattern(), "settings");
        EXPECT_TRUE(grant.webviews.empty());
        EXPECT_FALSE(grant.scope.has_value());
    }
    EXPECT_EQ(got, per_module);  // no autostart, opener or updater key
    EXPECT_TRUE(table.denied.empty());
    EXPECT_TRUE(table.command_scopes.empty());
    EXPECT_TRUE(table.global_scopes.empty());
}

TEST(AccessTable, AllowsOnlyTheLocalPagesOfTheTwoWindows) {
    const auto& table = built_context().access;
    const std::string local = "halyx://app.halyx.invalid/settings.html";
    struct Case {
        const char* key;
        const char* window;
        std::optional<std::string> url;
        bool allowed;
    };
    // A window label must match exactly, case included, while the scheme is compared without
    // regard to case. A page at another scheme, or no URL at all, is refused, and so is any
    // command outside the granted set.
    const Case cases[] = {
        {"window.is_visible", "settings", local, true},
        {"window.is_visible", "onboarding", "HALYX://app.halyx.invalid/index.html", true},
        {"window.is_visible", "main", local, false},
        {"window.is_visible", "settings2", local, false},
        {"window.is_visible", "Settings", local, false},
        {"window.is_visible", "settings", "https://halyx.test/", false},
        // The reserved host is not enough: only the scheme's pages are served.
        {"window.is_visible", "settings", "https://app.halyx.invalid/settings.html", false},
        {"window.is_visible", "settings", std::nullopt, false},
        {"window.set_title", "settings", local, false},
        {"app.exit", "settings", local, false},
        {"updater.check", "settings", local, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(table.allows(c.key, c.window, c.url), c.allowed) << c.key << " " << c.window;
}

TEST(AccessTable, ResolvesScopesDeniesAndBadReferences) {
    AccessGrant grant;
    grant.identifier = "t";
    grant.local = true;
    grant.windows = {"set*"};
    grant.permissions = {"opener:default", "core:window:deny-is-visible", "core:window:allow-is-visible"};
    auto table = resolve_access({grant}, *build_catalogues());
    ASSERT_TRUE(table.ok()) << table.error();
    EXPECT_EQ(table->allowed.size(), 3u);  // open_url, reveal_items, is_visible
    ASSERT_EQ(table->global_scopes.count("opener"), 1u);
    // The four URL patterns of the opener default become one global scope for the module, not a
    // scope per command.
    EXPECT_EQ(table->global_scopes.at("opener").allow.size(), 4u);
    EXPECT_TRUE(table->command_scopes.empty());
    const std::string local = "halyx://app.halyx.invalid/settings.html";
    EXPECT_TRUE(table->allows("opener.open_url", "settings", local));
    EXPECT_FALSE(table->allows("window.is_visible", "settings", local)) << "a deny wins";

    // An unknown catalogue, a permission for an unknown command, and a bare name with no catalogue
    // to fall back on each make the whole resolution fail.
    for (const char* bad : {"nowhere:default", "core:window:allow-fly", "allow-is-visible"}) {
        grant.permissions = {bad};
        EXPECT_FALSE(resolve_access({grant}, *build_catalogues()).ok()) << bad;
    }
    grant.permissions = {"core:default"};
    // An unclosed bracket in a window pattern fails the resolution, just as it fails Glob::parse.
    grant.windows = {"[settings"};
    EXPECT_FALSE(resolve_access({grant}, *build_catalogues()).ok());
}

TEST(Glob, MatchesLabels) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    // An asterisk matches any run of characters, the empty one included, and a question mark
    // exactly one character. A bracket holds a range, with ! for its complement, and a ] placed
    // first inside it is literal. A match must cover the whole text, so settings2 fails settings.
    const Case cases[] = {
        {"settings", "settings", true}, {"settings", "settings2", false}, {"settings", "setting", false},
        {"*", "", true},                {"set*", "settings", true},       {"*ing*", "onboarding", true},
        {"*b*d", "onboarding", false},  {"s?ttings", "settings", true},   {"s?ttings", "sttings", false},
        {"[a-c]x", "bx", true},         {"[!a-c]x", "bx", false},         {"[]]", "]", true},
        {"a*b*c", "aXbYbZc", true},     {"a*b*c", "aXbYcZ", false},
    };
    for (const auto& c : cases) {
        auto glob = Glob::parse(c.pattern);
        ASSERT_TRUE(glob.ok()) << c.pattern;
        EXPECT_EQ(glob->matches(c.text), c.match) << c.pattern << " ~ " << c.text;
    }
    // An unclosed bracket and an empty class are refused; [] counts as unclosed because its ] is
    // literal.
    for (const char* bad : {"[", "a[b", "[]", "[!]"}) EXPECT_FALSE(Glob::parse(bad).ok()) << bad;
}

TEST(GlobalScripts, FourScriptsThatCallTheirOwnModulesCommands) {
    const auto& scripts = built_context().scripts;
    // The bridge is checked by the __HALYX__ name it carries, and entries 1 to 3 of scripts are
    // taken as the autostart, opener and updater scripts, in that order.
    EXPECT_NE(scripts.bridge().find("__HALYX__"), std::string_view::npos);
    const char* modules[] = {"autostart", "opener", "updater"};
    std::string joined;
    for (int i = 0; i < 3; ++i) {
        const std::string text(scripts.scripts[i + 1]);
        joined += text;
        // Every call the facility script makes names a command of its module,
        // and it names them all.
        std::set<std::string> called;
        // Captures the module and command of each invoke("module.command" call, so
        // invoke("opener.open_url" gives opener and open_url.
        const std::regex call(R"re(invoke\("([a-z_]+)\.([a-z_]+)")re");
        for (std::sregex_iterator it(text.begin(), text.end(), call), end; it != end; ++it) {
            EXPECT_EQ((*it)[1], modules[i]);
            called.insert((*it)[2]);
        }
        std::set<std::string> commands;
        for (const auto& c : module_named(modules[i]).commands) commands.insert(c.name);
        EXPECT_EQ(called, commands) << modules[i];
    }
    // facility_modules is exactly the three scripts joined in that order.
    EXPECT_EQ(scripts.facility_modules(), joined);
}
