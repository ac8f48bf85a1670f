// A development CA and a server certificate for localhost, generated once
// into a directory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace halyx_standin {

struct Certificates {
    std::filesystem::path ca;           // the CA certificate
    std::filesystem::path server_cert;  // the server certificate (localhost, 127.0.0.1, ::1)
    std::filesystem::path server_key;
    // The CA and the server certificate together: what a development build
    // names in HALYX_DEV_CA_FILE (the web view trusts a server certificate
    // itself, libcurl the CA).
    std::filesystem::path trust;
};

// Creates the files unless they exist; error is set on failure.
std::optional<Certificates> ensure_certificates(const std::filesystem::path& dir, std::string& error);

std::string read_text(const std::filesystem::path& path);

}  // namespace halyx_standin
