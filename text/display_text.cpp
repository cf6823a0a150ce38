/*
 * Turns arbitrary bytes into displayable UTF-8 and then into wide text. DisplayText walks the
 * input once: it escapes control bytes, copies whole valid sequences as measured by
 * Utf8SequenceLength, and replaces each stray byte. DisplayTextWide decodes that output into one
 * code point per wchar_t.
 */
#include "text/display_text.h"

#include "text/wide_text.h"

namespace zorva {

std::string DisplayText(std::string_view bytes) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
  std::string text;
  text.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[at]);
    // Example: the bytes 'a', 0x0A, 0x1B, 0xFF become "a\n\x1b" followed by one U+FFFD.
    if (byte == '\n') {
      text += "\\n";
      ++at;
    } else if (byte < 0x20 || byte == 0x7F) {
      text += "\\x";
      text += kHexDigits[byte >> 4];
      text += kHexDigits[byte & 0x0F];
      ++at;
    } else if (const std::size_t length = Utf8SequenceLength(bytes, at); length != 0) {
      text.append(bytes.substr(at, length));
      at += length;
    } else {
      text += kReplacement;  // one per byte, as GLib does
      ++at;
    }
  }
  return text;
}

std::wstring DisplayTextWide(std::string_view bytes) {
  const std::string text = DisplayText(bytes);
  std::wstring wide;
  wide.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t code = U'\uFFFD';
    // Here a zero length is not expected, because the input is DisplayText output; stepping by one
    // keeps the loop moving anyway.
    const std::size_t length = Utf8SequenceLength(text, at, &code);  // DisplayText gives valid UTF-8
    wide.push_back(static_cast<wchar_t>(code));
    at += length != 0 ? length : 1;
  }
  return wide;
}

}  // namespace zorva
