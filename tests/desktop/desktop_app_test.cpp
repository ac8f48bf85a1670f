// The desktop tests' own helpers, where a loaded machine shows their faults.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstring>
#include <string>

#include "desktop_app.h"
#include "pump.h"

using namespace halyx_desktop;
using namespace std::chrono_literals;
using halyx_desktop::testing::evaluate;
using halyx_desktop::testing::on_desktop;
using halyx_desktop::testing::pump_until;
using halyx_desktop::testing::wait_for;

namespace {

// Serves one page whose head comes at once and whose body a second later, as
// a slow server or a busy machine delivers a page: for that second the new
// document is there without a body.
class LatePageServer {
public:
    LatePageServer() {
        server_ = soup_server_new(nullptr, nullptr);
        soup_server_add_handler(server_, "/late", &LatePageServer::serve, nullptr, nullptr);
        GError* error = nullptr;
        if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        GSList* uris = soup_server_get_uris(server_);
        port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~LatePageServer() {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
    std::string address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/late"; }

private:
    static void serve(SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer) {
        SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
        soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
        soup_message_headers_replace(headers, "Content-Type", "text/html; charset=utf-8");
        soup_server_message_set_status(msg, 200, nullptr);
        // Past the first 512 bytes, which the client holds back to look at
        // what kind of file comes.
        const std::string head =
            "<!doctype html><html><head><title>late</title><!--" + std::string(2048, ' ') + "--></head>";
        soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY, head.data(),
                                 head.size());
        g_timeout_add(
            1000,
            [](gpointer data) -> gboolean {
                auto* later = static_cast<SoupServerMessage*>(data);
                static constexpr const char* kBody = "<body>sign in</body></html>";
                SoupMessageBody* body = soup_server_message_get_response_body(later);
                soup_message_body_append(body, SOUP_MEMORY_STATIC, kBody, std::strlen(kBody));
                soup_message_body_complete(body);
                soup_server_message_unpause(later);
                g_object_unref(later);
                return G_SOURCE_REMOVE;
            },
            g_object_ref(msg));
    }

    SoupServer* server_ = nullptr;
    int port_ = 0;
};

}  // namespace

// A wait that starts while the page has no body yet waits for it, and a wait
// whose expression throws to the end says why it failed.
TEST(WaitFor, APageStillWithoutItsBodyIsNotYet) {
    on_desktop([](shell::App&, shell::gtk::GtkWindows&) {
        LatePageServer server;
        GtkWidget* window = gtk_offscreen_window_new();
        auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        gtk_widget_show_all(window);
        bool committed = false;
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                             if (event == WEBKIT_LOAD_COMMITTED) *static_cast<bool*>(data) = true;
                         }),
                         &committed);
        webkit_web_view_load_uri(view, server.address().c_str());
        ASSERT_TRUE(pump_until([&] { return committed; }, 20s));
        ASSERT_EQ(evaluate(view, "document.body === null"), true) << "the page had its body already";

        EXPECT_TRUE(wait_for(view, "document.body.innerText === 'sign in'"));

        EXPECT_NONFATAL_FAILURE(EXPECT_FALSE(wait_for(view, "document.body.nothing.here", 300ms)),
                                "TypeError: undefined is not an object");
        g_signal_handlers_disconnect_by_data(view, &committed);
        gtk_widget_destroy(window);
    });
}
