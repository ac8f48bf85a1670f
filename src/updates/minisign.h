// Minisign signatures of update packages, verified with libsodium.
//
// Public-key file (two lines):
//     untrusted comment: <text>
//     base64("Ed" | key id (8 bytes) | Ed25519 public key (32 bytes))
// Signature file (four lines):
//     untrusted comment: <text>
//     base64(algorithm (2 bytes) | key id (8) | signature (64))
//     trusted comment: <text>
//     base64(global signature (64))
// The algorithm is "Ed" (the signature covers the file itself) or "ED" (it
// covers the file's BLAKE2b-512 hash). The global signature covers the
// signature bytes followed by the trusted comment's text, so the comment
// cannot be changed without the key.
//
// Reading is strict: lines end with a line feed (the last one may lack it),
// nothing follows the last line, base64 is the standard alphabet with padding
// and decodes to exactly the expected length. Anything else refuses the key
// or signature.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace halyx_desktop::updates::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public-key file.
Result<PublicKey> parse_public_key_file(std::string_view text);
// The compiled-in form: base64 of the whole public-key file.
Result<PublicKey> parse_public_key(std::string_view base64_of_file);

// The text of a signature file.
Result<Signature> parse_signature(std::string_view text);

// Checks the key id, the signature over the package and the global signature
// over the signature and its trusted comment.
Status verify(const PublicKey& key, const Signature& signature, std::string_view package);

// The signed-version rule: the trusted comment's first tab-separated field
// that starts with "version:" names the signed version, which must be the
// announced one (leading "v"s aside: equal as semantic versions, or byte for
// byte when either is no semantic version). No such field refuses.
Status check_signed_version(std::string_view trusted_comment, std::string_view announced);

// Everything a downloaded package must pass before it is kept: the signature
// file read and verified against the key, then the signed-version rule
// against the announced version unless none is given.
Status verify_package(const PublicKey& key, std::string_view signature_file, std::string_view package,
                      std::optional<std::string_view> announced_version);

}  // namespace halyx_desktop::updates::minisign
