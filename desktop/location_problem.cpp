/*
 * Asks what to do when the controller reports a location problem for the current item.
 * HandleLocationProblem shows the controller's status text in a message dialog that offers to
 * choose a folder. On acceptance, ChooseOutputFolder runs a modal, local-only folder chooser. It
 * starts at the current output folder, or else at the parent of the current source. A chosen
 * folder is handed to the controller and the current item is launched again. Any other outcome
 * tells the controller why no folder came, then the batch report is shown.
 */
#include <string>
#include <utility>

#include "desktop/batch_control.h"
#include "desktop/message_dialog.h"
#include "desktop/modal_run.h"
#include "desktop/render_state.h"
#include "desktop/results_report.h"
#include "desktop/toolkit_owners.h"
#include "storage/paths.h"
#include "text/wide_text.h"

namespace zorva::desktop {
namespace {

// Dismissed maps to NoFolder::Declined, while Unusable and ChooserUnavailable both map to
// NoFolder::ChooserFailed.
enum class FolderChoice { Chosen, Dismissed, Unusable, ChooserUnavailable };

// Runs the folder chooser; on Chosen the folder's path bytes are in `folder`.
FolderChoice ChooseOutputFolder(App& app, std::string& folder) {
  const ToolkitApi& api = *app.api;
  const UiTexts& texts = app.texts();
  const Controller& controller = app.controller;
  OwnedDialog dialog(api, api.gtk_file_chooser_dialog_new(
                              WideToUtf8(texts.choose_folder_title).c_str(), GTK_WINDOW(app.window),
                              GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, WideToUtf8(texts.cancel).c_str(),
                              GTK_RESPONSE_CANCEL, WideToUtf8(texts.choose_folder).c_str(), GTK_RESPONSE_ACCEPT,
                              nullptr));
  // The dialog could not be created, so no chooser was shown.
  if (!dialog) return FolderChoice::ChooserUnavailable;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog.Get());
  api.gtk_file_chooser_set_local_only(chooser, TRUE);
  // With no output folder yet, a source at /media/games/a.nsz starts the chooser in
  // ParentDirectoryOf that path.
  const std::string start = !controller.output_folder().empty() ? controller.output_folder()
                                                                : ParentDirectoryOf(controller.current_source());
  api.gtk_file_chooser_set_current_folder(chooser, start.c_str());
  if (RunModal(app, dialog.Get()) != GTK_RESPONSE_ACCEPT) return FolderChoice::Dismissed;

  // In the file system's encoding, kept as the bytes it is: any folder the system accepts will do.
  const OwnedString name(api, api.gtk_file_chooser_get_filename(chooser));
  // A null or empty name counts as a failure, not as a choice.
  if (!name || *name.Get() == '\0') return FolderChoice::Unusable;
  folder = name.Get();
  return FolderChoice::Chosen;
}

}  // namespace

void HandleLocationProblem(App& app) {
  Controller& controller = app.controller;
  // The progress display is back at the start while the offer is up.
  RenderState(app);

  const UiTexts& texts = app.texts();
  const gint answer = ShowMessage(app, texts.choose_folder_title, controller.status_text(), GTK_MESSAGE_INFO,
                                  texts.choose_folder, texts.cancel);
  // Stays Declined both when the offer is refused and when the chooser is closed without
  // accepting.
  NoFolder reason = NoFolder::Declined;
  if (answer == GTK_RESPONSE_ACCEPT) {
    std::string folder;
    switch (ChooseOutputFolder(app, folder)) {
      case FolderChoice::Chosen:
        controller.UseOutputFolder(std::move(folder));
        // Returns before NoOutputFolder and the report: the batch goes on with the same item in
        // the new folder.
        app.LaunchCurrent();
        return;
      case FolderChoice::Dismissed:
        break;
      case FolderChoice::Unusable:
      case FolderChoice::ChooserUnavailable:
        reason = NoFolder::ChooserFailed;
        break;
    }
  }
  controller.NoOutputFolder(reason);
  ReportBatch(app);
}

}  // namespace zorva::desktop
