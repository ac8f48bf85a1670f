// Update signatures: keys and signatures made by the real minisign command,
// then tampered with line by line.
#include <gtest/gtest.h>

#include <sodium.h>

#include <vector>

#include "context/context.h"
#include "support/minisign_keys.h"
#include "updates/minisign.h"

using namespace halyx_desktop;
using namespace halyx_desktop::updates;
using halyx_desktop::testing::MinisignKey;

namespace {

// The bytes that every test signs and verifies unless a case passes its own package.
const std::string kPackage = "#!/bin/sh\necho new version\n";

// Splits on line feeds, dropping them. A final line feed adds no empty piece ("a\nb\n" gives
// {"a","b"}), but a blank line does ("a\n\n" gives {"a",""}). Text without a final line feed keeps
// its last piece.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

// Appends a line feed after every line, so join(lines_of(t)) equals t only when t already ends in
// a line feed.
std::string join(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    return text;
}

// at() throws when the index is past the last line, and the result always ends in a line feed.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
    auto lines = lines_of(text);
    lines.at(index) = line;
    return join(lines);
}

// Decodes padded standard base64. The output buffer is as long as the input, which is always
// enough; n is the decoded length. A decoding failure is recorded but does not stop the test.
std::string decode(const std::string& b64) {
    std::string out(b64.size(), '\0');
    std::size_t n = 0;
    EXPECT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), b64.data(), b64.size(),
                                nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    out.resize(n);
    return out;
}

// Encodes as padded standard base64. The encoded length libsodium reports includes room for a NUL.
std::string encode(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// The signature file with its second line's bytes changed by edit.
template <class F>
std::string edit_signature_line(const std::string& sig, F edit) {
    // The edit works on the decoded bytes and the result is encoded again, so the changed line is
    // still valid base64 and the failure comes from a later check.
    std::string raw = decode(lines_of(sig).at(1));
    edit(raw);
    return with_line(sig, 1, encode(raw));
}

// The keys come from test_keys, which runs the minisign command; the whole suite stops if
// libsodium or the keys are unavailable.
class Minisign : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // sodium_init returns 0, or 1 if it was already initialised, and -1 on failure.
        ASSERT_EQ(sodium_init() >= 0, true);
        ASSERT_TRUE(halyx_desktop::testing::test_keys().made()) << "the minisign command is needed";
    }

    // On a parse failure it returns a default-constructed key, so checks fail instead of reading
    // an empty result.
    minisign::PublicKey key() const {
        auto k = minisign::parse_public_key(ours->public_base64());
        EXPECT_TRUE(k.ok()) << k.error();
        return k.ok() ? *k : minisign::PublicKey{};
    }
    // By default a signature is checked against kPackage with "0.5.0" as the announced version.
    Status check(const std::string& sig, const std::string& package = kPackage,
                 const std::string& announced = "0.5.0") const {
        return minisign::verify_package(key(), sig, package, announced);
    }

    const MinisignKey* ours = &halyx_desktop::testing::test_keys().ours;
    const MinisignKey* other = &halyx_desktop::testing::test_keys().other;
};

}  // namespace

// The two-line key file and the bare base64 key must give the same key id and key bytes.
TEST_F(Minisign, PublicKeysInBothForms) {
    auto from_file = minisign::parse_public_key_file(ours->public_text());
    ASSERT_TRUE(from_file.ok()) << from_file.error();
    auto from_base64 = minisign::parse_public_key(ours->public_base64());
    ASSERT_TRUE(from_base64.ok()) << from_base64.error();
    EXPECT_EQ(from_file->key_id, from_base64->key_id);
    EXPECT_EQ(from_file->key, from_base64->key);

    // The project's own key, as the context carries it.
    const std::string builtin = context::kUpdaterPublicKey;
    EXPECT_EQ(builtin.size(), 152u);
    EXPECT_TRUE(minisign::parse_public_key(builtin).ok());
}

// raw is the decoded key line. Cases change it by truncation, one extra byte or a different first
// two bytes, and then re-encode it so only the content is wrong. Lines ending in "\r\n" are
// refused as well.
TEST_F(Minisign, MalformedPublicKeysAreRefused) {
    const std::string text = ours->public_text();
    const std::string key_line = lines_of(text).at(1);
    const std::string raw = decode(key_line);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"one line", lines_of(text).at(0) + "\n"},
        {"a third line", text + "extra\n"},
        {"no untrusted comment", with_line(text, 0, "comment: minisign public key")},
        {"base64 error", with_line(text, 1, key_line.substr(0, 10) + "*" + key_line.substr(11))},
        {"short key", with_line(text, 1, encode(raw.substr(0, 41)))},
        {"long key", with_line(text, 1, encode(raw + "x"))},
        {"other algorithm", with_line(text, 1, encode("ED" + raw.substr(2)))},
        {"carriage returns", lines_of(text).at(0) + "\r\n" + key_line + "\r\n"},
    };
    for (const auto& [name, bad] : cases) EXPECT_FALSE(minisign::parse_public_key_file(bad).ok()) << name;
    // The bare base64 form is refused when it is not base64 or has one character too many.
    EXPECT_FALSE(minisign::parse_public_key("not base64!").ok());
    EXPECT_FALSE(minisign::parse_public_key(ours->public_base64() + "A").ok());
}

// Both the prehashed and the legacy forms must parse, report their form, keep the trusted comment
// exactly, verify, and fail once a single byte is appended to the package.
TEST_F(Minisign, BothSignatureFormsVerify) {
    for (bool prehashed : {true, false}) {
        const std::string sig = ours->sign(kPackage, "version:0.5.0\tfile:halyx-desktop", prehashed);
        auto parsed = minisign::parse_signature(sig);
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_EQ(parsed->prehashed, prehashed);
        EXPECT_EQ(parsed->trusted_comment, "version:0.5.0\tfile:halyx-desktop");
        EXPECT_TRUE(check(sig).ok()) << (prehashed ? "prehashed" : "legacy");
        EXPECT_FALSE(check(sig, kPackage + " ").ok()) << "tampered package, " << (prehashed ? "prehashed" : "legacy");
    }
    // An empty package is still a package.
    EXPECT_TRUE(check(ours->sign("", "version:0.5.0"), "").ok());
}

// Every case must fail verification. A signature from the other key is refused even when bytes 2
// to 9 of its decoded line are replaced with our signature's, so a matching key id alone does not
// pass.
TEST_F(Minisign, TamperedSignaturesAreRefused) {
    const std::string sig = ours->sign(kPackage, "version:0.5.0");
    const auto lines = lines_of(sig);
    const std::string theirs = other->sign(kPackage, "version:0.5.0");
    const std::string our_key_id = decode(lines[1]).substr(2, 8);
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"another key", theirs},
        {"another key claiming our key id",
         edit_signature_line(theirs, [&](std::string& raw) { raw.replace(2, 8, our_key_id); })},
        {"wrong key id", edit_signature_line(sig, [](std::string& raw) { raw[2] ^= 1; })},
        {"changed signature", edit_signature_line(sig, [](std::string& raw) { raw[20] ^= 1; })},
        {"unknown algorithm", edit_signature_line(sig, [](std::string& raw) { raw[1] = 'x'; })},
        {"legacy algorithm named on a prehashed signature",
         edit_signature_line(sig, [](std::string& raw) { raw[1] = 'd'; })},
        {"short signature line", edit_signature_line(sig, [](std::string& raw) { raw.pop_back(); })},
        {"long signature line", edit_signature_line(sig, [](std::string& raw) { raw += 'x'; })},
        {"base64 error", with_line(sig, 1, "!" + lines[1].substr(1))},
        {"missing padding", with_line(sig, 1, lines[1].substr(0, lines[1].size() - 1))},
        {"changed trusted comment", with_line(sig, 2, "trusted comment: version:0.5.1")},
        {"no trusted comment prefix", with_line(sig, 2, "version:0.5.0")},
        {"no untrusted comment prefix", with_line(sig, 0, "signature from minisign secret key")},
        {"changed global signature", with_line(sig, 3, encode(std::string(64, 'a')))},
        {"short global signature", with_line(sig, 3, encode(std::string(63, 'a')))},
        {"missing line", join({lines[0], lines[1], lines[2]})},
        {"extra line", sig + "\n"},
        {"carriage returns", lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n" + lines[3] + "\r\n"},
        {"empty", ""},
    };
    // st is kept by name so a failing case can be inspected in a debugger; only its ok() is
    // checked.
    for (const auto& [name, bad] : cases) {
        Status st = check(bad);
        EXPECT_FALSE(st.ok()) << name;
    }
    // The unchanged file without its last line feed is still the same signature.
    EXPECT_TRUE(check(sig.substr(0, sig.size() - 1)).ok());
}

// Leading "v"s are skipped on either side before the strings are compared as versions, pre-release
// and build metadata included. Values that do not parse as versions ("nightly", "0.5") are
// compared byte for byte. The first tab-separated field that starts with "version:" is the one
// used.
TEST_F(Minisign, TheSignedVersionMustBeTheAnnouncedOne) {
    struct Case {
        const char* comment;
        const char* announced;
        bool accepted;
    };
    const Case cases[] = {
        {"version:0.5.0", "0.5.0", true},
        {"timestamp:1\tversion:0.5.0\tfile:x", "0.5.0", true},
        {"version:v0.4.2", "0.4.2", true},
        {"version:0.4.2", "vv0.4.2", true},
        {"version:0.4.2", "0.4.3", false},
        {"version:0.5.0-rc.1", "0.5.0", false},
        {"version:0.5.0+build.2", "0.5.0", false},   // build metadata counts here
        {"version:0.5.0+build.2", "0.5.0+build.2", true},
        {"version:nightly", "nightly", true},        // not versions: byte for byte
        {"version:nightly", "Nightly", false},
        {"version:0.5", "v0.5", false},              // "v" is skipped only for parsing
        {"version: 0.5.0", "0.5.0", false},
        {"timestamp:1\tfile:x", "0.5.0", false},     // a signed version is required
        {"", "0.5.0", false},
        {"file:version:0.5.0", "0.5.0", false},      // the field must start with it
        {"version:0.5.0\tversion:0.6.0", "0.5.0", true},  // the first such field counts
        {"version:0.6.0\tversion:0.5.0", "0.5.0", false},
    };
    // Each row checks the comment rule alone, without a signature.
    for (const auto& c : cases) {
        EXPECT_EQ(minisign::check_signed_version(c.comment, c.announced).ok(), c.accepted)
            << c.comment << " / " << c.announced;
    }
    // Through the whole check: the comment is covered by the signature.
    EXPECT_TRUE(check(ours->sign(kPackage, "version:v0.5.0"), kPackage, "0.5.0").ok());
    // A valid signature is still refused when its signed version differs from the announced one.
    EXPECT_FALSE(check(ours->sign(kPackage, "version:0.5.0"), kPackage, "0.5.1").ok());
    // A trusted comment with no version field fails the whole check.
    EXPECT_FALSE(check(ours->sign(kPackage, "file:halyx-desktop"), kPackage, "0.5.0").ok());
}
