#include "desktop/selection.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "desktop/modal_run.h"
#include "desktop/render_state.h"
#include "desktop/toolkit_owners.h"
#include "desktop/unexpected_failure.h"
#include "storage/paths.h"
#include "text/wide_text.h"

namespace zorva::desktop {
namespace {

// 0 when the size cannot be read: the subtitle then shows 0.0 MB instead of failing the choice.
std::uint64_t FileSizeOrZero(const std::wstring& path) {
  try {
    struct stat status {};
    if (::stat(WidePathToBytes(path).c_str(), &status) != 0 || status.st_size < 0) return 0;
    return static_cast<std::uint64_t>(status.st_size);
  } catch (const ConversionError&) {
    return 0;
  }
}

std::vector<std::wstring> ChosenFiles(const ToolkitApi& api, GtkFileChooser* chooser) {
  const OwnedFileNameList names(api, api.gtk_file_chooser_get_filenames(chooser));
  std::vector<std::wstring> files;
  for (GSList* node = names.Get(); node != nullptr; node = node->next) {
    std::wstring file = BytesToWidePath(static_cast<const char*>(node->data));
    // Exact comparison: names that differ only in letter case are different files here.
    if (std::find(files.begin(), files.end(), file) == files.end()) files.push_back(std::move(file));
  }
  return files;
}

}  // namespace

void SetSelectedFiles(App& app, std::vector<std::wstring> files) {
  if (files.empty()) return;
  app.selected_files = std::move(files);
  app.current_source = app.selected_files.front();
  app.last_output.clear();
  app.output_folder.clear();
  app.single_file_size = app.selected_files.size() == 1 ? FileSizeOrZero(app.current_source) : 0;
  app.status_success = false;
  app.status_error = false;
  app.status_warning = false;
  app.progress_done.store(0);
  app.progress_total.store(0);
  app.status_text = app.texts->saved_alongside;
  RenderState(app);
}

void ChooseFiles(App& app) {
  if (app.running || app.batch_active || app.close_requested) return;
  const ToolkitApi& api = *app.api;
  const UiTexts& texts = *app.texts;

  OwnedDialog dialog(api, api.gtk_file_chooser_dialog_new(
                              WideToUtf8(texts.choose_nsz_files).c_str(), GTK_WINDOW(app.window),
                              GTK_FILE_CHOOSER_ACTION_OPEN, WideToUtf8(texts.cancel).c_str(), GTK_RESPONSE_CANCEL,
                              WideToUtf8(texts.choose_nsz).c_str(), GTK_RESPONSE_ACCEPT, nullptr));
  if (!dialog) {
    app.status_error = true;
    app.status_text = texts.err_file_chooser;
    RenderState(app);
    return;
  }
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.Get());
  api.gtk_file_chooser_set_select_multiple(chooser, TRUE);
  api.gtk_file_chooser_set_local_only(chooser, TRUE);

  // The chooser takes ownership of the floating filter.
  GtkFileFilter* filter = api.gtk_file_filter_new();
  api.gtk_file_filter_set_name(filter, WideToUtf8(texts.nsz_filter).c_str());
  for (const char* pattern : kNszPatterns) api.gtk_file_filter_add_pattern(filter, pattern);
  api.gtk_file_chooser_add_filter(chooser, filter);

  if (!app.current_source.empty()) {
    api.gtk_file_chooser_set_current_folder(chooser, ParentDirectoryOf(WidePathToBytes(app.current_source)).c_str());
  }

  std::vector<std::wstring> files;
  if (RunModal(app, dialog.Get()) == GTK_RESPONSE_ACCEPT) files = ChosenFiles(api, chooser);
  dialog.Reset();
  SetSelectedFiles(app, std::move(files));
}

void OnPickClicked(GtkButton*, gpointer app) {
  App& self = *static_cast<App*>(app);
  try {
    ChooseFiles(self);
  } catch (...) {
    ReportUnexpectedFailure(self);
  }
}

}  // namespace zorva::desktop
