/*
 * Keeps the state of one run of conversions: Start resets every counter for a new list, and Record
 * appends each outcome and moves index on by one.
 */
#include "desktop/batch.h"

#include <stdexcept>
#include <utility>

namespace zorva::desktop {

void Batch::Start(std::vector<std::string> new_items, bool delete_sources_requested) {
  items = std::move(new_items);
  results.clear();
  index = 0;
  saved = 0;
  failed = 0;
  kept = 0;
  delete_sources = delete_sources_requested;
  stopped = false;
}

void Batch::Record(ItemResult result) {
  if (stopped || index >= items.size()) throw std::logic_error("No active batch item");
  // The source is taken from items[index], so the caller never fills it.
  result.source = items[index];
  const bool created = result.nsp_created;
  const bool kept_source = result.source_kept;
  results.push_back(std::move(result));
  // Only a created NSP counts as saved, and only a saved item can count as kept.
  if (created) {
    ++saved;
    if (kept_source) ++kept;
  } else {
    ++failed;
  }
  ++index;
}

}  // namespace zorva::desktop
