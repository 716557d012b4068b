// Service workers. WebKit's network process fetches and updates a worker
// script by itself (the update check a navigation starts, a navigation
// preload), outside any page, so the page rules that keep the harness
// session to its origin never see those requests. No page of ours needs a
// worker: every view goes without, and what earlier runs stored is removed.
#include <cstdio>
#include <string_view>

#include "platform/gtk_app.h"

namespace platform {

namespace {

constexpr std::string_view kWorkerFeatures[] = {"ServiceWorkers", "ServiceWorkerNavigationPreload"};

void on_registrations_removed(GObject* data, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(data), result, &error)) {
    std::fprintf(stderr, "[platform] stored service workers not removed: %s\n",
                 error && error->message ? error->message : "unknown error");
    g_clear_error(&error);
  }
}

}  // namespace

bool switch_off_service_workers(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  bool switched_off = false;
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string_view id = webkit_feature_get_identifier(feature);
    for (auto name : kWorkerFeatures) {
      if (id != name) continue;
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
      if (name == kWorkerFeatures[0]) switched_off = !webkit_settings_get_feature_enabled(settings, feature);
    }
  }
  webkit_feature_list_unref(features);
  if (!switched_off) std::fputs("[platform] this WebKit cannot switch service workers off\n", stderr);
  return switched_off;
}

void remove_service_worker_registrations(WebKitWebsiteDataManager* data) {
  webkit_website_data_manager_clear(data, WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS, 0, nullptr,
                                    on_registrations_removed, nullptr);
}

}  // namespace platform
