// What a development or test build trusts for the service host besides the
// public roots: the PEM certificates of HALYX_DEV_CA_FILE, compiled in. A
// release build has none, and nothing here acts.
#pragma once

typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitWebView WebKitWebView;

namespace halyx_desktop::shell::gtk {

// Lets the web views accept the file's own certificates for the service host.
void allow_development_certificates(WebKitWebContext* context);

// WebKit accepts only the exact certificates it was given, while the file
// usually holds a local CA. When a page of the service host fails TLS, the
// presented chain is checked against the file's certificates; when it
// verifies, that certificate is allowed for the host and the page loads again.
void trust_development_ca(WebKitWebView* view);

}  // namespace halyx_desktop::shell::gtk
