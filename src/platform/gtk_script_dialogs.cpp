// alert(), confirm() and prompt() of a page as the application's own dialogs:
// titled like the page's window, with our button texts. A confirmation starts
// on its cancel button, so Enter never confirms a deletion unread. Only the
// window's top document is asked for: its dialogs come behind the run's mark
// (frame_guard.h), and every other is answered as cancelled at once, so no
// frame, whatever its state, can freeze the top page or pass for the app.
// The top document's own are all shown, however many and however quick: a
// user deletes row after row. One asked right after the last answer offers
// to show no more of this page's, as browsers do; only the user's tick
// silences the page, until its window loads another document. The print
// dialog and pointer lock likewise follow only the top document's marked
// request; every other permission a page asks for is refused.
#include <memory>
#include <string>
#include <string_view>

#include "platform/api/frame_guard.h"
#include "platform/gtk_app.h"

namespace platform {

namespace {

constexpr char kCancelText[] = "取消";
constexpr char kOkText[] = "确定";

// A dialog asked for within this long of the last one's answer follows it
// in a run, and offers to stop the page's dialogs.
constexpr gint64 kSuccessionUs = 3 * G_USEC_PER_SEC;
constexpr char kStopText[] = "不再显示此页面的对话框(_N)";
// A marked print or pointer lock request is good for the next such request
// within this long.
constexpr gint64 kRequestFreshUs = 2 * G_USEC_PER_SEC;

// One view's last answer, whether the user stopped its document's dialogs,
// and the top document's open requests.
struct DialogPace {
  GtkWidget* window = nullptr;
  std::string mark;
  gint64 last_answer_us = 0;
  bool stopped = false;
  unsigned document = 0;  // counts the top documents committed
  gint64 print_asked_us = 0;
  gint64 lock_asked_us = 0;
};

// True once for a marked request made within kRequestFreshUs.
bool take_request(gint64& asked_us) {
  bool fresh = asked_us != 0 && g_get_monotonic_time() - asked_us < kRequestFreshUs;
  asked_us = 0;
  return fresh;
}

// One open dialog: the page waits on `request` until it is answered. The view
// is held too, since answering reaches back into it.
struct PendingDialog {
  WebKitScriptDialog* request = nullptr;
  WebKitWebView* view = nullptr;
  GtkWidget* entry = nullptr;
  GtkWidget* stop = nullptr;  // "show no more", when offered
  std::shared_ptr<DialogPace> pace;  // outlives the view's handlers if need be
  unsigned document = 0;             // the document that asked
  bool answered = false;
};

void answer(PendingDialog* p, bool ok) {
  if (p->answered) return;
  p->answered = true;
  p->pace->last_answer_us = g_get_monotonic_time();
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
  auto* pending = static_cast<PendingDialog*>(data);
  // A tick stops the document that asked, not one that has replaced it.
  if (pending->stop && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(pending->stop)) &&
      pending->document == pending->pace->document)
    pending->pace->stopped = true;
  answer(pending, response == GTK_RESPONSE_OK);
  gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Also reached when the page's window goes away with the dialog still open.
void on_dialog_destroy(GtkWidget*, gpointer data) { answer(static_cast<PendingDialog*>(data), false); }

void free_pending(gpointer data, GClosure*) { delete static_cast<PendingDialog*>(data); }

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* request, gpointer pace_ptr) {
  const auto& pace = *static_cast<std::shared_ptr<DialogPace>*>(pace_ptr);
  const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
  // No page of ours asks before unloading, and the question carries no mark:
  // the window leaves the page unasked, so no frame can hold it there.
  if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(request, TRUE);
    return TRUE;
  }
  const char* raw = webkit_script_dialog_get_message(request);
  std::string_view message = raw ? raw : "";
  // Unmarked: not the top document's. Unset, a prompt answers null; a
  // confirmation is answered no.
  auto answer_cancelled = [&] {
    if (type == WEBKIT_SCRIPT_DIALOG_CONFIRM) webkit_script_dialog_confirm_set_confirmed(request, FALSE);
    return TRUE;
  };
  if (pace->mark.empty() || !message.starts_with(pace->mark)) return answer_cancelled();
  message.remove_prefix(pace->mark.size());
  if (type == WEBKIT_SCRIPT_DIALOG_ALERT && message.starts_with(kMarkedRequest)) {
    message.remove_prefix(kMarkedRequest.size());
    if (message == kPrintRequest) pace->print_asked_us = g_get_monotonic_time();
    if (message == kPointerLockRequest) pace->lock_asked_us = g_get_monotonic_time();
    return TRUE;
  }
  if (pace->stopped) return answer_cancelled();
  const bool in_run =
      pace->last_answer_us != 0 && g_get_monotonic_time() - pace->last_answer_us < kSuccessionUs;
  const bool asks = type != WEBKIT_SCRIPT_DIALOG_ALERT;
  GtkWindow* parent = GTK_WINDOW(pace->window);

  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             asks ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO, GTK_BUTTONS_NONE, "%s",
                                             std::string(message).c_str());
  const char* title = gtk_window_get_title(parent);
  gtk_window_set_title(GTK_WINDOW(dialog), title ? title : "");
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);

  auto* pending =
      new PendingDialog{webkit_script_dialog_ref(request), WEBKIT_WEB_VIEW(g_object_ref(view)), nullptr, nullptr, pace,
                        pace->document};
  // Last in the box: packed from its end, first.
  if (in_run) {
    pending->stop = gtk_check_button_new_with_mnemonic(kStopText);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    gtk_box_pack_end(GTK_BOX(area), pending->stop, FALSE, FALSE, 0);
    gtk_widget_show(pending->stop);
  }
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

// Refused, the print() call returns at once and nothing opens.
gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer pace_ptr) {
  const auto& pace = *static_cast<std::shared_ptr<DialogPace>*>(pace_ptr);
  return take_request(pace->print_asked_us) ? FALSE : TRUE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer pace_ptr) {
  const auto& pace = *static_cast<std::shared_ptr<DialogPace>*>(pace_ptr);
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request) && take_request(pace->lock_asked_us))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

// A new document of the window's own asks afresh.
void on_dialog_view_load(WebKitWebView*, WebKitLoadEvent event, gpointer pace_ptr) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  const auto& pace = *static_cast<std::shared_ptr<DialogPace>*>(pace_ptr);
  pace->stopped = false;
  pace->last_answer_us = 0;
  ++pace->document;
}

void free_pace(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<DialogPace>*>(data); }

}  // namespace

void connect_script_dialogs(WebKitWebView* view, GtkWidget* window, const std::string& mark) {
  auto pace = std::make_shared<DialogPace>();
  pace->window = window;
  pace->mark = mark;
  g_signal_connect_data(view, "script-dialog", G_CALLBACK(on_script_dialog), new std::shared_ptr<DialogPace>(pace),
                        free_pace, GConnectFlags{});
  g_signal_connect_data(view, "print", G_CALLBACK(on_print), new std::shared_ptr<DialogPace>(pace), free_pace,
                        GConnectFlags{});
  g_signal_connect_data(view, "permission-request", G_CALLBACK(on_permission_request),
                        new std::shared_ptr<DialogPace>(pace), free_pace, GConnectFlags{});
  g_signal_connect_data(view, "load-changed", G_CALLBACK(on_dialog_view_load), new std::shared_ptr<DialogPace>(pace),
                        free_pace, GConnectFlags{});
}

}  // namespace platform
