// The local-page scheme's path lookup: whatever path a page asks for, the
// answer is a file of the embedded table or nothing.
#include "context/assets.h"
#include "fuzz.h"

using namespace halyx_desktop;
using fuzz::expect;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const context::AssetTable table = context::embedded_assets();
    const std::string_view path = fuzz::as_text(data, size);
    auto key = context::resolve_asset_key(table, path);
    expect(key.has_value(), "the last fallback is always a key");
    expect(table.contains(*key), "the answer is a key of the table");
    if (path.size() < 64) {  // decompressing every page for long paths only slows the search
        auto served = context::serve_asset(table, path, std::string("default-src 'self'; script-src 'self'"));
        expect(served.has_value() && served->key == *key, "the file served is the key found");
        expect(served->bytes == *table.get(*key), "the bytes served are the table's");
    }
    return 0;
}
