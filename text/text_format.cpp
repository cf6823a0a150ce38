/*
 * Formats sizes, names and error lines for display in the chosen language. FormatSize renders
 * bytes with one decimal in MiB or GiB, rounded in the requested direction. IsolateForRtl and
 * NameLineForRtl wrap text in Unicode direction marks for Arabic. ErrorLine adds the required and
 * available sizes to ErrorText for a full disk.
 */
#include "text/text_format.h"

#include <charconv>
#include <cmath>
#include <filesystem>

#include "text/display_text.h"

namespace zorva {
namespace {

constexpr std::uint64_t kMebibyte = 1048576;
constexpr std::uint64_t kGibibyte = 1073741824;
constexpr std::uint32_t kDiskFullCode = 112;

bool UsesDecimalComma(Language language) {
  return language == Language::Russian || language == Language::Spanish ||
         language == Language::Portuguese || language == Language::Italian;
}

}  // namespace

std::wstring FormatSize(std::uint64_t bytes, int direction, Language language) {
  const UiTexts& texts = TextsFor(language);
  // One byte short of a GiB stays in MiB: rounded up it shows 1024.0, rounded down 1023.9.
  const bool in_gigabytes = bytes >= kGibibyte;
  double value = static_cast<double>(bytes) / static_cast<double>(in_gigabytes ? kGibibyte : kMebibyte);
  // With a direction of zero the raw value is kept, and to_chars rounds it to nearest at one
  // decimal.
  if (direction > 0) value = std::ceil(value * 10) / 10;
  if (direction < 0) value = std::floor(value * 10) / 10;

  // to_chars is locale-independent, unlike printf and streams.
  char digits[64];
  const std::to_chars_result written =
      std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 1);
  std::wstring result;
  // to_chars always writes '.'. It becomes a comma in the four listed languages, so 1.5 GiB reads
  // "1,5" plus unit_gb in Italian.
  const wchar_t decimal_point = UsesDecimalComma(language) ? L',' : L'.';
  for (const char* c = digits; c != written.ptr; ++c) result.push_back(*c == '.' ? decimal_point : static_cast<wchar_t>(*c));
  result += L' ';
  result += in_gigabytes ? texts.unit_gb : texts.unit_mb;
  return result;
}

std::wstring IsolateForRtl(const std::wstring& text, bool right_to_left) {
  if (!right_to_left) return text;
  // Left-to-right marks on both sides keep a path's Latin letters and punctuation in order inside
  // Arabic text.
  return L"\u200E" + text + L"\u200E";
}

std::wstring IsolateForRtl(const std::string& path, bool right_to_left) {
  return IsolateForRtl(DisplayTextWide(path), right_to_left);
}

std::wstring NameLineForRtl(const std::wstring& name, bool right_to_left) {
  if (!right_to_left) return name;
  // A right-to-left mark, then a first-strong isolate closed by a pop directional isolate, so the
  // name keeps its own direction inside a right-to-left line.
  return L"\u200F\u2068" + name + L"\u2069";
}

std::wstring DisplayNameOf(const std::string& path) {
  // Only the final component of the path is shown, taken in its native form and escaped as
  // DisplayText.
  return DisplayTextWide(std::filesystem::path(path).filename().native());
}

std::wstring ErrorLine(const ConversionError& error, Language language) {
  const UiTexts& texts = TextsFor(language);
  std::wstring line = ErrorText(error, texts);
  // Sizes follow only for kDiskFullCode with a known requirement. Required rounds up and available
  // rounds down, so 2.04 GiB needed shows as 2.1.
  if (error.required_bytes != 0 && error.system_code == kDiskFullCode) {
    const bool right_to_left = IsRightToLeft(language);
    line += L"\n";
    line += texts.required;
    line += L": " + IsolateForRtl(FormatSize(error.required_bytes, kRoundUp, language), right_to_left);
    line += L" \u00B7 ";
    line += texts.available;
    line += L": " + IsolateForRtl(FormatSize(error.available_bytes, kRoundDown, language), right_to_left);
  }
  return line;
}

}  // namespace zorva
