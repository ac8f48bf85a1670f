// The self-update's readers of outside input: the update feed, Minisign
// public keys and signatures, the signed-version rule, and the ELF reader
// that decides whether a package is a program for this machine. One source, one
// executable per reader: HALYX_FUZZ_ENTRY names the function below.
#include <sodium.h>

#include <algorithm>

#include "core/semver.h"
#include "fuzz.h"
#include "updates/elf.h"
#include "updates/feed.h"
#include "updates/minisign.h"

using namespace halyx_desktop;
using namespace halyx_desktop::updates;
using fuzz::expect;

namespace {

std::string base64(const std::string& bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating zero
    return out;
}

template <class Bytes>
std::string raw(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string key_file(const minisign::PublicKey& key) {
    return "untrusted comment: minisign public key\n" + base64("Ed" + raw(key.key_id) + raw(key.key)) + "\n";
}

std::string signature_file(const minisign::Signature& sig) {
    return "untrusted comment: signature\n" +
           base64(std::string(sig.prehashed ? "ED" : "Ed") + raw(sig.key_id) + raw(sig.signature)) +
           "\ntrusted comment: " + sig.trusted_comment + "\n" + base64(raw(sig.global_signature)) + "\n";
}

// A key pair of this run, and a signature made with it the way minisign does.
struct Signer {
    minisign::PublicKey key;
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> secret{};

    Signer() {
        expect(sodium_init() >= 0, "libsodium starts");
        crypto_sign_keypair(key.key.data(), secret.data());
        randombytes_buf(key.key_id.data(), key.key_id.size());
    }

    minisign::Signature sign(std::string_view package, std::string trusted_comment) const {
        minisign::Signature sig;
        sig.prehashed = true;
        sig.key_id = key.key_id;
        std::array<unsigned char, 64> hash{};
        crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(package.data()),
                           package.size(), nullptr, 0);
        crypto_sign_detached(sig.signature.data(), nullptr, hash.data(), hash.size(), secret.data());
        sig.trusted_comment = std::move(trusted_comment);
        const std::string global = raw(sig.signature) + sig.trusted_comment;
        crypto_sign_detached(sig.global_signature.data(), nullptr, reinterpret_cast<const unsigned char*>(global.data()),
                             global.size(), secret.data());
        return sig;
    }
};

const Signer& signer() {
    static const Signer s;
    return s;
}

}  // namespace

namespace entry {

// The feed offers only a newer version, and only this platform's entry.
void feed(std::string_view text) {
    const SemVer running{0, 4, 1, "", ""};
    auto offered = read_feed(text, running, "linux-x86_64");
    auto record = json_record::read<Feed>(text);
    if (record) {
        auto written = json_record::write(*record);
        expect(written.ok(), "a feed that was read can be written");
        auto again = json_record::read<Feed>(*written);
        expect(again.ok() && json_record::write(*again).value() == *written, "the written feed reads back the same");
    }
    if (!offered || !*offered) return;
    expect(record.ok(), "an offer comes from a feed record");
    auto version = SemVer::parse(skip_leading_v((*offered)->version));
    expect(version.ok() && compare_precedence(*version, running) > 0, "only a newer version is offered");
    const auto& platform = record->platforms.at("linux-x86_64");
    expect((*offered)->url == platform.url && (*offered)->signature == platform.signature,
           "the offer is this platform's entry");
}

// A key that reads is the key its file names.
void minisign_key(std::string_view text) {
    if (sodium_init() < 0) return;
    auto key = minisign::parse_public_key_file(text);
    if (key) {
        auto again = minisign::parse_public_key_file(key_file(*key));
        expect(again.ok() && again->key == key->key && again->key_id == key->key_id, "a key file round-trips");
    }
    auto compiled = minisign::parse_public_key(text);
    if (compiled) {
        auto again = minisign::parse_public_key(base64(key_file(*compiled)));
        expect(again.ok() && again->key == compiled->key, "a compiled-in key round-trips");
    }
}

// A signature that reads is the signature its file names, and none made
// without the key verifies.
void minisign_signature(std::string_view text) {
    auto sig = minisign::parse_signature(text);
    if (!sig) return;
    auto again = minisign::parse_signature(signature_file(*sig));
    expect(again.ok() && again->prehashed == sig->prehashed && again->key_id == sig->key_id &&
               again->signature == sig->signature && again->trusted_comment == sig->trusted_comment &&
               again->global_signature == sig->global_signature,
           "a signature file round-trips");
    auto for_our_key = *sig;
    for_our_key.key_id = signer().key.key_id;
    expect(!minisign::verify(signer().key, for_our_key, "package").ok(), "no signature verifies without the key");
}

// The rule holds between every version and itself, both ways round, and a
// real signature passes exactly when the rule does. The input is the trusted
// comment, a zero byte, and the announced version.
void signed_version(std::string_view text) {
    const auto zero = text.find('\0');
    const std::string_view comment = text.substr(0, zero);
    const std::string_view announced = zero == std::string_view::npos ? std::string_view() : text.substr(zero + 1);
    const bool passes = minisign::check_signed_version(comment, announced).ok();

    if (announced.find('\t') == std::string_view::npos) {
        const std::string own = "version:" + std::string(announced);
        expect(minisign::check_signed_version(own, announced).ok(), "a version is signed for itself");
        const auto field = comment.find("version:");
        if (comment.find('\t') == std::string_view::npos && field == 0) {
            const std::string swapped = "version:" + std::string(announced);
            expect(minisign::check_signed_version(swapped, comment.substr(8)).ok() == passes,
                   "the rule is symmetric");
        }
    }
    if (auto v = SemVer::parse(announced)) {
        auto again = SemVer::parse(v->to_string());
        expect(again.ok() && *again == *v, "a semantic version round-trips");
    }

    if (comment.find('\n') != std::string_view::npos) return;  // not one line of a signature file
    const std::string package = "#!/bin/sh\necho update\n";
    const std::string file = signature_file(signer().sign(package, std::string(comment)));
    expect(minisign::verify_package(signer().key, file, package, announced).ok() == passes,
           "a real signature passes exactly when its version does");
    expect(minisign::verify_package(signer().key, file, package, std::nullopt).ok(),
           "a real signature verifies");
}

// A file that reads has the header that reads alone; its interpreter is an
// absolute path taken whole from the bytes, with its NUL; and bytes added at
// the end change nothing of what it says.
void elf(std::string_view bytes) {
    const auto file = read_elf(bytes);
    const auto header = read_elf_header(bytes);
    if (!file) return;
    expect(header && *header == file->header, "a file that reads has a header that reads as the same");
    if (file->interpreter) {
        const std::string& path = *file->interpreter;
        expect(path.starts_with('/') && path.find('\0') == std::string::npos, "the interpreter is an absolute path");
        expect(bytes.find(path + '\0') != std::string_view::npos, "the interpreter is read from the bytes");
    }
    const auto longer = read_elf(std::string(bytes) + "trailing bytes");
    expect(longer && longer->header == file->header && longer->interpreter == file->interpreter &&
               longer->pie_flag == file->pie_flag && longer->audit == file->audit,
           "bytes at the end change nothing");
}

}  // namespace entry

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    entry::HALYX_FUZZ_ENTRY(fuzz::as_text(data, size));
    return 0;
}
