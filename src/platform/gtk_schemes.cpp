// The page scheme (embedded pages) and the PDF scheme (library files).
#include <sys/stat.h>

#include <string>

#include "platform/api/asset_path.h"
#include "platform/api/bridge_message.h"
#include "platform/api/mime_type.h"
#include "platform/api/page_rules.h"
#include "platform/api/pages.h"
#include "platform/gtk_app.h"

namespace platform {

namespace {

void finish_status(WebKitURISchemeRequest* request, int status, const char* reason) {
  static constexpr char kBody[] = "";
  GInputStream* stream = g_memory_input_stream_new_from_data(kBody, 0, nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, 0);
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// One header besides the content type, or none.
struct ExtraHeader {
  const char* name = nullptr;
  std::string value;
};

void finish_stream(WebKitURISchemeRequest* request, GInputStream* stream, gint64 size, std::string_view type,
                   const ExtraHeader& extra = {}) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(type).c_str());
  if (extra.name) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, extra.name, extra.value.c_str());
    soup_message_headers_append(headers, "Content-Type", std::string(type).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

std::string origin_of(WebKitURISchemeRequest* request, std::string_view scheme) {
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  std::string prefix = std::string(scheme) + "://localhost/";
  return uri.starts_with(prefix) ? prefix : std::string();
}

std::string header_of(WebKitURISchemeRequest* request, const char* name) {
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
  return value ? value : "";
}

void serve_page(WebKitURISchemeRequest* request, gpointer app_ptr) {
  if (origin_of(request, kPageScheme).empty()) return finish_status(request, 404, "Not Found");
  const auto& framer = static_cast<GtkApp*>(app_ptr)->context().framer_origin;
  // Judged by who asks, not by what the browser would let them read: a
  // synchronous request reads any answer.
  if (!page_request_allowed(header_of(request, "Origin"), header_of(request, "Referer"),
                            framer ? framer() : std::nullopt))
    return finish_status(request, 403, "Forbidden");
  // Only the framer origin's pages may frame ours. The page policy holds it
  // too (gtk_page_policy.cpp): WebKit leaves this header of a registered
  // scheme unchecked.
  ExtraHeader policy{"Content-Security-Policy", frame_ancestors_policy(framer ? framer() : std::nullopt)};
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  for (const auto& page : embedded_pages()) {
    if (page.path != path) continue;
    // The page bytes are static: the stream can point at them directly.
    GInputStream* stream = g_memory_input_stream_new_from_data(page.content.data(),
                                                               static_cast<gssize>(page.content.size()), nullptr);
    finish_stream(request, stream, static_cast<gint64>(page.content.size()), mime_type_for(page.path), policy);
    g_object_unref(stream);
    return;
  }
  finish_status(request, 404, "Not Found");
}

void serve_asset(WebKitURISchemeRequest* request, gpointer app_ptr) {
  auto* app = static_cast<GtkApp*>(app_ptr);
  auto data_dir = app->app_data_dir();
  std::string_view path = webkit_uri_scheme_request_get_path(request);
  if (!data_dir || origin_of(request, kAssetScheme).empty() || path.empty())
    return finish_status(request, 404, "Not Found");
  // Only our own pages may read a library file, or learn whether it exists.
  if (!asset_request_allowed(header_of(request, "Origin"), header_of(request, "Referer")))
    return finish_status(request, 403, "Forbidden");
  auto encoded = path_after_token(path, app->asset_token());
  if (!encoded) return finish_status(request, 404, "Not Found");
  auto decoded = percent_decode(*encoded);
  auto file = decoded ? allowed_asset_path(*data_dir, *decoded) : std::nullopt;
  if (!file) return finish_status(request, 404, "Not Found");

  GFile* gfile = g_file_new_for_path(file->c_str());
  GFileInputStream* stream = g_file_read(gfile, nullptr, nullptr);
  g_object_unref(gfile);
  struct stat st {};
  if (!stream || ::stat(file->c_str(), &st) != 0) {
    if (stream) g_object_unref(stream);
    return finish_status(request, 404, "Not Found");
  }
  // Our own pages may read a PDF's bytes (a previewer fetches them); no other origin may.
  finish_stream(request, G_INPUT_STREAM(stream), static_cast<gint64>(st.st_size), "application/pdf",
                {"Access-Control-Allow-Origin", std::string(kPageOrigin)});
  g_object_unref(stream);
}

}  // namespace

void register_schemes(WebKitWebContext* context, GtkApp* app) {
  std::string page(kPageScheme), asset(kAssetScheme);
  webkit_web_context_register_uri_scheme(context, page.c_str(), serve_page, app, nullptr);
  webkit_web_context_register_uri_scheme(context, asset.c_str(), serve_asset, app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const auto& scheme : {page, asset}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
}

}  // namespace platform
