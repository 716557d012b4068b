// alert(), confirm() and prompt() of a page as the application's own dialogs:
// titled like the page's window, with our button texts. A confirmation starts
// on its cancel button, so Enter never confirms a deletion unread.
#include "platform/gtk_app.h"

namespace platform {

namespace {

constexpr char kCancelText[] = "取消";
constexpr char kOkText[] = "确定";

// One open dialog: the page waits on `request` until it is answered. The view
// is held too, since answering reaches back into it.
struct PendingDialog {
  WebKitScriptDialog* request = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* entry = nullptr;
  bool answered = false;
};

void answer(PendingDialog* p, bool ok) {
  if (p->answered) return;
  p->answered = true;
  switch (webkit_script_dialog_get_dialog_type(p->request)) {
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_confirm_set_confirmed(p->request, ok ? TRUE : FALSE);
      break;
    case WEBKIT_SCRIPT_DIALOG_PROMPT:
      // Left unset, the prompt answers null: a cancel.
      if (ok) webkit_script_dialog_prompt_set_text(p->request, gtk_entry_get_text(GTK_ENTRY(p->entry)));
      break;
    default:
      break;
  }
  webkit_script_dialog_close(p->request);
  webkit_script_dialog_unref(p->request);
  g_object_unref(p->view);
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  answer(static_cast<PendingDialog*>(data), response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Also reached when the page's window goes away with the dialog still open.
void on_dialog_destroy(GtkWidget*, gpointer data) { answer(static_cast<PendingDialog*>(data), false); }

void free_pending(gpointer data, GClosure*) { delete static_cast<PendingDialog*>(data); }

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* request, gpointer window) {
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
  // No page of ours asks before unloading: that one keeps WebKit's own box.
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
  const bool asks = type != WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWindow* parent = GTK_WINDOW(window);

  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             asks ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                             webkit_script_dialog_get_message(request));
  const char* title = gtk_window_get_title(parent);
  gtk_window_set_title(GTK_WINDOW(dialog), title ? title : "");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);

  auto* pending = new PendingDialog{webkit_script_dialog_ref(request), WEBKIT_WEB_VIEW(g_object_ref(view))};
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
    pending->entry = gtk_entry_new();
    const char* text = webkit_script_dialog_prompt_get_default_text(request);
    gtk_entry_set_text(GTK_ENTRY(pending->entry), text ? text : "");
    gtk_entry_set_activates_default(GTK_ENTRY(pending->entry), TRUE);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    gtk_box_pack_end(GTK_BOX(area), pending->entry, FALSE, FALSE, 0);
    gtk_widget_show(pending->entry);
  }

  GtkWidget* cancel = asks ? gtk_dialog_add_button(GTK_DIALOG(dialog), kCancelText, GTK_RESPONSE_CANCEL) : nullptr;
  GtkWidget* ok = gtk_dialog_add_button(GTK_DIALOG(dialog), kOkText, GTK_RESPONSE_OK);
  const bool cancel_first = cancel && type != WEBKIT_SCRIPT_DIALOG_PROMPT;
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), cancel_first ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK);

  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  g_signal_connect_data(dialog, "destroy", G_CALLBACK(on_dialog_destroy), pending, free_pending, GConnectFlags{});
  // Show from the start which button Enter presses.
  gtk_window_set_focus_visible(GTK_WINDOW(dialog), TRUE);
  gtk_widget_show(dialog);
  gtk_widget_grab_focus(pending->entry ? pending->entry : (cancel_first ? cancel : ok));
  return TRUE;
}

}  // namespace

void connect_script_dialogs(WebKitWebView* view, GtkWidget* window) {
  g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), window);
}

}  // namespace platform
