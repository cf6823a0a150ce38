/*
 * Implements both converters: WideToUtf8 encodes each wchar_t as one code point, and
 * Utf8SequenceLength decodes and checks a single sequence; IsScalarValue guards both.
 */
#include "text/wide_text.h"

namespace zorva {
namespace {

// Callers pass only scalar values; e.g. U+00E9 gives 0xC3 0xA9.
void AppendUtf8(std::string& utf8, char32_t code) {
  if (code < 0x80) {
    utf8 += static_cast<char>(code);
  } else if (code < 0x800) {
    utf8 += static_cast<char>(0xC0 | (code >> 6));
    utf8 += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    utf8 += static_cast<char>(0xE0 | (code >> 12));
    utf8 += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    utf8 += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    utf8 += static_cast<char>(0xF0 | (code >> 18));
    utf8 += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    utf8 += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    utf8 += static_cast<char>(0x80 | (code & 0x3F));
  }
}

bool IsScalarValue(char32_t code) { return code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF); }

}  // namespace

std::string WideToUtf8(const std::wstring& text) {
  std::string utf8;
  // One byte per unit is the minimum, reached when the text is all ASCII.
  utf8.reserve(text.size());
  for (wchar_t unit : text) {
    const auto code = static_cast<char32_t>(unit);
    // A surrogate unit, even one half of a valid UTF-16 pair, becomes U+FFFD.
    AppendUtf8(utf8, IsScalarValue(code) ? code : U'\uFFFD');
  }
  return utf8;
}

std::size_t Utf8SequenceLength(std::string_view bytes, std::size_t at, char32_t* code) noexcept {
  if (at >= bytes.size()) return 0;
  const auto lead = static_cast<unsigned char>(bytes[at]);
  std::size_t length;
  char32_t value;
  char32_t minimum;
  if (lead < 0x80) {
    length = 1, value = lead, minimum = 0;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;  // a stray continuation byte or a lead byte no sequence starts with
  }
  // Checked before the continuation bytes are read, so a sequence cut off at the end returns 0
  // without reading past the bytes.
  if (bytes.size() - at < length) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(bytes[at + k]);
    if ((next & 0xC0) != 0x80) return 0;
    value = (value << 6) | (next & 0x3F);
  }
  // Rejects overlong forms, e.g. C0 80 decodes to 0, below the minimum 0x80.
  if (value < minimum || !IsScalarValue(value)) return 0;
  if (code != nullptr) *code = value;
  return length;
}

}  // namespace zorva
