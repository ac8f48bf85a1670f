/*
 * Splits the compiled-in PEM text into single certificates and applies them to the host of the
 * build's service URL. Up front, each certificate is allowed for that host on the web context.
 * When a page of that host later fails TLS, the presented certificate is checked against each
 * embedded one. On success it is allowed and the failing address is loaded again, once per
 * distinct certificate.
 */
#include "shell/gtk/dev_trust.h"

#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/build_config.h"
#include "core/certificates.h"
#include "core/url.h"

namespace halyx_desktop::shell::gtk {

namespace {

void for_each_development_certificate(const std::function<void(GTlsCertificate*)>& visit) {
    const std::string_view pem = embedded_dev_certificates();
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    std::size_t start = 0;
    // Each piece runs from the end of the previous END marker through the next one, so any text
    // between certificates goes with the following piece. A piece that does not parse is skipped
    // and the scan goes on.
    for (auto end = pem.find(kEnd, start); end != std::string_view::npos; end = pem.find(kEnd, start)) {
        std::string one(pem.substr(start, end + kEnd.size() - start));
        start = end + kEnd.size();
        GError* error = nullptr;
        GTlsCertificate* cert = g_tls_certificate_new_from_pem(one.c_str(), -1, &error);
        if (!cert) {
            g_error_free(error);
            continue;
        }
        visit(cert);
        g_object_unref(cert);
    }
}

std::optional<url::Url> service_url() {
    auto service = url::parse(build::kServiceUrl);
    if (!service || service->host.empty()) return std::nullopt;
    return *service;
}

// The presented certificate (with the chain the server sent) verifies for
// the host against one of the file's certificates.
bool verifies_for(GTlsCertificate* presented, const url::Url& service) {
    const auto port = service.port ? *service.port : url::default_port(service.scheme).value_or(443);
    GSocketConnectable* identity = g_network_address_new(service.host.c_str(), port);
    bool verified = false;
    for_each_development_certificate([&](GTlsCertificate* trusted) {
        // A verify result of 0 means no flags were raised; once one certificate verifies, the rest
        // are not tried.
        if (!verified) verified = g_tls_certificate_verify(presented, identity, trusted) == 0;
    });
    g_object_unref(identity);
    return verified;
}

gboolean on_tls_errors(WebKitWebView* view, gchar* failing_uri, GTlsCertificate* certificate,
                       GTlsCertificateFlags, gpointer) {
    auto service = service_url();
    auto failing = url::parse(failing_uri ? failing_uri : "");
    if (!service || !failing || failing->host != service->host || !certificate) return FALSE;
    if (!verifies_for(certificate, *service)) return FALSE;
    // Once per certificate: should the load fail again, it stays failed.
    static std::set<std::string> allowed;  // main thread only
    gchar* pem = nullptr;
    g_object_get(certificate, "certificate-pem", &pem, nullptr);
    // A null PEM, or one already in the set, counts as not first. A second TLS failure with the
    // same certificate then returns FALSE, and that load stays failed.
    const bool first = pem && allowed.insert(pem).second;
    g_free(pem);
    if (!first) return FALSE;
    webkit_web_context_allow_tls_certificate_for_host(webkit_web_view_get_context(view), certificate,
                                                      service->host.c_str());
    // The reload retries the page now that its certificate is allowed for the host. Returning TRUE
    // marks the failure as handled by this callback.
    webkit_web_view_load_uri(view, failing_uri);
    return TRUE;
}

}  // namespace

void allow_development_certificates(WebKitWebContext* context) {
    auto service = service_url();
    if (!service) return;
    for_each_development_certificate([&](GTlsCertificate* cert) {
        webkit_web_context_allow_tls_certificate_for_host(context, cert, service->host.c_str());
    });
}

void trust_development_ca(WebKitWebView* view) {
    // With no embedded certificates, as in a release build, the handler is never connected.
    if (embedded_dev_certificates().empty()) return;
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_errors), nullptr);
}

}  // namespace halyx_desktop::shell::gtk
