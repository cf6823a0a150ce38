// Counting the outcomes of a batch, and refusing outcomes that belong to no item.
#include "desktop/batch.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zorva::desktop {
namespace {

// Source is left unset because Record must fill it in from the active item, which the test checks.
// The message differs by outcome, so a stored result can be matched to the outcome it came from.
ItemResult Outcome(bool created, bool kept = false) {
  ItemResult result;
  result.nsp_created = created;
  result.source_kept = kept;
  result.message = created ? L"Done" : L"Failed";
  return result;
}

// Four items but three records: index stops at 3 and the fourth item stays active for the later
// Record. Saved counts the first and third outcomes (2), failed the second (1), and kept only the
// third (1).
TEST(Batch, RecordCountsEachOutcomeAndStampsItsSource) {
  Batch batch;
  batch.Start({"/a.nsz", "/b.nsz", "/c.nsz", "/d.nsz"}, true);
  batch.Record(Outcome(true));
  batch.Record(Outcome(false));
  batch.Record(Outcome(true, true));
  EXPECT_EQ(batch.saved, 2u);
  EXPECT_EQ(batch.failed, 1u);
  EXPECT_EQ(batch.kept, 1u);
  EXPECT_EQ(batch.index, 3u);
  ASSERT_EQ(batch.results.size(), 3u);
  EXPECT_EQ(batch.results[0].source, "/a.nsz");
  EXPECT_EQ(batch.results[1].source, "/b.nsz");
  EXPECT_EQ(batch.results[2].source, "/c.nsz");
  EXPECT_EQ(batch.results[1].message, L"Failed");
  // A kept flag on a failure is no kept source: only a created NSP can keep its source.
  batch.Record(Outcome(false, true));
  EXPECT_EQ(batch.kept, 1u);
  EXPECT_EQ(batch.failed, 2u);
  // Each recorded outcome lands in exactly one of saved and failed, so their sum equals the result
  // count (4 here), while kept stays a part of saved.
  EXPECT_EQ(batch.saved + batch.failed, batch.results.size());
}

TEST(Batch, RecordOutsideAnActiveItemIsALogicError) {
  struct Case {
    const char* name;
    void (*set_up)(Batch&);
  };
  const Case cases[] = {
      {"never started", [](Batch&) {}},
      {"every item recorded", [](Batch& batch) { batch.Record(Outcome(true)); }},
      {"stopped", [](Batch& batch) { batch.stopped = true; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Batch batch;
    // Start runs before set_up, so "every item recorded" uses up the only item and "stopped" stops
    // a batch that was started.
    if (std::string(c.name) != "never started") batch.Start({"/only.nsz"}, false);
    c.set_up(batch);
    // This is taken after set_up, which may already have stored a result, because a refused Record
    // must leave the count as it was.
    const std::size_t results_before = batch.results.size();
    try {
      batch.Record(Outcome(true));
      ADD_FAILURE() << "Record accepted an outcome without an active item";
    } catch (const std::logic_error& error) {
      EXPECT_STREQ(error.what(), "No active batch item");
    }
    EXPECT_EQ(batch.results.size(), results_before);
  }
}

TEST(Batch, StartForgetsTheLastRun) {
  Batch batch;
  batch.Start({"/a.nsz", "/b.nsz"}, true);
  batch.Record(Outcome(true, true));
  batch.Record(Outcome(false));
  batch.stopped = true;
  batch.Start({"/c.nsz"}, false);
  EXPECT_EQ(batch.items, std::vector<std::string>{"/c.nsz"});
  EXPECT_TRUE(batch.results.empty());
  // The counters are unsigned, so a zero sum shows that each of the four was reset.
  EXPECT_EQ(batch.index + batch.saved + batch.failed + batch.kept, 0u);
  EXPECT_FALSE(batch.delete_sources);
  EXPECT_FALSE(batch.stopped);
  batch.Record(Outcome(true));
  EXPECT_EQ(batch.results[0].source, "/c.nsz");
}

}  // namespace
}  // namespace zorva::desktop
