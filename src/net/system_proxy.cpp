#include "net/system_proxy.h"

#include <gio/gio.h>

#include <string_view>

namespace halyx_desktop::net {

Result<std::string> curl_proxy_from(const std::vector<std::string>& proxies) {
    for (const auto& proxy : proxies) {
        if (proxy == "direct://") return std::string();
        const std::string_view p = proxy;
        if (p.starts_with("http://") || p.starts_with("https://") || p.starts_with("socks4://") ||
            p.starts_with("socks4a://"))
            return proxy;
        // GLib's SOCKS5 client hands the host name to the proxy, which
        // resolves it; libcurl does the same with "socks5h".
        if (p.starts_with("socks5://")) return "socks5h://" + proxy.substr(9);
        // Another kind of proxy (an ftp:// one, say): the next may do.
    }
    return fail("the system's proxy settings name no proxy that can be used");
}

Result<std::string> curl_proxy_for(const std::string& url, std::stop_token stop) {
    GCancellable* cancellable = g_cancellable_new();
    GError* error = nullptr;
    gchar** proxies = nullptr;
    {
        std::stop_callback cancel(stop, [cancellable] { g_cancellable_cancel(cancellable); });
        proxies = g_proxy_resolver_lookup(g_proxy_resolver_get_default(), url.c_str(), cancellable, &error);
    }
    g_object_unref(cancellable);
    if (!proxies) {
        std::string text = error ? error->message : "the system's proxy settings could not be read";
        g_clear_error(&error);
        return fail(text);
    }
    std::vector<std::string> answer;
    for (gchar** p = proxies; *p; ++p) answer.emplace_back(*p);
    g_strfreev(proxies);
    return curl_proxy_from(answer);
}

}  // namespace halyx_desktop::net
