/*
 * Creates a development certificate chain for a local TLS server once per directory: a self-signed
 * P-256 CA and a localhost server certificate that the CA signs, stored as PEM files.
 * ensure_certificates returns the paths unchanged when all four files exist. Otherwise it
 * generates both keys and builds the CA first, because the server certificate takes its issuer
 * name and authority key identifier from it. It then writes the server key, the CA, the server
 * certificate and a trust bundle. Keys and certificates live in unique_ptr wrappers, so early
 * returns free them.
 */
#include "standin/certificates.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

namespace halyx_standin {

namespace {

// Deleters that let unique_ptr release OpenSSL keys and certificates with their matching free
// functions.
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* x) const { X509_free(x); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Builds one extension from OpenSSL's config-string syntax and appends it. The context names the
// issuer and subject, so "hash" and "keyid" values come from their public keys. X509_add_ext
// stores a copy, so the local extension is freed on both outcomes.
bool add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext) return false;
    const bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// A null issuer makes the certificate self-signed, with its issuer name equal to its own subject.
// signer is the private key that signs it: the CA's own key for the CA, and the CA's key for the
// server.
Cert make_certificate(EVP_PKEY* key, EVP_PKEY* signer, X509* issuer, bool ca, const char* common_name) {
    Cert cert(X509_new());
    if (!cert) return nullptr;
    // The value 2 means X.509 v3, which is needed for the extensions below.
    X509_set_version(cert.get(), 2);
    unsigned char serial_bytes[16];
    RAND_bytes(serial_bytes, sizeof serial_bytes);
    // Clearing the top bit keeps the 16-byte random serial positive as a DER INTEGER.
    serial_bytes[0] &= 0x7f;
    BIGNUM* serial = BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr);
    BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
    BN_free(serial);
    // The certificate is valid from 3600 s in the past until 60*60*24*825 = 71,280,000 s (825
    // days) ahead.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 825);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Halyx development"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name),
                               -1, -1, 0);
    X509* issuer_cert = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer_cert));
    bool ok = true;
    if (ca) {
        ok = add_extension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
             add_extension(cert.get(), issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign") &&
             add_extension(cert.get(), issuer_cert, NID_subject_key_identifier, "hash");
    } else {
        ok = add_extension(cert.get(), issuer_cert, NID_basic_constraints, "critical,CA:FALSE") &&
             add_extension(cert.get(), issuer_cert, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
             add_extension(cert.get(), issuer_cert, NID_ext_key_usage, "serverAuth") &&
             add_extension(cert.get(), issuer_cert, NID_subject_key_identifier, "hash") &&
             add_extension(cert.get(), issuer_cert, NID_authority_key_identifier, "keyid") &&
             add_extension(cert.get(), issuer_cert, NID_subject_alt_name,
                           "DNS:localhost,IP:127.0.0.1,IP:::1");
    }
    // A failed extension or signature yields null, and the unique_ptr frees the partly built
    // certificate.
    if (!ok || X509_sign(cert.get(), signer, EVP_sha256()) == 0) return nullptr;
    return cert;
}

// data points into the memory BIO's buffer, so it is copied into the string before the BIO is
// freed.
std::string cert_pem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

// Works like cert_pem, but writes the private key unencrypted, with no cipher and no passphrase.
std::string key_pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string pem(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return pem;
}

// Truncates any existing file. For secret files, owner-only read/write is applied after the file
// is created and before the text goes in. Returns false if opening or writing fails.
bool write(const std::filesystem::path& path, const std::string& text, bool secret) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    if (secret)
        std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    out << text;
    return static_cast<bool>(out);
}

}  // namespace

std::optional<Certificates> ensure_certificates(const std::filesystem::path& dir, std::string& error) {
    Certificates files{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem", dir / "trust.pem"};
    std::error_code ec;
    // If any one of the four files is missing, all of them are regenerated from new keys.
    if (std::filesystem::exists(files.ca, ec) && std::filesystem::exists(files.server_cert, ec) &&
        std::filesystem::exists(files.server_key, ec) && std::filesystem::exists(files.trust, ec))
        return files;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        error = "cannot create " + dir.string() + ": " + ec.message();
        return std::nullopt;
    }
    Key ca_key(EVP_EC_gen("P-256"));
    Key server_key(EVP_EC_gen("P-256"));
    if (!ca_key || !server_key) {
        error = "cannot generate keys";
        return std::nullopt;
    }
    Cert ca = make_certificate(ca_key.get(), ca_key.get(), nullptr, true, "Halyx development CA");
    if (!ca) {
        error = "cannot create the CA certificate";
        return std::nullopt;
    }
    // The CA certificate is passed as issuer for the server's issuer name and authority key
    // identifier.
    Cert server = make_certificate(server_key.get(), ca_key.get(), ca.get(), false, "localhost");
    if (!server) {
        error = "cannot create the server certificate";
        return std::nullopt;
    }
    const std::string ca_text = cert_pem(ca.get());
    const std::string server_text = cert_pem(server.get());
    // The CA key is not kept: nothing else is ever signed with it.
    if (!write(files.server_key, key_pem(server_key.get()), true) || !write(files.ca, ca_text, false) ||
        !write(files.server_cert, server_text, false) || !write(files.trust, ca_text + server_text, false)) {
        error = "cannot write the certificates into " + dir.string();
        return std::nullopt;
    }
    return files;
}

// Returns the file's bytes unchanged, or an empty string if it cannot be opened.
std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace halyx_standin
