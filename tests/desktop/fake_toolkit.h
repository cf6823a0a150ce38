// A toolkit table filled with fakes that record what the front end asks for, so its logic can
// be tested without a display: widgets are plain records, dialogs answer from a script, and
// asynchronous launches wait until the test completes them.
//
// One FakeToolkit is active at a time (the fakes are plain C function pointers and reach it
// through a global); create it in the test fixture.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app.h"
#include "desktop/toolkit_api.h"

namespace zorva::desktop::fake {

struct Widget {
  std::string kind;  // "label", "button", "check", "progress", "window", "message-dialog", ...
  std::string text;  // label text, button label, or a dialog's primary text
  std::optional<std::string> tooltip;
  std::set<std::string> classes;
  bool sensitive = true;
  bool active = false;
  bool destroyed = false;
  bool shown = false;

  // Labels.
  float xalign = -1.0f;
  std::optional<GtkJustification> justify;
  bool line_wrap = false;
  std::optional<PangoWrapMode> wrap_mode;

  // Progress bar.
  double fraction = 0.0;
  int fraction_sets = 0;
  int pulses = 0;
  bool last_was_pulse = false;

  // Button labels actually set after creation.
  int label_sets = 0;

  // Size, margins and packing.
  int request_width = -2;
  int request_height = -2;
  bool hexpand = false;
  bool vexpand = false;
  int border_width = -1;
  int margin_start = -1;
  int margin_end = -1;
  std::vector<Widget*> children;
  bool packed_expand = false;
  bool packed_fill = false;

  // Dialogs.
  std::string title;
  std::string secondary_text;
  GtkWindow* transient_parent = nullptr;
  int flags = 0;
  std::optional<GtkMessageType> message_type;
  std::vector<std::pair<std::string, int>> buttons;
  std::optional<int> default_response;
  int default_width = -2;
  int default_height = -2;
  int runs = 0;

  // File choosers.
  std::optional<GtkFileChooserAction> chooser_action;
  bool select_multiple = false;
  bool local_only = false;
  std::optional<std::string> current_folder;
  std::string filter_name;
  std::vector<std::string> filter_patterns;

  // Text views (the view doubles as its buffer).
  bool editable = true;
  bool cursor_visible = true;
  std::optional<GtkWrapMode> text_wrap;
  int left_margin = -1;
  int right_margin = -1;
  int top_margin = -1;
  std::string buffer_text;

  // Drawing and the brand card.
  int allocated_width = 0;
  int allocated_height = 0;
  GtkStateFlags state_flags = GTK_STATE_FLAG_NORMAL;
  bool mapped = true;
  int redraws = 0;

  // Variants: the string array and the string of an (ass) tuple.
  std::vector<std::string> variant_items;
  std::string variant_text;
};

// What a dialog's run answers, and what a file chooser then reports as chosen.
struct DialogAnswer {
  gint response = GTK_RESPONSE_CANCEL;
  std::vector<std::string> file_names;   // gtk_file_chooser_get_filenames
  std::optional<std::string> file_name;  // gtk_file_chooser_get_filename
};

inline DialogAnswer Answer(gint response) {
  DialogAnswer answer;
  answer.response = response;
  return answer;
}
inline DialogAnswer ChooseFilesAnswer(std::vector<std::string> names) {
  DialogAnswer answer;
  answer.response = GTK_RESPONSE_ACCEPT;
  answer.file_names = std::move(names);
  return answer;
}
inline DialogAnswer ChooseFolderAnswer(std::optional<std::string> folder) {
  DialogAnswer answer;
  answer.response = GTK_RESPONSE_ACCEPT;
  answer.file_name = std::move(folder);
  return answer;
}

struct PendingLaunch {
  std::string uri;
  GAsyncReadyCallback callback = nullptr;
  gpointer user_data = nullptr;
};

// A method call on the session bus, waiting for the test to answer it.
struct PendingBusCall {
  std::string bus_name;
  std::string object_path;
  std::string interface_name;
  std::string method;
  std::vector<std::string> items;  // the (ass) parameters
  std::string text;
  int timeout_ms = 0;
  GAsyncReadyCallback callback = nullptr;
  gpointer user_data = nullptr;
};

class FakeToolkit {
 public:
  FakeToolkit();
  ~FakeToolkit();
  FakeToolkit(const FakeToolkit&) = delete;
  FakeToolkit& operator=(const FakeToolkit&) = delete;

  ToolkitApi& api() { return api_; }

  Widget* NewWidget(const std::string& kind);
  static Widget& Of(const void* widget) { return *static_cast<Widget*>(const_cast<void*>(widget)); }
  static GtkWidget* Handle(Widget* widget) { return reinterpret_cast<GtkWidget*>(widget); }

  // Every dialog created, in order.
  std::vector<Widget*> dialogs;
  // Answers for the next dialog runs, in order; with none left a run answers Cancel.
  std::deque<DialogAnswer> answers;
  // Called inside every dialog run, before the answer is taken (for looking at the App then).
  std::function<void(Widget& dialog)> on_run;
  // Dialog constructors return null while set.
  bool refuse_dialogs = false;

  std::vector<PendingLaunch> launches;
  // Completes the oldest pending launch with the given outcome.
  void CompleteLaunch(bool success);

  bool file_uri_unavailable = false;  // g_file_get_uri returns null; otherwise "file://" + path

  // The session bus: unavailable unless a test makes it available (g_bus_get_sync then fails
  // with an error, as without a bus).
  bool session_bus_available = false;
  std::vector<PendingBusCall> bus_calls;
  // Completes the oldest pending bus call: with a reply, or with an error.
  void CompleteBusCall(bool success);
  int variants_unreffed = 0;
  bool bus_call_outcome = true;

  std::int64_t monotonic_time_us = 0;
  std::int64_t frame_time_us = 0;
  bool animations_enabled = true;
  std::vector<std::pair<GtkTickCallback, gpointer>> tick_callbacks;  // index + 1 is the id
  std::set<guint> removed_ticks;

  // Counts of releases, to see that everything handed out is given back.
  int strings_freed = 0;
  int objects_unreffed = 0;
  int errors_freed = 0;
  int lists_freed = 0;
  int css_providers_created = 0;
  std::vector<std::string> css_loaded;

  // The session: whether the main window has the keyboard, the cookie the next inhibition gets
  // (0: the session offers none), and each notification sent as "id: title / body".
  bool window_active = false;
  guint next_inhibit_cookie = 7;
  std::vector<std::string> notifications;

  // Sources added with g_timeout_add, in order (index + 1 is the id); they run when a test says.
  std::vector<std::pair<GSourceFunc, gpointer>> timeouts;

  std::vector<std::string> calls;  // names of calls worth counting, in order
  int CountCalls(const std::string& name) const;

  // Internal to the fakes: each chooser's answer after its run, the nodes of the name lists
  // handed out, and the outcome of the launch being completed.
  std::map<Widget*, DialogAnswer> chosen;
  std::deque<GSList> list_nodes;
  bool launch_outcome = true;

 private:
  // The session's fakes: focus, inhibitions, notifications and timeouts.
  void FakeSession();

  ToolkitApi api_{};
  std::deque<std::unique_ptr<Widget>> widgets_;
};

// The currently active fake toolkit.
FakeToolkit& Current();

// An App on the fake toolkit with the main window's workflow widgets, in `language`.
std::unique_ptr<App> MakeApp(FakeToolkit& toolkit, Language language = Language::English);

}  // namespace zorva::desktop::fake
