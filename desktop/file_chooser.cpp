#include "desktop/file_chooser.h"

#include <optional>
#include <utility>

#include "desktop/modal_run.h"
#include "desktop/remembered_folder.h"
#include "desktop/render_state.h"
#include "desktop/toolkit_owners.h"
#include "desktop/unexpected_failure.h"
#include "storage/paths.h"
#include "text/wide_text.h"

namespace zorva::desktop {
namespace {

// The chooser's names are in the file system's encoding: kept as the bytes they are, so any
// name the system accepts can be converted.
std::vector<std::string> ChosenFiles(const ToolkitApi& api, GtkFileChooser* chooser) {
  const OwnedFileNameList names(api, api.gtk_file_chooser_get_filenames(chooser));
  std::vector<std::string> files;
  for (GSList* node = names.Get(); node != nullptr; node = node->next) {
    files.emplace_back(static_cast<const char*>(node->data));
  }
  return files;
}

}  // namespace

void SetSelectedFiles(App& app, const std::vector<std::string>& files) {
  if (app.controller.Select(files)) RenderState(app);
}

void ChooseFiles(App& app) {
  if (!app.controller.CanChooseFiles()) return;
  const ToolkitApi& api = *app.api;
  const UiTexts& texts = app.texts();

  OwnedDialog dialog(api, api.gtk_file_chooser_dialog_new(
                              WideToUtf8(texts.choose_nsz_files).c_str(), GTK_WINDOW(app.window),
                              GTK_FILE_CHOOSER_ACTION_OPEN, WideToUtf8(texts.cancel).c_str(), GTK_RESPONSE_CANCEL,
                              WideToUtf8(texts.choose_nsz).c_str(), GTK_RESPONSE_ACCEPT, nullptr));
  if (!dialog) {
    app.controller.ShowError(texts.err_file_chooser);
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

  // The selection's folder; without one, the folder files were last chosen from, in any run.
  const std::string& current = app.controller.current_source();
  if (!current.empty()) {
    api.gtk_file_chooser_set_current_folder(chooser, ParentDirectoryOf(current).c_str());
  } else if (const std::optional<std::string> remembered = RememberedFolder()) {
    api.gtk_file_chooser_set_current_folder(chooser, remembered->c_str());
  }

  std::vector<std::string> files;
  if (RunModal(app, dialog.Get()) == GTK_RESPONSE_ACCEPT) files = ChosenFiles(api, chooser);
  dialog.Reset();
  // A folder that cannot be remembered only costs the next run this convenience.
  if (!files.empty()) static_cast<void>(RememberFolder(ParentDirectoryOf(files.front())));
  SetSelectedFiles(app, files);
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
