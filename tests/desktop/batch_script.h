// Drives a controller through a batch the way the view and its worker do, on the calling thread:
// each item is begun and its outcome handed over as a worker would hand it. No toolkit.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/controller.h"
#include "text/text_format.h"

namespace zorva::desktop::script {

enum class Outcome { Saved, Failed, SavedSourceKept, SavedSourceBusy, SavedSourceDeleted };

// "/games/Game1.nsz" ... "/games/GameN.nsz".
inline std::vector<std::string> Games(std::size_t count) {
  std::vector<std::string> games;
  for (std::size_t i = 0; i < count; ++i) games.push_back("/games/Game" + std::to_string(i + 1) + ".nsz");
  return games;
}

// What the worker hands over for `source`: a saved NSP goes to /out under the source's name.
inline ItemResult ResultFor(const UiTexts& texts, const std::string& source, Outcome outcome) {
  ItemResult result;
  const std::string name = source.substr(source.rfind('/') + 1);
  const std::string nsp = "/out/" + name.substr(0, name.size() - 4) + ".nsp";
  switch (outcome) {
    case Outcome::Failed:
      result.message = texts.err_damaged;
      return result;
    case Outcome::SavedSourceKept:
    case Outcome::SavedSourceBusy:
      result.source_kept = true;
      result.delete_error_code = outcome == Outcome::SavedSourceBusy ? 32 : 5;
      break;
    case Outcome::SavedSourceDeleted:
      result.source_deleted = true;
      break;
    case Outcome::Saved:
      break;
  }
  result.nsp_created = true;
  result.output = nsp;
  result.message = std::wstring(texts.done) + L": " + DisplayNameOf(nsp);
  return result;
}

// Hands over the outcome of the item now converting; returns what the controller asks for next.
inline AfterItem Finish(Controller& controller, Outcome outcome) {
  const std::string& source = controller.current_source();
  const ItemResult result = ResultFor(controller.texts(), source, outcome);
  return controller.OnWorkerFinished(result, result.nsp_created ? ItemStatus::Succeeded : ItemStatus::Failed);
}

// Cancels the item now converting, which the worker answers with Cancelled.
inline AfterItem CancelCurrent(Controller& controller) {
  controller.RequestCancel();
  ItemResult cancelled;
  cancelled.message = controller.texts().cancelled;
  return controller.OnWorkerFinished(cancelled, ItemStatus::Cancelled);
}

// Selects `count` games, converts them, and hands over one outcome per reached item. With fewer
// outcomes than games the next item is cancelled, so the rest are not processed.
inline void EndBatch(Controller& controller, std::size_t count, const std::vector<Outcome>& outcomes,
                     bool delete_sources = false) {
  ASSERT_TRUE(controller.Select(Games(count)));
  ASSERT_TRUE(controller.StartBatch(delete_sources));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    controller.BeginItem();
    const AfterItem next = Finish(controller, outcomes[i]);
    ASSERT_EQ(next, i + 1 < count ? AfterItem::StartNext : AfterItem::ReportBatch) << "item " << i + 1;
  }
  if (outcomes.size() < count) {
    controller.BeginItem();
    ASSERT_EQ(CancelCurrent(controller), AfterItem::ReportBatch);
  }
  ASSERT_EQ(controller.phase(), Phase::Finished);
}

}  // namespace zorva::desktop::script
