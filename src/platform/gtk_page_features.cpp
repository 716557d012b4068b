// What WebKit does for a page by itself, outside it, where the page rules
// that keep the harness session to its origin never look:
// - service workers: the network process fetches and updates a worker's
//   script (the update check a navigation starts, a navigation preload);
// - Clear-Site-Data: an answer from any local port would clear the cookies of
//   127.0.0.1, which have no port, and so sign the harness page out;
// - the network cache: it revalidates the subresources it remembers of a
//   page, on a navigation to it and at a later start, with the cookies;
// - private click measurement: the network process sends its reports later.
// No page of ours needs any of them: every view goes without, the context
// keeps no cache on disk, and what earlier runs stored is removed.
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gtk_app.h"

namespace platform {

namespace {

struct OffFeature {
  std::string_view id;
  // Shown on the start page when this WebKit cannot switch it off, and no
  // harness page is shown then; empty for one switched off where it can be.
  std::string_view shown_as;
  // A WebKit that does not list service workers has them with no way to
  // switch them off; one that does not list the header predates it.
  bool missing_is_on;
};

constexpr OffFeature kOffFeatures[] = {
    {"ServiceWorkers", "Service Worker", true},
    {"ServiceWorkerNavigationPreload", "", false},
    {"ClearSiteDataHTTPHeader", "Clear-Site-Data 响应头", false},
    // Its reports are sent later by the network process itself.
    {"PrivateClickMeasurement", "", false},
};

// What earlier runs and releases stored: registrations would be matched and
// updated again, were workers ever on, and the cache is of no use now.
constexpr auto kStoredOutsideLoads = static_cast<WebKitWebsiteDataTypes>(
    WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS | WEBKIT_WEBSITE_DATA_DISK_CACHE);

void on_stored_loads_removed(GObject* data, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(data), result, &error)) {
    std::fprintf(stderr, "[platform] stored service workers and cache not removed: %s\n",
                 error && error->message ? error->message : "unknown error");
    g_clear_error(&error);
  }
}

}  // namespace

std::optional<std::string> switch_off_outside_loads(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  bool listed[std::size(kOffFeatures)] = {};
  std::optional<std::string> still_on;
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    const std::string_view id = webkit_feature_get_identifier(feature);
    for (size_t k = 0; k < std::size(kOffFeatures); ++k) {
      const auto& off = kOffFeatures[k];
      if (id != off.id) continue;
      listed[k] = true;
      webkit_settings_set_feature_enabled(settings, feature, FALSE);
      if (!off.shown_as.empty() && !still_on && webkit_settings_get_feature_enabled(settings, feature))
        still_on = std::string(off.shown_as);
    }
  }
  webkit_feature_list_unref(features);
  for (size_t k = 0; k < std::size(kOffFeatures) && !still_on; ++k)
    if (!listed[k] && kOffFeatures[k].missing_is_on) still_on = std::string(kOffFeatures[k].shown_as);
  if (still_on) std::fprintf(stderr, "[platform] this WebKit cannot switch off: %s\n", still_on->c_str());
  return still_on;
}

void keep_no_cache(WebKitWebContext* context) {
  // The document viewer model keeps no network cache at all: nothing is
  // remembered, so nothing is revalidated outside the page.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
}

void remove_stored_outside_loads(WebKitWebsiteDataManager* data) {
  webkit_website_data_manager_clear(data, kStoredOutsideLoads, 0, nullptr, on_stored_loads_removed, nullptr);
}

}  // namespace platform
