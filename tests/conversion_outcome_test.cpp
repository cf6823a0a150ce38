// The one place that turns however a conversion ended into a status and the user's line, for the
// terminal converter and the desktop program alike.
#include "text/conversion_outcome.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "base/conversion_error.h"
#include "text/wide_text.h"

namespace zorva {
namespace {

// Builds the result a successful conversion hands back: where the NSP was published, whether the
// source was removed, and the system code left by a removal that did not happen. The defaults
// describe a plain publish with the source in place and no code.
ConversionResult Published(const std::string& path, bool removed = false, std::uint32_t code = 0) {
  ConversionResult result;
  result.published_path = path;
  result.source_removed = removed;
  result.source_removal_code = code;
  return result;
}

// Each row runs one way a conversion can end through RunConversion. It then checks the status, the
// terminal line with and without technical details, and the window line. With details on, the
// terminal line is the plain one followed by the row's verbose text, which is empty when there is
// nothing technical to add.
TEST(ConversionOutcome, EveryEndingGetsItsStatusAndBothFrontEndsLines) {
  // Shared by the terminal and window expectations. The terminal puts the source path and ": "
  // before the same text.
  const std::string damaged =
      "The NSZ file is damaged or was not fully downloaded. Download it again.";
  const std::string disk_full = "The disk is full. Free up space or choose another disk.";
  // `convert` either returns a result or throws. Cancelled, ConversionError, std::bad_alloc,
  // std::runtime_error and even a thrown int therefore all reach RunConversion in the same way a
  // real conversion would.
  const struct {
    const char* what;
    std::function<ConversionResult()> convert;
    bool removal_requested;
    OutcomeStatus status;
    std::string terminal;  // for the source "/in/Game.nsz"
    std::string verbose;   // what technical details add to the terminal line
    // Names only the file, "Game.nsp" rather than "/out/Game.nsp", and never the source. For a
    // full disk it puts the sizes on a second line, where the terminal keeps one line.
    std::string window;
  } cases[] = {
      {"published", [] { return Published("/out/Game.nsp"); }, false, OutcomeStatus::Converted,
       "/in/Game.nsz: Saved to /out/Game.nsp", "", "Done: Game.nsp"},
      {"published under a numbered name, source removed", [] { return Published("/out/Game (1).nsp", true); }, true,
       OutcomeStatus::Converted, "/in/Game.nsz: Saved to /out/Game (1).nsp \u00B7 Source file deleted.", "",
       "Done: Game (1).nsp"},
      {"source kept: read-only", [] { return Published("/out/Game.nsp", false, 5); }, true, OutcomeStatus::SourceKept,
       "/in/Game.nsz: Saved to /out/Game.nsp \u00B7 The NSP was saved, but the source could not be deleted. The "
       "source was kept.",
       " [system code 5]", "Done: Game.nsp"},
      {"source kept: in use", [] { return Published("/out/Game.nsp", false, 32); }, true, OutcomeStatus::SourceKept,
       "/in/Game.nsz: Saved to /out/Game.nsp \u00B7 NSP created. Another app is using the source, so it was kept. "
       "Close that app and delete the source manually.",
       " [system code 32]", "Done: Game.nsp"},
      {"names that are not UTF-8 or hold a newline", [] { return Published("/out\xFF/Caf\xE9\n.nsp"); }, false,
       OutcomeStatus::Converted, "/in/Game.nsz: Saved to /out\uFFFD/Caf\uFFFD\\n.nsp", "", "Done: Caf\uFFFD\\n.nsp"},
      {"cancelled", []() -> ConversionResult { throw Cancelled(); }, false, OutcomeStatus::Cancelled,
       "/in/Game.nsz: Conversion cancelled.", "", "Conversion cancelled."},
      {"a conversion error", []() -> ConversionResult { throw ConversionError("Broken NCZ", Corrupt, 0); }, false,
       OutcomeStatus::Failed, "/in/Game.nsz: " + damaged, " [Broken NCZ]", damaged},
      {"a full disk: a second line in the window, one line in the terminal",
       []() -> ConversionResult {
         // The two trailing numbers are the required and available byte counts. 1572864 / 1048576
         // = 1.5 and 0 gives 0.0, which is how the expected "Required: 1.5 MB · Available: 0.0 MB"
         // comes about.
         throw ConversionError("There is not enough free space for the NSP", OutputWrite, 112, 1572864, 0);
       },
       false, OutcomeStatus::LocationProblem,
       "/in/Game.nsz: " + disk_full + " Required: 1.5 MB \u00B7 Available: 0.0 MB",
       " [There is not enough free space for the NSP]", disk_full + "\nRequired: 1.5 MB \u00B7 Available: 0.0 MB"},
      {"an unwritable folder",
       []() -> ConversionResult { throw ConversionError("Cannot create temporary output storage (errno 13)",
                                                        AccessDenied, 5); },
       false, OutcomeStatus::LocationProblem,
       "/in/Game.nsz: Cannot write to this folder. Choose another folder for the NSP.",
       " [Cannot create temporary output storage (errno 13)]",
       "Cannot write to this folder. Choose another folder for the NSP."},
      {"a technical message that is not UTF-8",
       []() -> ConversionResult { throw ConversionError("bad\xE9\nname", PathError, 123); }, false,
       OutcomeStatus::Failed,
       "/in/Game.nsz: Could not access this path. Move the source to a local folder with a shorter path and try "
       "again.",
       " [bad\uFFFD\\nname]",
       "Could not access this path. Move the source to a local folder with a shorter path and try again."},
      {"out of memory", []() -> ConversionResult { throw std::bad_alloc(); }, false, OutcomeStatus::Failed,
       "/in/Game.nsz: Not enough memory. Close other applications and try again.", "",
       "Not enough memory. Close other applications and try again."},
      {"any other exception", []() -> ConversionResult { throw std::runtime_error("boom"); }, false,
       OutcomeStatus::Failed,
       "/in/Game.nsz: An unexpected error stopped conversion. Restart the app and try again.", " [boom]",
       "An unexpected error stopped conversion. Restart the app and try again."},
      {"not even a std::exception", []() -> ConversionResult { throw 42; }, false, OutcomeStatus::Failed,
       "/in/Game.nsz: An unexpected error stopped conversion. Restart the app and try again.", "",
       "An unexpected error stopped conversion. Restart the app and try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Whatever `convert` throws is caught here and becomes an outcome. In the rows, a requested
    // removal that did not happen (codes 5 and 32) gives SourceKept, while a publish with no
    // removal requested gives Converted.
    const ConversionOutcome outcome = RunConversion(c.convert, c.removal_requested, Language::English);
    EXPECT_EQ(outcome.status, c.status);
    // With details off only the user-facing text shows. Bytes that are not UTF-8 show as U+FFFD
    // and a newline shows as the two characters backslash and n, so one result stays on one line.
    EXPECT_EQ(WideToUtf8(TerminalLine("/in/Game.nsz", outcome, Language::English, false)), c.terminal);
    EXPECT_EQ(WideToUtf8(TerminalLine("/in/Game.nsz", outcome, Language::English, true)), c.terminal + c.verbose);
    // The window line is given no source path and is built from the outcome alone.
    EXPECT_EQ(WideToUtf8(WindowLine(outcome, Language::English)), c.window);
  }
}

// In a right-to-left language a path could be reordered on display unless it is isolated. Each
// path is therefore wrapped in U+200E marks on both sides.
TEST(ConversionOutcome, PathsKeepTheirOrderInsideRightToLeftLines) {
  // The translated words come from the Arabic texts themselves, so only the marks, the order and
  // the path handling are under test here.
  const UiTexts& arabic = TextsFor(Language::Arabic);
  const ConversionOutcome outcome =
      RunConversion([] { return Published("/out/Game.nsp"); }, false, Language::Arabic);
  // The comparison is on wide strings directly. The stray \xE9 byte of the source path still
  // becomes U+FFFD inside the marks.
  EXPECT_EQ(TerminalLine("/in/Game\xE9.nsz", outcome, Language::Arabic, false),
            L"\u200E/in/Game\uFFFD.nsz\u200E: " + std::wstring(arabic.saved_to) + L" \u200E/out/Game.nsp\u200E");
  // The window line marks only the file name, not the folder it went to.
  EXPECT_EQ(WindowLine(outcome, Language::Arabic), std::wstring(arabic.done) + L": \u200EGame.nsp\u200E");
}

}  // namespace
}  // namespace zorva
