// The compiled-in table of the local pages: its keys, the bytes it gives back,
// the fallbacks of a request path and the policy it sends with a page.
#include <gtest/gtest.h>

#include <sodium.h>

#include <filesystem>
#include <regex>
#include <set>

#include "context/assets.h"
#include "context/context.h"
#include "core/image.h"
#include "support/files.h"

namespace fs = std::filesystem;
using namespace halyx_desktop;
using context::AssetTable;
using context::PolicyHash;

namespace {

// Root of the source tree, given at build time, so the tests compare against the files the table
// was built from.
const fs::path kSource = HALYX_SOURCE_DIR;

std::string file_text(const fs::path& relative) { return halyx_desktop::testing::read_text(kSource / relative); }

// Turns the bytes into a string, one char per byte, so binary data such as the PNG compares
// exactly.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Builds a policy source token: the SHA-256 of the script's bytes in standard base64 with padding,
// inside single quotes. 32 digest bytes give 44 base64 characters.
std::string csp_hash_of(const std::string& script) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
    // The encoded-length macro includes room for the terminating null.
    char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(b64) + "'";
}

// Every href and src of a page that names another file.
std::vector<std::string> references_of(const std::string& html) {
    std::vector<std::string> refs;
    // Captures a double-quoted href or src value whose first character is neither a quote nor '#',
    // so empty values and in-page fragments are skipped. It is static so the pattern is compiled
    // only once.
    static const std::regex attribute(R"re((?:href|src)="([^"#][^"]*)")re");
    for (std::sregex_iterator it(html.begin(), html.end(), attribute), end; it != end; ++it)
        refs.push_back((*it)[1]);
    return refs;
}

}  // namespace

TEST(AssetTable, HoldsTheSevenPageFilesAndEachIsUsed) {
    const AssetTable table = context::embedded_assets();
    std::set<std::string> keys;
    for (const auto& entry : table.entries()) keys.emplace(entry.key);
    const std::set<std::string> seven{"/index.html",    "/onboarding.js", "/onboarding.css", "/settings.html",
                                      "/settings.js",   "/settings.css",  "/halyx-logo.png"};
    EXPECT_EQ(keys, seven);

    // The windows load the two pages; the pages name the rest by relative path.
    std::set<std::string> used{"/index.html", "/settings.html"};
    for (const char* page : {"index.html", "settings.html"}) {
        const auto refs = references_of(file_text(fs::path("frontend") / page));
        EXPECT_FALSE(refs.empty()) << page;
        for (const auto& ref : refs) {
            // A reference containing '/' would point outside the flat page directory.
            EXPECT_EQ(ref.find('/'), std::string::npos) << page << " names " << ref;
            // Found as itself, not by a fallback.
            EXPECT_EQ(context::resolve_asset_key(table, ref), "/" + ref) << page << " names " << ref;
            used.insert("/" + ref);
        }
    }
    EXPECT_EQ(used, seven);
}

TEST(AssetTable, GivesBackExactlyTheFilesOfThePageDirectory) {
    const AssetTable table = context::embedded_assets();
    for (const auto& entry : table.entries()) {
        const auto bytes = table.get(entry.key);
        ASSERT_TRUE(bytes) << entry.key;
        // The key without its leading '/' is the file's name under frontend.
        EXPECT_EQ(text_of(*bytes), file_text(fs::path("frontend") / std::string(entry.key.substr(1)))) << entry.key;
        // Stored compressed: the stream is smaller than the file.
        EXPECT_LT(entry.data.size(), bytes->size()) << entry.key;
    }
    EXPECT_FALSE(table.get("/missing.html"));
    // get applies no fallback of its own.
    EXPECT_FALSE(table.get("index.html"));  // a key starts with "/"

    const auto logo = table.get("/halyx-logo.png");
    ASSERT_TRUE(logo);
    // IHDR: 8-bit depth, colour type 6 (RGBA), no interlace.
    ASSERT_GT(logo->size(), 29u);
    EXPECT_EQ((*logo)[24], 8);
    EXPECT_EQ((*logo)[25], 6);
    EXPECT_EQ((*logo)[28], 0);
    auto image = decode_png(*logo);
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 512u);
    EXPECT_EQ(image->height, 512u);
    // 4 bytes per pixel, so 512 × 512 × 4 = 1,048,576.
    EXPECT_EQ(image->rgba.size(), 512u * 512u * 4u);
    // One brand: the application icon is drawn from the same mark.
    EXPECT_EQ(text_of(*logo), file_text("icons/icon.png"));
}

TEST(AssetTable, RequestPathsResolveToAKeyOrToNothing) {
    const AssetTable table = context::embedded_assets();
    struct Case {
        std::string path;
        const char* key;
    };
    // Exact keys are found as they are, and "settings" and "/settings" both reach /settings.html,
    // so a missing leading '/' and a missing '.html' are supplied. Anything else falls back to
    // /index.html. Nothing is percent-decoded, and query strings, fragments, '..', doubled slashes
    // and subdirectories never match a key. The last path is 19 bytes with an embedded null and
    // does not match /settings.html.
    const Case cases[] = {
        {"/settings.html", "/settings.html"},
        {"/settings", "/settings.html"},
        {"settings", "/settings.html"},
        {"/halyx-logo.png", "/halyx-logo.png"},
        {"", "/index.html"},
        {"/", "/index.html"},
        {"/setings.css", "/index.html"},  // misspelt: the last fallback
        {"/../settings.html", "/index.html"},
        {"/%2e%2e/settings.html", "/index.html"},
        {"/%2E%2E%2Fsettings.html", "/index.html"},
        {"/settings.html?x=1", "/index.html"},
        {"/settings.html#top", "/index.html"},
        {"//settings.html", "/index.html"},
        {"/frontend/settings.html", "/index.html"},
        {"/" + std::string(100000, 'a'), "/index.html"},
        {std::string("/settings.html\0.png", 19), "/index.html"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(context::resolve_asset_key(table, c.path), c.key) << c.path.substr(0, 40);
        auto served = context::serve_asset(table, c.path, std::nullopt);
        ASSERT_TRUE(served) << c.path.substr(0, 40);
        EXPECT_EQ(served->key, c.key);
        // c.key + 1 skips the key's leading '/' to name the file.
        EXPECT_EQ(text_of(served->bytes), file_text(fs::path("frontend") / (c.key + 1)));
    }
    // Without "index.html" there is no last fallback: not found.
    EXPECT_FALSE(context::resolve_asset_key(AssetTable{}, ""));
    EXPECT_FALSE(context::serve_asset(AssetTable{}, "/settings.html", std::nullopt));
}

TEST(AssetTable, PagesCarryThePolicyWithTheTwoGlobalScriptHashes) {
    auto built = context::build_context(context::embedded_assets());
    ASSERT_TRUE(built) << built.error();
    // built holds a pointer to the context, hence the double dereference.
    const auto& ctx = **built;
    ASSERT_EQ(sodium_init() >= 0, true);

    // Of the very texts the shell puts into the pages: the bridge script, then
    // the facility module scripts joined as one.
    const std::string bridge = csp_hash_of(std::string(ctx.scripts.bridge()));
    const std::string facilities = csp_hash_of(ctx.scripts.facility_modules());
    EXPECT_EQ(std::string(ctx.scripts.bridge()), file_text("src/shell/bridge.js"));
    // 53 characters: 8 for the opening quote and "sha256-", 44 for the base64, and 1 for the
    // closing quote.
    EXPECT_EQ(bridge.size(), 53u);
    const std::string want =
        "default-src 'self'; script-src 'self' " + bridge + " " + facilities +
        "; style-src 'self'; "
        "img-src 'self' halyx-asset: http://halyx-asset.localhost; "
        "connect-src halyx-ipc: http://halyx-ipc.localhost; "
        "object-src 'none'; base-uri 'none'; frame-src 'none'";
    // /settings gets the policy too, because it resolves to an HTML page.
    for (const char* page : {"/settings.html", "/index.html", "/settings"}) {
        auto served = context::serve_asset(ctx.assets, page, ctx.config.content_security_policy);
        ASSERT_TRUE(served) << page;
        EXPECT_EQ(served->media_type, "text/html") << page;
        EXPECT_EQ(served->content_security_policy, want) << page;
    }

    struct Typed {
        const char* path;
        const char* media_type;
    };
    // The media type follows the key's extension.
    for (const auto& [path, media_type] : {Typed{"/onboarding.css", "text/css"}, Typed{"/settings.js", "text/javascript"},
                                           Typed{"/halyx-logo.png", "image/png"}}) {
        auto served = context::serve_asset(ctx.assets, path, ctx.config.content_security_policy);
        ASSERT_TRUE(served) << path;
        EXPECT_EQ(served->media_type, media_type);
        EXPECT_FALSE(served->content_security_policy) << path;  // only HTML pages get one
    }
    // No configured policy: no header.
    EXPECT_FALSE(context::serve_asset(ctx.assets, "/index.html", std::nullopt)->content_security_policy);
}

TEST(AssetTable, PolicyHashesGoToTheirDirective) {
    const context::ScriptHashes hashes{{PolicyHash::Kind::Script, "'sha256-s'"},
                                       {PolicyHash::Kind::Style, "'sha256-t'"}};
    // Script hashes are appended to script-src and style hashes to style-src, each after the
    // directive's existing sources.
    EXPECT_EQ(context::page_policy("default-src 'self'; script-src 'self'; style-src 'self'", hashes),
              "default-src 'self'; script-src 'self' 'sha256-s'; style-src 'self' 'sha256-t'");
    // A directive's name is matched whole; a policy without the directive is left alone.
    EXPECT_EQ(context::page_policy("script-src-elem 'self'; img-src 'self'", hashes),
              "script-src-elem 'self'; img-src 'self'");
}

TEST(AssetTable, StreamThatFailsToDecompressIsAMissingFile) {
    // Bytes that do not form a valid compressed stream.
    static const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x13};
    const AssetTable good = context::embedded_assets();
    const auto& index = *std::find_if(good.entries().begin(), good.entries().end(),
                                      [](const auto& e) { return e.key == "/index.html"; });
    const context::AssetEntry entries[] = {
        {"/index.html", index.data.first(index.data.size() / 2)},  // truncated
        {"/broken.css", garbage},
    };
    // A table holding a truncated copy of the real index stream and the garbage entry.
    const AssetTable table(entries, {}, {});
    // A stream that cannot be fully decompressed gives nothing rather than partial bytes.
    EXPECT_FALSE(table.get("/index.html"));
    EXPECT_FALSE(table.get("/broken.css"));
    // Serving fails as well; even /index.html cannot be decompressed here, so no fallback could
    // give bytes.
    EXPECT_FALSE(context::serve_asset(table, "/broken.css", std::nullopt));
}

TEST(AssetTable, ServedOnlyToTheSettingsAndIntroductionWindows) {
    EXPECT_TRUE(context::serves_local_pages_to("settings"));
    EXPECT_TRUE(context::serves_local_pages_to("onboarding"));
    // Labels must match exactly, so a different case, a trailing space and the empty label are all
    // refused, as is main.
    for (const char* label : {"main", "Settings", "onboarding ", ""})
        EXPECT_FALSE(context::serves_local_pages_to(label)) << label;
}
