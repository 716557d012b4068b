// The views' context menus, without their download items: "Download Linked
// File" and the like fetch their address outside the page, where the page
// rules do not reach, so a link in a frame of another origin would be sent
// the harness session. Nothing such a download fetches would be saved
// anyway (only the harness page's own downloads are, gtk_downloads.cpp).
#include <vector>

#include "platform/gtk_app.h"

namespace platform {

namespace {

bool fetches_outside_the_page(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK:
    case WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK:
      return true;
    default:
      return false;
  }
}

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*, gpointer) {
  std::vector<WebKitContextMenuItem*> dropped;
  for (GList* item = webkit_context_menu_get_items(menu); item; item = item->next) {
    auto* entry = WEBKIT_CONTEXT_MENU_ITEM(item->data);
    if (fetches_outside_the_page(webkit_context_menu_item_get_stock_action(entry))) dropped.push_back(entry);
  }
  for (auto* entry : dropped) webkit_context_menu_remove(menu, entry);
  return FALSE;
}

}  // namespace

void connect_context_menu(WebKitWebView* view) {
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), nullptr);
}

}  // namespace platform
