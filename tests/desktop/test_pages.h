// What the window tests serve and watch: a page server on the loopback, the
// web processes of this process, the system's handler for addresses.
#pragma once

#include <libsoup/soup.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace halyx_desktop::testing {

// Records every request path and serves the pages it was given. It runs on
// the main loop, which the tests turn.
struct PageServer {
    SoupServer* server = nullptr;
    int port = 0;
    std::map<std::string, std::string> pages;
    std::map<std::string, std::string> redirects;  // path: where it sends the client
    // path under /files/: the Content-Disposition it comes with, in place of
    // one that names it as its path ends
    std::map<std::string, std::string> dispositions;
    std::map<std::string, unsigned> slow;           // path: milliseconds before it answers
    std::vector<std::string> requests;
    // Under /held/: the answers whose first part went out, until finish().
    std::map<std::string, SoupServerMessage*> held;

    explicit PageServer(std::map<std::string, std::string> served, int on_port = 0) : pages(std::move(served)) {
        server = soup_server_new(nullptr, nullptr);
        soup_server_add_handler(server, nullptr, &PageServer::serve, this, nullptr);
        GError* error = nullptr;
        if (!soup_server_listen_local(server, on_port, SOUP_SERVER_LISTEN_IPV4_ONLY, &error)) {
            ADD_FAILURE() << error->message;
            g_error_free(error);
            return;
        }
        GSList* uris = soup_server_get_uris(server);
        port = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~PageServer() {
        for (const auto& [path, msg] : held) g_object_unref(msg);
        soup_server_disconnect(server);
        g_object_unref(server);
    }

    static void serve(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
        auto* self = static_cast<PageServer*>(data);
        self->requests.emplace_back(path);
        if (auto delay = self->slow.find(path); delay != self->slow.end()) {
            // The answer is ready; it goes out once the time is up.
            soup_server_message_pause(msg);
            g_timeout_add(delay->second, +[](gpointer m) {
                soup_server_message_unpause(static_cast<SoupServerMessage*>(m));
                g_object_unref(m);
                return G_SOURCE_REMOVE;
            }, g_object_ref(msg));
        }
        if (auto to = self->redirects.find(path); to != self->redirects.end()) {
            soup_server_message_set_redirect(msg, 302, to->second.c_str());
            return;
        }
        // Whatever is under /files/ comes as a file to save, named as its path
        // ends; under /stalls/ as one whose first part comes and never the rest;
        // under /held/ as one whose first part comes and the rest at finish().
        const std::string_view file(path);
        if (file.starts_with("/files/") || file.starts_with("/stalls/") || file.starts_with("/held/")) {
            const std::string name(file.substr(file.rfind('/') + 1));
            const auto disposition = self->dispositions.find(path);
            SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
            soup_message_headers_append(headers, "Content-Disposition",
                                        disposition != self->dispositions.end()
                                            ? disposition->second.c_str()
                                            : ("attachment; filename=\"" + name + "\"").c_str());
            soup_server_message_set_status(msg, 200, nullptr);
            const std::string body = "saved " + name + "\n";
            if (file.starts_with("/stalls/") || file.starts_with("/held/")) {
                // Enough for the client to have looked at what it is.
                const std::string part = first_part();
                soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
                soup_message_headers_set_content_type(headers, "application/octet-stream", nullptr);
                soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY, part.data(),
                                         part.size());
                if (file.starts_with("/held/")) {
                    if (auto before = self->held.find(path); before != self->held.end()) g_object_unref(before->second);
                    self->held[path] = SOUP_SERVER_MESSAGE(g_object_ref(msg));
                }
                return;
            }
            soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, body.data(), body.size());
            return;
        }
        auto it = self->pages.find(path);
        if (it == self->pages.end()) {
            soup_server_message_set_status(msg, 404, nullptr);
            return;
        }
        soup_server_message_set_status(msg, 200, nullptr);
        soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_COPY, it->second.data(),
                                         it->second.size());
    }
    // The first part of what /stalls/ and /held/ send.
    static std::string first_part() { return std::string(64 * 1024, 'x'); }
    // Sends the rest of a /held/ answer, "saved <name>\n", and ends it: the
    // whole file is first_part() and that.
    void finish(const std::string& path) {
        auto it = held.find(path);
        if (it == held.end()) {
            ADD_FAILURE() << path << " was not asked for";
            return;
        }
        const std::string rest = "saved " + path.substr(path.rfind('/') + 1) + "\n";
        SoupMessageBody* body = soup_server_message_get_response_body(it->second);
        soup_message_body_append(body, SOUP_MEMORY_COPY, rest.data(), rest.size());
        soup_message_body_complete(body);
        soup_server_message_unpause(it->second);
        g_object_unref(it->second);
        held.erase(it);
    }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }
    std::vector<std::string> seen() const { return requests; }
    // How many times the path was asked for.
    long times(const std::string& path) const { return std::count(requests.begin(), requests.end(), path); }
};

// A page's script that does `then` once the page's own server answers "go"
// at `path` (a PageServer's pages may change while it runs). Two moves of a
// page's main frame that a script makes one after the other must wait so:
// on a loaded machine the second stops the first while it is still being
// decided, before it is asked of its server. A move stops the page's fetch
// under way, so a failed one asks again.
std::string once_told(const std::string& path, const std::string& then);

// This process's living web processes (descendants of it, whatever runs them).
int web_processes();
// Ends every one of them at once, as the kernel's out-of-memory killer would;
// how many there were.
int kill_web_processes();

// Makes the system's handler for http a script that writes each address it
// gets to a line of `opened`. GLib keeps the XDG directories from its first
// use, so only a fresh process sees them: false when this one had used them.
bool record_opened_addresses(const std::filesystem::path& temp, const std::filesystem::path& opened);

}  // namespace halyx_desktop::testing
