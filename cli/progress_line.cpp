/*
 * Builds the one progress line from a snapshot: the file counter, a shortened display name, then
 * either the finishing text or the percentage, sizes, rate and time left. Names, sizes and
 * durations are wrapped with IsolateForRtl when the language reads right to left, so their own
 * direction is kept inside the line.
 */
#include "cli/progress_line.h"

#include <cmath>
#include <cstdio>

#include "text/text_format.h"

namespace zorva::cli {
namespace {

constexpr std::size_t kMaxNameLength = 40;

std::wstring Shortened(const std::wstring& name) {
  if (name.size() <= kMaxNameLength) return name;
  // Keeps 39 characters and adds an ellipsis, so a 50-character name becomes exactly 40.
  return name.substr(0, kMaxNameLength - 1) + L"\u2026";
}

std::wstring Duration(double seconds) {
  // Rounded to whole seconds. For example 3725 s gives "1:02:05" and 83 s gives "1:23".
  const auto total = static_cast<unsigned long long>(std::llround(seconds));
  wchar_t text[48];
  if (total >= 3600) {
    std::swprintf(text, 48, L"%llu:%02llu:%02llu", total / 3600, total / 60 % 60, total % 60);
  } else {
    std::swprintf(text, 48, L"%llu:%02llu", total / 60, total % 60);
  }
  return text;
}

}  // namespace

std::wstring FormatProgressLine(const ProgressSnapshot& snapshot, Language language) {
  const UiTexts& texts = TextsFor(language);
  const bool right_to_left = IsRightToLeft(language);
  const Progress& progress = snapshot.progress;

  std::wstring line = texts.file;
  line += L" " + std::to_wstring(snapshot.file_number) + L" / " + std::to_wstring(snapshot.file_count);
  line += L"  " + IsolateForRtl(Shortened(DisplayNameOf(snapshot.source)), right_to_left) + L"  ";
  if (progress.stage == Finishing) return line + texts.finishing;

  // A total of 0 shows 0% instead of dividing by zero. For example 1.4e9 done of 3.4e9 gives 41%.
  const unsigned percent =
      progress.total == 0 ? 0 : static_cast<unsigned>(progress.done * 100 / progress.total);
  line += std::to_wstring(percent) + L"%  ";
  line += IsolateForRtl(FormatSize(progress.done, kRoundNearest, language) + L" / " +
                            FormatSize(progress.total, kRoundNearest, language),
                        right_to_left);
  // The rate waits for half a second and some written bytes, so early samples give no wild
  // figures. Time left is remaining / rate: 2e9 left at 85e6 bytes/s gives 23.5 s, shown as
  // "0:24".
  if (snapshot.elapsed_seconds > 0.5 && progress.done > 0) {
    const double rate = static_cast<double>(progress.done) / snapshot.elapsed_seconds;
    line += L"  " + IsolateForRtl(FormatSize(static_cast<std::uint64_t>(rate), kRoundNearest, language) + L"/s",
                                  right_to_left);
    line += L"  " + IsolateForRtl(Duration(static_cast<double>(progress.total - progress.done) / rate),
                                  right_to_left);
  }
  return line;
}

}  // namespace zorva::cli
