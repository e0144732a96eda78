/* The start-up floor: the least a WebKitGTK program does to show one static
 * page from a custom scheme. Prints "first-frame" when the page's first frame
 * is painted, measured the same way as the launcher does.
 *
 * With FLOOR_PAGE_DIR set it serves the files of that folder instead (plain
 * reads, no compression), so the launcher page's own cost can be told apart
 * from the host's.
 *
 * With FLOOR_URL set it is the floor of the game window instead: one window,
 * no sandbox, opening that address (FLOOR_CERT: a PEM certificate allowed for
 * its host, for a loopback service with a test authority). It prints
 * "open <ms>" just before the window is made and "fcp <ms>" once the page has
 * its first contentful paint, both in milliseconds since the epoch, the
 * clock the page's own performance.timeOrigin counts from.
 *
 * Knobs for the game window's floor (bench/play-feel): FLOOR_SANDBOX=1 runs
 * the web processes in the engine's sandbox, FLOOR_PAINTING=cpu paints on the
 * CPU (default gpu: GL always), FLOOR_WINDOW=fullscreen shows the address full
 * screen (default maximized). FLOOR_COMMANDS=1 starts with the static page in
 * a window of its own and reads commands on standard input instead: "open
 * URL" opens a second window on URL (printing open and fcp as above), "close"
 * closes it; the engine is then already running, as in the program. */
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <webkit2/webkit2.h>

static const char kPage[] =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Floor</title></head>"
    "<body><div id=\"app\">floor</div></body></html>";

static const char *type_of(const char *path) {
  const char *dot = strrchr(path, '.');
  if (!dot) return "application/octet-stream";
  if (!strcmp(dot, ".html")) return "text/html";
  if (!strcmp(dot, ".js")) return "text/javascript";
  if (!strcmp(dot, ".css")) return "text/css";
  if (!strcmp(dot, ".png")) return "image/png";
  return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest *request, gpointer data) {
  const char *dir = data;
  if (dir) {
    const char *path = webkit_uri_scheme_request_get_path(request);
    if (!path || !strcmp(path, "/") || !*path) path = "/index.html";
    char *file = g_build_filename(dir, path, NULL);
    gchar *contents = NULL;
    gsize size = 0;
    if (!g_file_get_contents(file, &contents, &size, NULL)) {
      g_free(file);
      file = g_build_filename(dir, "index.html", NULL);
      path = "/index.html";
      g_file_get_contents(file, &contents, &size, NULL);
    }
    g_free(file);
    GInputStream *stream = g_memory_input_stream_new_from_data(contents, size, g_free);
    WebKitURISchemeResponse *response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_content_type(response, type_of(path));
    SoupMessageHeaders *headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", "floor://localhost");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    return;
  }
  GInputStream *stream = g_memory_input_stream_new_from_data(kPage, sizeof kPage - 1, NULL);
  webkit_uri_scheme_request_finish(request, stream, sizeof kPage - 1, "text/html");
  g_object_unref(stream);
}

static void first_frame(WebKitUserContentManager *m, WebKitJavascriptResult *r, gpointer data) {
  (void)m; (void)r; (void)data;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  printf("first-frame %.6f\n", now.tv_sec + now.tv_nsec / 1e9);
  fflush(stdout);
}

static void painted(GObject *view, GAsyncResult *result, gpointer data);

static gboolean ask_paint(gpointer view) {
  webkit_web_view_evaluate_javascript(
      WEBKIT_WEB_VIEW(view),
      "(() => { const e = performance.getEntriesByName('first-contentful-paint')[0];"
      " return e ? performance.timeOrigin + e.startTime : 0; })()",
      -1, NULL, NULL, NULL, painted, NULL);
  return G_SOURCE_REMOVE;
}

static void painted(GObject *view, GAsyncResult *result, gpointer data) {
  (void)data;
  JSCValue *value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, NULL);
  const double at = value ? jsc_value_to_double(value) : 0;
  if (value) g_object_unref(value);
  if (at > 0) {
    printf("fcp %.3f\n", at);
    fflush(stdout);
    return;
  }
  g_timeout_add(20, ask_paint, view);
}

static void loaded(WebKitWebView *view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event == WEBKIT_LOAD_COMMITTED) ask_paint(view);
}

static void allow_cert(WebKitWebContext *context, const char *url) {
  const char *cert_file = g_getenv("FLOOR_CERT");
  if (cert_file) {
    GTlsCertificate *cert = g_tls_certificate_new_from_file(cert_file, NULL);
    GUri *uri = g_uri_parse(url, G_URI_FLAGS_NONE, NULL);
    if (cert && uri && g_uri_get_host(uri)) webkit_web_context_allow_tls_certificate_for_host(context, cert, g_uri_get_host(uri));
    if (uri) g_uri_unref(uri);
    if (cert) g_object_unref(cert);
  }
}

static void set_up_context(WebKitWebContext *context) {
  const char *sandbox = g_getenv("FLOOR_SANDBOX");
  if (sandbox && !strcmp(sandbox, "1")) webkit_web_context_set_sandbox_enabled(context, TRUE);
}

static GtkWidget *address_window(const char *url, gboolean quit_on_close) {
  WebKitWebContext *context = webkit_web_context_get_default();
  allow_cert(context, url);
  printf("open %.3f\n", g_get_real_time() / 1000.0);
  fflush(stdout);
  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
  const char *mode = g_getenv("FLOOR_WINDOW");
  if (mode && !strcmp(mode, "fullscreen"))
    gtk_window_fullscreen(GTK_WINDOW(window));
  else
    gtk_window_maximize(GTK_WINDOW(window));
  GtkWidget *view = webkit_web_view_new();
  WebKitSettings *settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  const char *painting = g_getenv("FLOOR_PAINTING");
  webkit_settings_set_hardware_acceleration_policy(settings, painting && !strcmp(painting, "cpu")
                                                                 ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                                                 : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  gtk_container_add(GTK_CONTAINER(window), view);
  if (quit_on_close) g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  return window;
}

static int open_address(const char *url) {
  set_up_context(webkit_web_context_get_default());
  address_window(url, TRUE);
  gtk_main();
  return 0;
}

static GtkWidget *second;

static gboolean on_command(GIOChannel *channel, GIOCondition condition, gpointer data) {
  (void)condition; (void)data;
  gchar *line = NULL;
  if (g_io_channel_read_line(channel, &line, NULL, NULL, NULL) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  g_strchomp(line);
  if (!strncmp(line, "open ", 5)) {
    if (second) gtk_widget_destroy(second);
    second = address_window(line + 5, FALSE);
  } else if (!strcmp(line, "close") && second) {
    gtk_widget_destroy(second);
    second = NULL;
  }
  g_free(line);
  return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv) {
  gtk_init(&argc, &argv);
  if (g_getenv("FLOOR_URL")) return open_address(g_getenv("FLOOR_URL"));
  WebKitWebContext *context = webkit_web_context_get_default();
  const char *commands = g_getenv("FLOOR_COMMANDS");
  if (commands && !strcmp(commands, "1")) {
    set_up_context(context);
    GIOChannel *in = g_io_channel_unix_new(0);
    g_io_add_watch(in, G_IO_IN | G_IO_HUP, on_command, NULL);
  }
  const char *dir = g_getenv("FLOOR_PAGE_DIR");
  if (dir) {
    WebKitSecurityManager *security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "floor");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "floor");
  }
  webkit_web_context_register_uri_scheme(context, "floor", serve, (gpointer)dir, NULL);

  WebKitUserContentManager *content = webkit_user_content_manager_new();
  WebKitUserScript *script = webkit_user_script_new(
      "requestAnimationFrame(() => requestAnimationFrame(() => "
      "window.webkit.messageHandlers.firstFrame.postMessage('')));",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler(content, "firstFrame");
  g_signal_connect(content, "script-message-received::firstFrame", G_CALLBACK(first_frame), NULL);

  GtkWidget *window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 720);
  GtkWidget *view = webkit_web_view_new_with_user_content_manager(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
