// Minisign key pairs and signatures made by the real minisign command.
#pragma once

#include <filesystem>
#include <string>

#include "support/files.h"
#include "support/process.h"

namespace halyx_desktop::testing {

class MinisignKey {
public:
    // A fresh key pair without a password.
    MinisignKey() : keys_(dir_.path()) {
        run_command("minisign -G -W -p '" + public_file().string() + "' -s '" + secret_file().string() +
                    "' </dev/null >/dev/null 2>&1");
    }
    // The pair key.pub and key.sec in a directory.
    explicit MinisignKey(std::filesystem::path keys) : keys_(std::move(keys)) {}

    std::filesystem::path public_file() const { return keys_ / "key.pub"; }
    std::filesystem::path secret_file() const { return keys_ / "key.sec"; }
    bool made() const { return std::filesystem::exists(public_file()) && std::filesystem::exists(secret_file()); }

    // The public-key file's text, and the compiled-in form: its base64.
    std::string public_text() const { return read_text(public_file()); }
    std::string public_base64() const { return run_command("base64 -w0 '" + public_file().string() + "'"); }

    // The signature file of content. prehashed signs the BLAKE2b-512 hash
    // (minisign's default); otherwise the legacy form over the content itself.
    std::string sign(const std::string& content, const std::string& trusted_comment, bool prehashed = true) const {
        const auto file = dir_ / "package";
        const auto sig = dir_ / "package.minisig";
        write_text(file, content);
        std::filesystem::remove(sig);
        run_command("minisign -S " + std::string(prehashed ? "" : "-l ") + "-s '" + secret_file().string() +
                    "' -m '" + file.string() + "' -x '" + sig.string() + "' -t '" + trusted_comment +
                    "' </dev/null >/dev/null 2>&1");
        return read_text(sig);
    }

private:
    TempDir dir_;  // the signed files, and a fresh pair
    std::filesystem::path keys_;
};

// Two key pairs made once per test program: ours, the one the tests trust,
// and another one.
struct TestKeys {
    MinisignKey ours;
    MinisignKey other;
    bool made() const { return ours.made() && other.made(); }
};

inline const TestKeys& test_keys() {
    static const TestKeys keys;
    return keys;
}

}  // namespace halyx_desktop::testing
