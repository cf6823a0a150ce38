#include <optional>
#include <string>
#include <utility>

#include "desktop/batch_control.h"
#include "desktop/message_dialog.h"
#include "desktop/modal_run.h"
#include "desktop/render_state.h"
#include "desktop/toolkit_owners.h"
#include "storage/paths.h"
#include "text/wide_text.h"

namespace zorva::desktop {
namespace {

enum class FolderChoice { Chosen, Dismissed, Unusable, ChooserUnavailable };

// Runs the folder chooser; on Chosen the folder is in app.output_folder.
FolderChoice ChooseOutputFolder(App& app) {
  const ToolkitApi& api = *app.api;
  const UiTexts& texts = *app.texts;
  OwnedDialog dialog(api, api.gtk_file_chooser_dialog_new(
                              WideToUtf8(texts.choose_folder_title).c_str(), GTK_WINDOW(app.window),
                              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, WideToUtf8(texts.cancel).c_str(),
                              GTK_RESPONSE_CANCEL, WideToUtf8(texts.choose_folder).c_str(), GTK_RESPONSE_ACCEPT,
                              nullptr));
  if (!dialog) return FolderChoice::ChooserUnavailable;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.Get());
  api.gtk_file_chooser_set_local_only(chooser, TRUE);
  const std::string start = !app.output_folder.empty() ? WidePathToBytes(app.output_folder)
                                                       : ParentDirectoryOf(WidePathToBytes(app.current_source));
  api.gtk_file_chooser_set_current_folder(chooser, start.c_str());
  if (RunModal(app, dialog.Get()) != GTK_RESPONSE_ACCEPT) return FolderChoice::Dismissed;

  const OwnedString name(api, api.gtk_file_chooser_get_filename(chooser));
  std::optional<std::wstring> folder;
  if (name) {
    try {
      folder = BytesToWidePath(name.Get());
    } catch (const ConversionError&) {
      folder.reset();  // a name that is not valid UTF-8 is no usable choice
    }
  }
  if (!folder || folder->empty()) return FolderChoice::Unusable;
  app.output_folder = std::move(*folder);
  return FolderChoice::Chosen;
}

}  // namespace

void HandleLocationProblem(App& app, ItemResult result) {
  if (app.cancel_requested.load()) {
    app.batch.Record(std::move(result));
    app.batch.stopped = true;
    FinishBatch(app);
    return;
  }
  app.progress_done.store(0);
  app.progress_total.store(0);
  RenderState(app);

  const UiTexts& texts = *app.texts;
  const gint answer = ShowMessage(app, texts.choose_folder_title, app.status_text, GTK_MESSAGE_INFO,
                                  texts.choose_folder, texts.cancel);
  if (answer != GTK_RESPONSE_ACCEPT) {
    app.status_text = texts.no_folder;
  } else {
    switch (ChooseOutputFolder(app)) {
      case FolderChoice::Chosen:
        // The batch's index has not moved: the same item runs again, now into the folder.
        app.LaunchCurrent();
        return;
      case FolderChoice::Dismissed:
        app.status_text = texts.no_folder;
        break;
      case FolderChoice::Unusable:
      case FolderChoice::ChooserUnavailable:
        app.status_text = texts.err_folder_chooser;
        break;
    }
  }
  result.message += L"\n" + app.status_text;
  app.batch.Record(std::move(result));
  app.batch.stopped = true;
  FinishBatch(app);
}

}  // namespace zorva::desktop
