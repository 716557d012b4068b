// The yardstick for the start-up and bridge benchmark: a bare GTK 3 +
// WebKitGTK program with one window showing the start page from a custom
// scheme, and a script message handler that answers a text at once.
// Started by WebKitWebDriver like the real binary (--automation). With
// --then, the view goes on to that address once the start page has loaded,
// as the real main window goes on to the harness page.
// Usage: bench_bare_webkit [--automation] <page.html> [--then <url>]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string page_html;
std::string then_url;
WebKitWebView* view = nullptr;

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* body = g_memory_input_stream_new_from_data(g_strdup(page_html.c_str()),
                                                           static_cast<gssize>(page_html.size()), g_free);
  webkit_uri_scheme_request_finish(request, body, static_cast<gint64>(page_html.size()), "text/html");
  g_object_unref(body);
}

gboolean answer(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
  gchar* text = jsc_value_to_string(value);
  JSCValue* echo = jsc_value_new_string(jsc_value_get_context(value), text);
  webkit_script_message_reply_return_value(reply, echo);
  g_object_unref(echo);
  g_free(text);
  return TRUE;
}

void go_on(WebKitWebView* loaded, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED || then_url.empty()) return;
  webkit_web_view_load_uri(loaded, then_url.c_str());
  then_url.clear();
}

WebKitWebView* automation_view(WebKitAutomationSession*, gpointer) { return view; }

void automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "bare-webkit");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  gboolean automation = FALSE;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--automation") == 0) {
      automation = TRUE;
      continue;
    }
    if (std::strcmp(argv[i], "--then") == 0 && i + 1 < argc) {
      then_url = argv[++i];
      continue;
    }
    std::ifstream in(argv[i]);
    std::stringstream text;
    text << in.rdbuf();
    page_html = text.str();
  }
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "bare", serve, nullptr, nullptr);
  // As the real binary: automation only when asked for.
  webkit_web_context_set_automation_allowed(context, automation);
  g_signal_connect(context, "automation-started", G_CALLBACK(automation_started), nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(answer), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", nullptr);
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                      "is-controlled-by-automation", automation, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
  g_signal_connect(view, "load-changed", G_CALLBACK(go_on), nullptr);
  webkit_web_view_load_uri(view, "bare://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
