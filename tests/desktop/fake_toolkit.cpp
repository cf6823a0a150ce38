/*
 * Stands in for the GTK and GLib calls the desktop code makes through a ToolkitApi table. The
 * constructor fills each entry with a lambda or helper that, instead of drawing, records into
 * plain Widget objects and into the FakeToolkit's public fields: calls, dialogs, answers,
 * launches, bus_calls, timeouts and the counters. Only one FakeToolkit can live at a time. The
 * lambdas capture nothing and reach it through Current(), which reads the file-level pointer the
 * constructor sets and the destructor clears. URI launches and session-bus calls are only queued,
 * and they finish when CompleteLaunch or CompleteBusCall is called, oldest first. MakeApp builds
 * an App wired to the table with fake widgets.
 */
#include "tests/desktop/fake_toolkit.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace zorva::desktop::fake {
namespace {

// Null when no fake exists. Current() throws then, and a second constructor throws while it is
// set.
FakeToolkit* active = nullptr;

// W and H go between toolkit handles and Widgets through FakeToolkit::Of and Handle. The fake's
// style contexts, text buffers, files, settings and variants are Widgets too, cast to the
// toolkit's types.
Widget& W(const void* widget) { return FakeToolkit::Of(widget); }
GtkWidget* H(Widget* widget) { return FakeToolkit::Handle(widget); }

// The first vsnprintf only measures, on a va_copy, because a va_list can be walked once. The
// string is then sized to that length. Passing size() + 1 lets the terminating NUL land in the
// string's own terminator slot, so "%d of %d" with 3 and 10 measures 7 and writes 7 characters
// plus the NUL.
std::string Formatted(const char* format, va_list arguments) {
  va_list copy;
  va_copy(copy, arguments);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(static_cast<std::size_t>(length), '\0');
  std::vsnprintf(text.data(), text.size() + 1, format, arguments);
  return text;
}

// Reads the varargs convention of (text, response) pairs ended by a null text. The first text
// arrives as a named parameter, so each pass reads a response and then the next text. "A", 1, "B",
// 2, nullptr gives two buttons.
void ReadButtons(Widget& dialog, const char* first_text, va_list arguments) {
  for (const char* text = first_text; text != nullptr; text = va_arg(arguments, const char*)) {
    const int response = va_arg(arguments, int);
    dialog.buttons.emplace_back(text, response);
  }
}

// Every dialog gets a "content-area" widget as its first child, which is what
// gtk_dialog_get_content_area hands back. The dialog is also listed in `dialogs` so a test can
// find it after the desktop code has made it.
Widget* NewDialog(const std::string& kind, GtkWindow* parent) {
  Widget* dialog = Current().NewWidget(kind);
  dialog->transient_parent = parent;
  Widget* content = Current().NewWidget("content-area");
  dialog->children.push_back(content);
  Current().dialogs.push_back(dialog);
  return dialog;
}

// Dialogs.
GtkWidget* MessageDialogNew(GtkWindow* parent, GtkDialogFlags flags, GtkMessageType type, GtkButtonsType buttons,
                            const gchar* format, ...) {
  // Recorded before the refusal check, so a dialog that could not be made still shows in `calls`.
  // The null return lets a test drive what the desktop code does when creation fails.
  Current().calls.push_back("gtk_message_dialog_new");
  if (Current().refuse_dialogs) return nullptr;
  Widget* dialog = NewDialog("message-dialog", parent);
  dialog->flags = flags;
  dialog->message_type = type;
  // Standard button sets are not expanded. Any set other than none leaves one placeholder button
  // with response 0.
  if (buttons != GTK_BUTTONS_NONE) dialog->buttons.emplace_back("<standard buttons>", 0);
  va_list arguments;
  va_start(arguments, format);
  dialog->text = Formatted(format, arguments);
  va_end(arguments);
  return H(dialog);
}

// Records no call. The handle must be a dialog this fake made, since it is looked up through W.
void MessageDialogFormatSecondaryText(GtkMessageDialog* dialog, const gchar* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  W(dialog).secondary_text = Formatted(format, arguments);
  va_end(arguments);
}

GtkWidget* DialogNewWithButtons(const gchar* title, GtkWindow* parent, GtkDialogFlags flags, const gchar* first, ...) {
  Current().calls.push_back("gtk_dialog_new_with_buttons");
  if (Current().refuse_dialogs) return nullptr;
  Widget* dialog = NewDialog("dialog", parent);
  dialog->title = title;
  dialog->flags = flags;
  va_list arguments;
  va_start(arguments, first);
  ReadButtons(*dialog, first, arguments);
  va_end(arguments);
  return H(dialog);
}

GtkWidget* FileChooserDialogNew(const gchar* title, GtkWindow* parent, GtkFileChooserAction action, const gchar* first,
                                ...) {
  Current().calls.push_back("gtk_file_chooser_dialog_new");
  if (Current().refuse_dialogs) return nullptr;
  Widget* dialog = NewDialog("file-chooser", parent);
  dialog->title = title;
  dialog->chooser_action = action;
  va_list arguments;
  va_start(arguments, first);
  ReadButtons(*dialog, first, arguments);
  va_end(arguments);
  return H(dialog);
}

// Answers are consumed first in, first out, one per run, whichever dialog is run. With none
// queued, the run returns the response of a default DialogAnswer. on_run is called before an
// answer is taken, so it can inspect the dialog or queue the answer this run will use.
gint DialogRun(GtkDialog* dialog) {
  FakeToolkit& toolkit = Current();
  Widget& self = W(dialog);
  ++self.runs;
  if (toolkit.on_run) toolkit.on_run(self);
  DialogAnswer answer;
  if (!toolkit.answers.empty()) {
    answer = std::move(toolkit.answers.front());
    toolkit.answers.pop_front();
  }
  toolkit.calls.push_back("gtk_dialog_run");
  // Kept on the side so the chooser's getters can answer after the run.
  toolkit.chosen[&self] = std::move(answer);
  return toolkit.chosen[&self].response;
}

// Builds a GSList from the file names of this chooser's last run, in their order. `tail` always
// points at the `next` field still to be filled. The nodes are held in list_nodes, and
// g_slist_free here only counts. Each name is a strdup copy that g_free releases and counts.
GSList* FileChooserGetFilenames(GtkFileChooser* chooser) {
  FakeToolkit& toolkit = Current();
  GSList* head = nullptr;
  GSList** tail = &head;
  for (const std::string& name : toolkit.chosen[&W(chooser)].file_names) {
    toolkit.list_nodes.push_back(GSList{strdup(name.c_str()), nullptr});
    *tail = &toolkit.list_nodes.back();
    tail = &(*tail)->next;
  }
  return head;
}

// A strdup copy for the caller to g_free, or null when the run chose no single name.
gchar* FileChooserGetFilename(GtkFileChooser* chooser) {
  const std::optional<std::string>& name = Current().chosen[&W(chooser)].file_name;
  return name ? strdup(name->c_str()) : nullptr;
}

// Only the (ass) tuple of ShowItems is ever built.
GVariant* VariantNew(const gchar* format, ...) {
  // Any other format aborts the process at once rather than reading the varargs with the wrong
  // layout.
  if (std::strcmp(format, "(^ass)") != 0) std::abort();
  Widget* variant = Current().NewWidget("variant");
  va_list arguments;
  va_start(arguments, format);
  // "(^ass)" takes a null-terminated array of strings followed by one string. The array is copied
  // up to its null, then the string is read.
  for (const char* const* item = va_arg(arguments, const char* const*); *item != nullptr; ++item) {
    variant->variant_items.push_back(*item);
  }
  variant->variant_text = va_arg(arguments, const char*);
  va_end(arguments);
  return reinterpret_cast<GVariant*>(variant);
}

// Allocated with calloc and strdup so that g_error_free's two std::free calls match.
GError* NewError(const char* message) {
  auto* error = static_cast<GError*>(std::calloc(1, sizeof(GError)));
  error->message = strdup(message);
  return error;
}

// Only the animations setting is ever read.
void ObjectGet(gpointer, const gchar* property, ...) {
  // Walks name and pointer pairs until a null name. Each pair must be the animations setting and
  // receives animations_enabled, and any other property aborts.
  va_list arguments;
  va_start(arguments, property);
  for (const char* name = property; name != nullptr; name = va_arg(arguments, const char*)) {
    if (std::strcmp(name, "gtk-enable-animations") != 0) std::abort();
    *va_arg(arguments, gboolean*) = Current().animations_enabled;
  }
  va_end(arguments);
}

}  // namespace

FakeToolkit& Current() {
  if (active == nullptr) throw std::logic_error("no fake toolkit is active");
  return *active;
}

// Compares whole recorded strings, so entries such as "add_class x" or "timeout 500" must be given
// in full.
int FakeToolkit::CountCalls(const std::string& name) const {
  int count = 0;
  for (const std::string& call : calls) count += call == name ? 1 : 0;
  return count;
}

// Each Widget is held through a unique_ptr in widgets_, so its address stays fixed as more are
// added. Every handle therefore lasts as long as the fake; gtk_widget_destroy only marks it.
Widget* FakeToolkit::NewWidget(const std::string& kind) {
  widgets_.push_back(std::make_unique<Widget>());
  widgets_.back()->kind = kind;
  return widgets_.back().get();
}

// The launch is copied out and removed before its callback runs, so the callback can queue
// another. launch_outcome is set first because the callback's finish call reads it to succeed or
// fail with "no handler". The callback gets a null source object and a new async-result widget.
void FakeToolkit::CompleteLaunch(bool success) {
  if (launches.empty()) throw std::logic_error("no pending launch");
  PendingLaunch launch = launches.front();
  launches.erase(launches.begin());
  launch_outcome = success;
  Widget* result = NewWidget("async-result");
  launch.callback(nullptr, reinterpret_cast<GAsyncResult*>(result), launch.user_data);
}

// Same order as CompleteLaunch. bus_call_outcome decides whether the callback's finish call
// returns a variant or a ServiceUnknown error, and the source object is a new "bus" widget.
void FakeToolkit::CompleteBusCall(bool success) {
  if (bus_calls.empty()) throw std::logic_error("no pending bus call");
  PendingBusCall call = bus_calls.front();
  bus_calls.erase(bus_calls.begin());
  bus_call_outcome = success;
  Widget* result = NewWidget("async-result");
  call.callback(reinterpret_cast<GObject*>(NewWidget("bus")), reinterpret_cast<GAsyncResult*>(result),
                call.user_data);
}

// Claims the single active slot before filling the table. a.handle lets code holding only the
// table get back to this fake.
FakeToolkit::FakeToolkit() {
  if (active != nullptr) throw std::logic_error("only one fake toolkit at a time");
  active = this;
  ToolkitApi& a = api_;
  a.handle = this;

  // Labels and buttons.
  a.gtk_label_new = [](const gchar* text) {
    // A null text becomes an empty label rather than an error.
    Widget* label = Current().NewWidget("label");
    label->text = text != nullptr ? text : "";
    return H(label);
  };
  a.gtk_label_set_text = [](GtkLabel* label, const gchar* text) {
    // Only setting a label's text is logged in `calls`. Alignment, wrapping and justification just
    // land on the widget.
    W(label).text = text;
    Current().calls.push_back("gtk_label_set_text");
  };
  a.gtk_label_set_xalign = [](GtkLabel* label, gfloat x) { W(label).xalign = x; };
  // Ignored: no field records vertical alignment.
  a.gtk_label_set_yalign = [](GtkLabel*, gfloat) {};
  a.gtk_label_set_justify = [](GtkLabel* label, GtkJustification justify) { W(label).justify = justify; };
  a.gtk_label_set_line_wrap = [](GtkLabel* label, gboolean wrap) { W(label).line_wrap = wrap != FALSE; };
  a.gtk_label_set_line_wrap_mode = [](GtkLabel* label, PangoWrapMode mode) { W(label).wrap_mode = mode; };
  a.gtk_button_set_label = [](GtkButton* button, const gchar* label) {
    W(button).text = label;
    // label_sets counts every relabelling, including one to the same text.
    ++W(button).label_sets;
  };
  a.gtk_toggle_button_get_active = [](GtkToggleButton* button) -> gboolean { return W(button).active; };
  a.gtk_toggle_button_set_active = [](GtkToggleButton* button, gboolean on) { W(button).active = on != FALSE; };

  // Widget state and style.
  a.gtk_widget_set_tooltip_text = [](GtkWidget* widget, const gchar* text) {
    // A null text clears the tooltip to nullopt, so a test can tell a removed tooltip from an
    // empty one.
    W(widget).tooltip = text != nullptr ? std::optional<std::string>(text) : std::nullopt;
  };
  // The style context is the widget itself, so classes land on the widget's `classes` set. Adding
  // and removing are also logged in order, so a test can check the sequence and not just the end
  // state.
  a.gtk_widget_get_style_context = [](GtkWidget* widget) { return reinterpret_cast<GtkStyleContext*>(widget); };
  a.gtk_style_context_add_class = [](GtkStyleContext* style, const gchar* name) {
    W(style).classes.insert(name);
    Current().calls.push_back(std::string("add_class ") + name);
  };
  a.gtk_style_context_remove_class = [](GtkStyleContext* style, const gchar* name) {
    W(style).classes.erase(name);
    Current().calls.push_back(std::string("remove_class ") + name);
  };
  a.gtk_widget_set_sensitive = [](GtkWidget* widget, gboolean sensitive) { W(widget).sensitive = sensitive != FALSE; };
  a.gtk_widget_set_size_request = [](GtkWidget* widget, gint width, gint height) {
    W(widget).request_width = width;
    W(widget).request_height = height;
  };
  a.gtk_widget_set_hexpand = [](GtkWidget* widget, gboolean expand) { W(widget).hexpand = expand != FALSE; };
  a.gtk_widget_set_vexpand = [](GtkWidget* widget, gboolean expand) { W(widget).vexpand = expand != FALSE; };
  a.gtk_widget_set_margin_start = [](GtkWidget* widget, gint margin) { W(widget).margin_start = margin; };
  a.gtk_widget_set_margin_end = [](GtkWidget* widget, gint margin) { W(widget).margin_end = margin; };
  a.gtk_widget_show_all = [](GtkWidget* widget) { W(widget).shown = true; };
  a.gtk_widget_destroy = [](GtkWidget* widget) {
    W(widget).destroyed = true;
    Current().calls.push_back("gtk_widget_destroy " + W(widget).kind);
  };
  a.gtk_widget_queue_draw = [](GtkWidget* widget) { ++W(widget).redraws; };
  a.gtk_widget_get_allocated_width = [](GtkWidget* widget) { return W(widget).allocated_width; };
  a.gtk_widget_get_allocated_height = [](GtkWidget* widget) { return W(widget).allocated_height; };
  a.gtk_widget_get_state_flags = [](GtkWidget* widget) { return W(widget).state_flags; };
  a.gtk_widget_get_mapped = [](GtkWidget* widget) -> gboolean { return W(widget).mapped; };
  a.gtk_widget_get_settings = [](GtkWidget*) -> GtkSettings* {
    // A new settings widget on each call. ObjectGet ignores it and answers from
    // animations_enabled.
    return reinterpret_cast<GtkSettings*>(Current().NewWidget("settings"));
  };
  a.g_object_get = ObjectGet;
  a.gtk_widget_add_tick_callback = [](GtkWidget*, GtkTickCallback callback, gpointer data, GDestroyNotify) -> guint {
    // Ids are 1-based positions in tick_callbacks. Removing one only notes its id in
    // removed_ticks, and the callback stays listed.
    Current().tick_callbacks.emplace_back(callback, data);
    return static_cast<guint>(Current().tick_callbacks.size());
  };
  a.gtk_widget_remove_tick_callback = [](GtkWidget*, guint id) { Current().removed_ticks.insert(id); };
  // Both clocks return whatever the test last stored, so time only moves when a test moves it.
  a.g_get_monotonic_time = []() -> gint64 { return Current().monotonic_time_us; };
  a.gdk_frame_clock_get_frame_time = [](GdkFrameClock*) -> gint64 { return Current().frame_time_us; };

  // Progress bar.
  a.gtk_progress_bar_set_fraction = [](GtkProgressBar* bar, gdouble fraction) {
    // Setting a fraction clears last_was_pulse and a pulse sets it, so a test can see which came
    // last without comparing counts.
    W(bar).fraction = fraction;
    ++W(bar).fraction_sets;
    W(bar).last_was_pulse = false;
  };
  a.gtk_progress_bar_pulse = [](GtkProgressBar* bar) {
    ++W(bar).pulses;
    W(bar).last_was_pulse = true;
  };

  // Dialogs.
  a.gtk_message_dialog_new = MessageDialogNew;
  a.gtk_message_dialog_format_secondary_text = MessageDialogFormatSecondaryText;
  a.gtk_dialog_new_with_buttons = DialogNewWithButtons;
  a.gtk_file_chooser_dialog_new = FileChooserDialogNew;
  a.gtk_window_set_title = [](GtkWindow* window, const gchar* title) { W(window).title = title; };
  a.gtk_window_set_default_size = [](GtkWindow* window, gint width, gint height) {
    W(window).default_width = width;
    W(window).default_height = height;
  };
  // Returns a new button widget that is not among the dialog's children. The button only appears
  // in the dialog's `buttons` list.
  a.gtk_dialog_add_button = [](GtkDialog* dialog, const gchar* text, gint response) -> GtkWidget* {
    W(dialog).buttons.emplace_back(text, response);
    return H(Current().NewWidget("button"));
  };
  a.gtk_dialog_set_default_response = [](GtkDialog* dialog, gint response) { W(dialog).default_response = response; };
  a.gtk_dialog_run = DialogRun;
  // Valid only for widgets made by NewDialog, whose first child is the content area.
  a.gtk_dialog_get_content_area = [](GtkDialog* dialog) { return H(W(dialog).children.front()); };
  a.gtk_container_set_border_width = [](GtkContainer* container, guint width) {
    W(container).border_width = static_cast<int>(width);
  };
  a.gtk_scrolled_window_new = [](GtkAdjustment*, GtkAdjustment*) { return H(Current().NewWidget("scrolled")); };
  a.gtk_scrolled_window_set_policy = [](GtkScrolledWindow* window, GtkPolicyType horizontal, GtkPolicyType vertical) {
    // The two scrollbar policies are kept as their numbers, "horizontal,vertical", in the widget's
    // text.
    W(window).text = std::to_string(horizontal) + "," + std::to_string(vertical);
  };
  a.gtk_text_view_new = []() { return H(Current().NewWidget("text-view")); };
  a.gtk_text_view_set_editable = [](GtkTextView* view, gboolean on) { W(view).editable = on != FALSE; };
  a.gtk_text_view_set_cursor_visible = [](GtkTextView* view, gboolean on) { W(view).cursor_visible = on != FALSE; };
  a.gtk_text_view_set_wrap_mode = [](GtkTextView* view, GtkWrapMode mode) { W(view).text_wrap = mode; };
  a.gtk_text_view_set_left_margin = [](GtkTextView* view, gint margin) { W(view).left_margin = margin; };
  a.gtk_text_view_set_right_margin = [](GtkTextView* view, gint margin) { W(view).right_margin = margin; };
  a.gtk_text_view_set_top_margin = [](GtkTextView* view, gint margin) { W(view).top_margin = margin; };
  // The buffer is the view itself, so the text set on it lands in the view's buffer_text.
  a.gtk_text_view_get_buffer = [](GtkTextView* view) { return reinterpret_cast<GtkTextBuffer*>(view); };
  a.gtk_text_buffer_set_text = [](GtkTextBuffer* buffer, const gchar* text, gint length) {
    // A negative length means a NUL-terminated text, as with GTK; otherwise exactly `length` bytes
    // are kept.
    W(buffer).buffer_text = length < 0 ? std::string(text) : std::string(text, static_cast<std::size_t>(length));
  };
  a.gtk_container_add = [](GtkContainer* container, GtkWidget* child) {
    W(container).children.push_back(&W(child));
  };
  // The padding argument is ignored. The expand and fill flags are kept on the child, not on the
  // box.
  a.gtk_box_pack_start = [](GtkBox* box, GtkWidget* child, gboolean expand, gboolean fill, guint) {
    W(box).children.push_back(&W(child));
    W(child).packed_expand = expand != FALSE;
    W(child).packed_fill = fill != FALSE;
  };

  // File choosers.
  a.gtk_file_chooser_set_select_multiple = [](GtkFileChooser* chooser, gboolean on) {
    W(chooser).select_multiple = on != FALSE;
  };
  a.gtk_file_chooser_set_local_only = [](GtkFileChooser* chooser, gboolean on) { W(chooser).local_only = on != FALSE; };
  a.gtk_file_chooser_set_current_folder = [](GtkFileChooser* chooser, const gchar* folder) -> gboolean {
    W(chooser).current_folder = folder;
    return TRUE;
  };
  a.gtk_file_filter_new = []() { return reinterpret_cast<GtkFileFilter*>(Current().NewWidget("filter")); };
  a.gtk_file_filter_set_name = [](GtkFileFilter* filter, const gchar* name) { W(filter).filter_name = name; };
  a.gtk_file_filter_add_pattern = [](GtkFileFilter* filter, const gchar* pattern) {
    W(filter).filter_patterns.push_back(pattern);
  };
  a.gtk_file_chooser_add_filter = [](GtkFileChooser* chooser, GtkFileFilter* filter) {
    // Copies the filter's name and patterns onto the chooser, so a second filter replaces the
    // first.
    W(chooser).filter_name = W(filter).filter_name;
    W(chooser).filter_patterns = W(filter).filter_patterns;
  };
  a.gtk_file_chooser_get_filenames = FileChooserGetFilenames;
  a.gtk_file_chooser_get_filename = FileChooserGetFilename;

  // Memory.
  a.g_free = [](gpointer memory) {
    // Null is accepted and not counted. Anything else must come from malloc or strdup, as every
    // string this fake hands out does.
    if (memory == nullptr) return;
    std::free(memory);
    ++Current().strings_freed;
  };
  // Only count. List nodes, objects and variants stay owned by the fake until it is destroyed.
  a.g_slist_free = [](GSList*) { ++Current().lists_freed; };
  a.g_object_unref = [](gpointer) { ++Current().objects_unreffed; };
  a.g_error_free = [](GError* error) {
    // Frees the strdup message and the calloc block that NewError and the launch finish create.
    std::free(error->message);
    std::free(error);
    ++Current().errors_freed;
  };

  // Files and launching.
  a.g_file_new_for_path = [](const char* path) {
    Widget* file = Current().NewWidget("file");
    file->text = path;
    return reinterpret_cast<GFile*>(file);
  };
  a.g_file_get_uri = [](GFile* file) -> char* {
    FakeToolkit& toolkit = Current();
    // With file_uri_unavailable set, the desktop code gets null instead of a URI.
    if (toolkit.file_uri_unavailable) return nullptr;
    const std::string uri = "file://" + W(file).text;
    return strdup(uri.c_str());
  };
  a.g_app_info_launch_default_for_uri_async = [](const char* uri, GAppLaunchContext*, GCancellable*,
                                                 GAsyncReadyCallback callback, gpointer data) {
    // Nothing runs yet; the launch waits in `launches` until CompleteLaunch.
    Current().launches.push_back(PendingLaunch{uri, callback, data});
  };
  a.g_app_info_launch_default_for_uri_finish = [](GAsyncResult*, GError** error) -> gboolean {
    // Reads the outcome CompleteLaunch set just before calling back.
    if (Current().launch_outcome) return TRUE;
    auto* failure = static_cast<GError*>(std::calloc(1, sizeof(GError)));
    failure->message = strdup("no handler");
    *error = failure;
    return FALSE;
  };

  // The session bus.
  a.g_bus_get_sync = [](GBusType, GCancellable*, GError** error) -> GDBusConnection* {
    // session_bus_available set to false makes the connection fail with an error the caller must
    // free.
    if (!Current().session_bus_available) {
      *error = NewError("no session bus");
      return nullptr;
    }
    return reinterpret_cast<GDBusConnection*>(Current().NewWidget("bus"));
  };
  a.g_variant_new = VariantNew;
  a.g_variant_unref = [](GVariant*) { ++Current().variants_unreffed; };
  a.g_dbus_connection_call = [](GDBusConnection*, const gchar* bus_name, const gchar* object_path,
                                const gchar* interface_name, const gchar* method, GVariant* parameters,
                                const GVariantType*, GDBusCallFlags, gint timeout_ms, GCancellable*,
                                GAsyncReadyCallback callback, gpointer data) {
    // The tuple's items and text are copied into the pending call, so the variant can be unreffed
    // before the call completes. The timeout is kept for tests to check.
    const Widget& tuple = W(parameters);
    Current().bus_calls.push_back(PendingBusCall{bus_name, object_path, interface_name, method, tuple.variant_items,
                                                 tuple.variant_text, timeout_ms, callback, data});
  };
  a.g_dbus_connection_call_finish = [](GDBusConnection*, GAsyncResult*, GError** error) -> GVariant* {
    // Success yields a new, empty variant widget; failure a ServiceUnknown error.
    if (Current().bus_call_outcome) return reinterpret_cast<GVariant*>(Current().NewWidget("variant"));
    *error = NewError("org.freedesktop.DBus.Error.ServiceUnknown");
    return nullptr;
  };

  // Styling.
  a.gtk_css_provider_new = []() {
    ++Current().css_providers_created;
    return reinterpret_cast<GtkCssProvider*>(Current().NewWidget("css-provider"));
  };
  a.gtk_css_provider_load_from_data = [](GtkCssProvider*, const gchar* data, gssize length, GError**) -> gboolean {
    // Each load is appended, so loading twice shows twice. A negative length means NUL-terminated.
    Current().css_loaded.push_back(length < 0 ? std::string(data) : std::string(data, static_cast<std::size_t>(length)));
    return TRUE;
  };
  a.gdk_screen_get_default = []() { return reinterpret_cast<GdkScreen*>(Current().NewWidget("screen")); };
  a.gtk_style_context_add_provider_for_screen = [](GdkScreen*, GtkStyleProvider*, guint priority) {
    // Only the priority is logged, in `calls`.
    Current().calls.push_back("add_provider " + std::to_string(priority));
  };

  // Fills the window, inhibit, notification and timeout entries of the same table.
  FakeSession();
}

// Frees the single slot so the next fake can be made. All widgets go with this object.
FakeToolkit::~FakeToolkit() { active = nullptr; }

void FakeToolkit::FakeSession() {
  ToolkitApi& a = api_;
  a.gtk_window_is_active = [](GtkWindow*) -> gboolean { return Current().window_active; };
  a.gtk_window_set_urgency_hint = [](GtkWindow*, gboolean on) {
    Current().calls.push_back(on ? "urgency on" : "urgency off");
  };
  a.gtk_application_inhibit = [](GtkApplication*, GtkWindow*, GtkApplicationInhibitFlags flags,
                                 const gchar* reason) -> guint {
    Current().calls.push_back("inhibit " + std::to_string(flags) + " " + reason);
    // Every inhibit returns next_inhibit_cookie, so uninhibit can be matched against a cookie the
    // test chose.
    return Current().next_inhibit_cookie;
  };
  a.gtk_application_uninhibit = [](GtkApplication*, guint cookie) {
    Current().calls.push_back("uninhibit " + std::to_string(cookie));
  };
  a.g_notification_new = [](const gchar* title) {
    Widget* notification = Current().NewWidget("notification");
    notification->title = title;
    return reinterpret_cast<GNotification*>(notification);
  };
  a.g_notification_set_body = [](GNotification* notification, const gchar* body) { W(notification).text = body; };
  a.g_application_send_notification = [](GApplication*, const gchar* id, GNotification* notification) {
    // Logged as "id: title / body", so one string shows the id and both texts.
    Current().notifications.push_back(std::string(id) + ": " + W(notification).title + " / " + W(notification).text);
    Current().calls.push_back("send_notification");
  };
  a.g_timeout_add = [](guint interval, GSourceFunc function, gpointer data) -> guint {
    // Ids are 1-based positions in `timeouts`. A timeout never fires by itself, and its interval
    // is logged in `calls`.
    Current().timeouts.emplace_back(function, data);
    Current().calls.push_back("timeout " + std::to_string(interval));
    return static_cast<guint>(Current().timeouts.size());
  };
}

// Each handle points at a widget the toolkit owns, so the toolkit must outlive the App. The three
// buttons and three labels are distinct widgets of the same kind.
std::unique_ptr<App> MakeApp(FakeToolkit& toolkit, Language language) {
  auto app = std::make_unique<App>(language);
  app->api = &toolkit.api();
  app->window = H(toolkit.NewWidget("window"));
  app->pick_button = H(toolkit.NewWidget("button"));
  app->primary_button = H(toolkit.NewWidget("button"));
  app->delete_sources_check = H(toolkit.NewWidget("check"));
  app->file_title_label = H(toolkit.NewWidget("label"));
  app->file_subtitle_label = H(toolkit.NewWidget("label"));
  app->status_label = H(toolkit.NewWidget("label"));
  app->progress_bar = H(toolkit.NewWidget("progress"));
  return app;
}

}  // namespace zorva::desktop::fake
