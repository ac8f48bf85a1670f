/* The platform floor for the footprint benchmark: one GTK window, one WebKit
 * web view, one page. halyx_bench_webkit URL [CERTIFICATE HOST] */
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 2) return 2;
    if (argc > 3) /* the stand-in's development certificate, as the program trusts it */
        webkit_web_context_allow_tls_certificate_for_host(
            webkit_web_context_get_default(), g_tls_certificate_new_from_file(argv[2], NULL), argv[3]);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view = webkit_web_view_new();
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 850);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
