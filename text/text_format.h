// Text helpers shared by every front end: sizes, file names inside right-to-left sentences, and
// the line shown for a failed item. Plain strings in and out, no toolkit types.
#pragma once

#include <cstdint>
#include <string>

#include "base/conversion_error.h"
#include "text/localization.h"

namespace zorva {

// Rounding of FormatSize at its one decimal.
enum SizeRounding : int {
  kRoundDown = -1,    // for space that is available: never promise more than there is
  kRoundNearest = 0,
  kRoundUp = 1,       // for space that is needed: never ask for less than it takes
};

// bytes in GB from 2^30 bytes on, in MB below, with exactly one decimal, e.g. "1.5 MB",
// "12,3 ГБ". The number never follows the process locale: "." as decimal point, or "," for
// Russian, Spanish, Portuguese and Italian; the unit comes from the language's table.
std::wstring FormatSize(std::uint64_t bytes, int direction, Language language);

// Inside right-to-left text a file name or size is wrapped in LEFT-TO-RIGHT MARKs so it keeps
// its own order; otherwise the text is returned unchanged.
std::wstring IsolateForRtl(const std::wstring& text, bool right_to_left);

// The same for a path given as bytes: its DisplayText, wrapped like any other text.
std::wstring IsolateForRtl(const std::string& path, bool right_to_left);

// A file name that opens its own line, as in the results dialog. Inside right-to-left text the
// line starts with a RIGHT-TO-LEFT MARK, so it reads and aligns like the lines around it, and the
// name stands between FIRST STRONG ISOLATE and POP DIRECTIONAL ISOLATE, so it keeps its own
// order; LEFT-TO-RIGHT MARKs around it would make the whole line left to right. Otherwise the
// name is returned unchanged.
std::wstring NameLineForRtl(const std::wstring& name, bool right_to_left);

// The DisplayText of a path's last component; empty when the path ends in "/". Never fails on
// the bytes: a name that is not UTF-8 or holds control characters is shown readably.
std::wstring DisplayNameOf(const std::string& path);

// The text shown for one failed item: ErrorText, and for a full disk whose sizes are known a
// second line "Required: <size up> · Available: <size down>" in the language's words.
std::wstring ErrorLine(const ConversionError& error, Language language);

}  // namespace zorva
