#include "desktop/results_report.h"

#include "desktop/message_dialog.h"
#include "desktop/open_folder.h"
#include "desktop/render_state.h"

namespace zorva::desktop {

void ReportBatch(App& app) {
  RenderState(app);
  // A copy: the dialog runs a nested main loop, and the batch is not ours to pin.
  const BatchReport report = app.controller.Report();
  const UiTexts& texts = app.texts();
  switch (report.kind) {
    case BatchReport::Kind::Nothing:
      break;
    case BatchReport::Kind::OneFailure:
      // Files that were saved can be looked at from here too.
      if (ShowMessage(app, report.title, report.text, GTK_MESSAGE_ERROR,
                      report.nsp.empty() ? nullptr : texts.open_folder, nullptr) == GTK_RESPONSE_ACCEPT) {
        OpenFolder(app, report.nsp);
      }
      break;
    case BatchReport::Kind::OneKeptSource:
      if (ShowMessage(app, report.title, report.text, GTK_MESSAGE_WARNING, texts.open_folder, texts.close) ==
          GTK_RESPONSE_ACCEPT) {
        OpenFolder(app, report.nsp);
      }
      break;
    case BatchReport::Kind::List:
      if (ShowResultsDialog(app, report.title, report.text, report.entries, report.has_failures,
                            !report.nsp.empty()) == GTK_RESPONSE_ACCEPT) {
        OpenFolder(app, report.nsp);
      }
      break;
  }
}

}  // namespace zorva::desktop
