// A real GTK application for a desktop test, and what the tests do with its
// windows and web views.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/bridge.h"
#include "shell/gtk/gtk_windows.h"
#include "shell/shell.h"

namespace halyx_desktop::testing {

// Runs body as the set-up step of a real GTK application with the compiled-in
// context (local pages included), then ends its loop. The local pages' calls
// go to handler, by default the application's own dispatcher.
void on_desktop(const std::function<void(shell::App&, shell::gtk::GtkWindows&)>& body,
                shell::CommandHandler handler = {});

// Keeps a picture of the window under <build>/screenshots/ for people to look at.
void save_screenshot(GtkWidget* window, const std::string& name);

// Evaluates a script expression in the page's own world and answers its value
// as JSON; a script error or a value JSON cannot hold fails the test.
nlohmann::json evaluate(WebKitWebView* view, const std::string& expression);

// Turns the loop until the expression is true in the page. Until then a
// script error counts as "not yet" (a page still loading may have no body);
// a wait that ends with the expression still throwing fails the test with
// its error as well as answering false.
bool wait_for(WebKitWebView* view, const std::string& expression,
              std::chrono::milliseconds limit = std::chrono::seconds(20));

// The shown parts of the page (elements the selector picks that have a box)
// that do not show whole: each is scrolled into view, the page never sideways,
// and must then lie, with its own text, inside the view and inside every box
// that clips it (a part taller than one of those only across: its own parts
// are looked at one by one). Answers how each of those lies (its name, its
// text's start, its box and the view's size); an empty array when all show
// whole. The page is left scrolled to its top.
nlohmann::json parts_not_whole(WebKitWebView* view, const std::string& selector);

}  // namespace halyx_desktop::testing
