// Bytes from outside the program, file names above all, as text a person can read.
#pragma once

#include <string>
#include <string_view>

namespace zorva {

// Valid UTF-8 for display, the way GLib's display names treat file names: every byte that is not
// part of a valid UTF-8 sequence (RFC 3629: shortest form, no surrogates, nothing above U+10FFFF)
// becomes U+FFFD; in addition the control characters (C0 and DEL) are escaped, a line feed as
// "\n" and every other one as "\xNN" (two lower-case hex digits), so a name never breaks a line
// or moves the cursor. Everything else is kept. For display only: the text need not name a file.
std::string DisplayText(std::string_view bytes);

// DisplayText as wide text (one code point per wchar_t), to be joined with the text tables.
std::wstring DisplayTextWide(std::string_view bytes);

}  // namespace zorva
