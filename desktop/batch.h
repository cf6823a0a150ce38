// One run of conversions over a copy of the selection: its items, their outcomes and counts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zorva::desktop {

// How one worker run ended.
enum class ItemStatus : std::uint32_t {
  Succeeded = 0,
  Cancelled = 1,
  Failed = 2,
  LocationProblem = 3,  // another output folder could cure it
};

struct ItemResult {
  std::string source;    // path bytes, filled by Batch::Record
  std::string output;    // path bytes of the published NSP, which may carry a numbered name; empty if none
  std::wstring message;  // the one-line outcome shown to the user
  bool nsp_created = false;
  bool source_deleted = false;
  bool source_kept = false;  // deletion was asked for and did not happen
  std::uint8_t reserved = 0;
  std::uint32_t delete_error_code = 0;  // system code that kept the source, 0 when none
};

// Reused for every run. Invariants: index <= items.size(); saved + failed == results.size();
// kept <= saved.
class Batch {
 public:
  // Replaces the items and clears every outcome.
  void Start(std::vector<std::string> new_items, bool delete_sources_requested);

  // Records the outcome of items[index] and moves to the next item. Throws std::logic_error
  // "No active batch item" once the batch is stopped or every item has an outcome.
  void Record(ItemResult result);

  std::vector<std::string> items;  // path bytes
  std::vector<ItemResult> results;
  std::uint64_t index = 0;
  std::uint64_t saved = 0;
  std::uint64_t failed = 0;
  std::uint64_t kept = 0;
  bool delete_sources = false;
  bool stopped = false;  // no further item may be started or recorded
};

}  // namespace zorva::desktop
