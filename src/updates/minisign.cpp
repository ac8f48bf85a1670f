/*
 * Parses Minisign public key and signature files and checks a package against them with libsodium.
 * verify_package parses the signature file and runs verify, which checks three things in order:
 * the key id, the Ed25519 signature over the package or its BLAKE2b hash, and the global signature
 * over the trusted comment. It then matches the version named in that comment against the
 * announced one when one is given. parse_public_key, parse_signature and verify call ready before
 * using the library.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "core/semver.h"

namespace halyx_desktop::updates::minisign {

namespace {

// Both files' first line must start with kUntrusted; a signature's third line must start with
// kTrusted, and the rest of that line becomes the trusted comment.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
// Reaches the user when the updater cannot be built, so it is a sentence.
constexpr const char* kBadKey = "The updater's public key is not a valid Minisign key";

Status ready() {
    // Safe to call from several threads and more than once.
    if (sodium_init() < 0) return fail("The signature library could not start");
    return success();
}

// The lines of a file: each ends with a line feed, except that the last may
// lack it. An empty text has no lines.
std::vector<std::string_view> lines_of(std::string_view text) {
    // For example, "a\nb\n" gives the lines "a" and "b", while "a\n\n" gives "a" and an empty
    // line, so a blank line at a file's end counts as a line.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) {
            lines.push_back(text);
            break;
        }
        lines.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Standard base64 with padding, decoding to exactly size bytes.
template <std::size_t N>
bool decode_exact(std::string_view text, std::array<std::uint8_t, N>& out) {
    // A text that decodes to more than N bytes overflows the buffer, which sodium refuses.
    std::size_t written = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    // written == N rejects a text that decodes to fewer bytes, and the end check rejects trailing
    // characters at which sodium stopped without consuming them.
    return written == N && end == text.data() + text.size();
}

bool decode_exact(std::string_view text, std::string& out) {
    // Every 4 base64 characters decode to at most 3 bytes, so 56 characters get a 45-byte buffer,
    // which is later shrunk to the bytes actually written.
    out.assign(text.size() / 4 * 3 + 3, '\0');
    std::size_t written = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &written, &end, sodium_base64_VARIANT_ORIGINAL) != 0)
        return false;
    // Trailing characters that sodium stopped at make the decode fail instead of being silently
    // dropped.
    if (end != text.data() + text.size()) return false;
    out.resize(written);
    return true;
}

}  // namespace

Result<PublicKey> parse_public_key_file(std::string_view text) {
    const auto invalid = [] { return fail(kBadKey); };
    const auto lines = lines_of(text);
    // A key file is exactly two lines, so a line feed after the second line is allowed, but a
    // further blank line makes a third line and fails.
    if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return invalid();
    // The 42 bytes are the 2-byte algorithm tag, the 8-byte key id at offset 2 and the 32-byte
    // Ed25519 key at offset 10.
    std::array<std::uint8_t, 42> raw{};
    if (!decode_exact(lines[1], raw)) return invalid();
    // Keys accept only the "Ed" tag, while signatures also take "ED".
    if (raw[0] != 'E' || raw[1] != 'd') return invalid();
    PublicKey key;
    std::copy_n(raw.begin() + 2, 8, key.key_id.begin());
    std::copy_n(raw.begin() + 10, 32, key.key.begin());
    return key;
}

Result<PublicKey> parse_public_key(std::string_view base64_of_file) {
    if (Status st = ready(); !st) return fail(st.error());
    std::string file;
    // The argument is the whole key file in base64, so it is decoded once before its two lines are
    // split.
    if (!decode_exact(base64_of_file, file)) return fail(kBadKey);
    return parse_public_key_file(file);
}

Result<Signature> parse_signature(std::string_view text) {
    if (Status st = ready(); !st) return fail(st.error());
    const auto invalid = [] { return fail("the signature is not a Minisign signature"); };
    const auto lines = lines_of(text);
    if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return invalid();
    // The 74 bytes are the 2-byte tag, the 8-byte key id at offset 2 and the 64-byte signature at
    // offset 10.
    std::array<std::uint8_t, 74> raw{};
    if (!decode_exact(lines[1], raw)) return invalid();
    Signature sig;
    // "Ed" signs the package bytes themselves and "ED" signs their 64-byte BLAKE2b hash; verify
    // uses prehashed to choose the message.
    if (raw[0] == 'E' && raw[1] == 'd')
        sig.prehashed = false;
    else if (raw[0] == 'E' && raw[1] == 'D')
        sig.prehashed = true;
    else
        return fail("the signature's algorithm is not supported");
    std::copy_n(raw.begin() + 2, 8, sig.key_id.begin());
    std::copy_n(raw.begin() + 10, 64, sig.signature.begin());
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    // The fourth line is the global signature, which verify checks over the signature bytes
    // followed by the trusted comment.
    if (!decode_exact(lines[3], sig.global_signature)) return invalid();
    return sig;
}

Status verify(const PublicKey& key, const Signature& signature, std::string_view package) {
    if (Status st = ready(); !st) return st;
    // The 8-byte ids are compared before any Ed25519 work, so a package signed with another key
    // gets its own message.
    if (signature.key_id != key.key_id) return fail("the package was signed with another key");

    const auto* data = reinterpret_cast<const unsigned char*>(package.data());
    std::size_t size = package.size();
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    static_assert(crypto_generichash_BYTES_MAX == 64);
    // For a prehashed signature the 64-byte hash replaces the package as the signed message,
    // whatever the package's size.
    if (signature.prehashed) {
        if (crypto_generichash(hash.data(), hash.size(), data, size, nullptr, 0) != 0)
            return fail("the package could not be hashed");
        data = hash.data();
        size = hash.size();
    }
    if (crypto_sign_verify_detached(signature.signature.data(), data, size, key.key.data()) != 0)
        return fail("the package's signature is not valid");

    // The global signature covers the 64 signature bytes followed by the trusted comment, so an
    // edited trusted comment, and with it the signed version, fails here.
    std::string global(signature.signature.begin(), signature.signature.end());
    global += signature.trusted_comment;
    if (crypto_sign_verify_detached(signature.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                                    key.key.data()) != 0)
        return fail("the signature's trusted comment is not valid");
    return success();
}

Status check_signed_version(std::string_view trusted_comment, std::string_view announced) {
    constexpr std::string_view kVersion = "version:";
    std::optional<std::string_view> signed_version;
    std::string_view rest = trusted_comment;
    // The trusted comment is split at tabs, and the first field that starts with "version:" wins:
    // "timestamp:1\tversion:v0.5.0" gives "v0.5.0".
    for (;;) {
        const auto tab = rest.find('\t');
        const auto field = rest.substr(0, tab);
        if (field.starts_with(kVersion)) {
            signed_version = field.substr(kVersion.size());
            break;
        }
        if (tab == std::string_view::npos) break;
        rest.remove_prefix(tab + 1);
    }
    if (!signed_version) return fail("the signature names no version");

    auto ours = SemVer::parse(skip_leading_v(*signed_version));
    auto theirs = SemVer::parse(skip_leading_v(announced));
    // When both sides parse, they are compared as versions after leading "v"s are skipped, so
    // "v0.5.0" matches "0.5.0"; if either fails to parse, the raw texts must be identical.
    const bool same = ours && theirs ? *ours == *theirs : *signed_version == announced;
    if (!same) return fail("the signature is for another version");
    return success();
}

Status verify_package(const PublicKey& key, std::string_view signature_file, std::string_view package,
                      std::optional<std::string_view> announced_version) {
    auto signature = parse_signature(signature_file);
    if (!signature) return fail(signature.error());
    if (Status st = verify(key, *signature, package); !st) return st;
    // Without an announced version only the signature is checked, and the trusted comment's
    // version is never read.
    if (!announced_version) return success();
    return check_signed_version(signature->trusted_comment, *announced_version);
}

}  // namespace halyx_desktop::updates::minisign
