// The table of toolkit entry points. The program is not linked against the toolkit: every call
// goes through a pointer resolved by name at start-up, so a missing or too old toolkit becomes a
// one-line message instead of a loader failure. Each field takes its type from the toolkit's own
// declaration, so the compiler checks every call against the real signature.
#pragma once

#include <gtk/gtk.h>

#include <cstddef>

#include "desktop/toolkit_entry_points.h"

namespace zorva::desktop {

// Zero-filled by its owner, filled once by LoadToolkit before any other thread exists, and only
// read afterwards. After a successful load no entry is null, so callers never test one.
struct ToolkitApi {
#define ZORVA_DECLARE_TOOLKIT_ENTRY(name) decltype(&::name) name;
  ZORVA_TOOLKIT_ENTRY_POINTS(ZORVA_DECLARE_TOOLKIT_ENTRY)
#undef ZORVA_DECLARE_TOOLKIT_ENTRY
  void* handle;  // from dlopen; never closed
};

#define ZORVA_COUNT_TOOLKIT_ENTRY(name) +1
inline constexpr std::size_t kToolkitEntryCount = 0 ZORVA_TOOLKIT_ENTRY_POINTS(ZORVA_COUNT_TOOLKIT_ENTRY);
#undef ZORVA_COUNT_TOOLKIT_ENTRY
static_assert(kToolkitEntryCount == 179, "the toolkit table has exactly 179 entry points");

inline constexpr const char* kToolkitLibraryName = "libgtk-3.so.0";
inline constexpr const char* kToolkitMissingMessage =
    "GTK 3 is required. Install the GTK 3 runtime package for your Linux distribution.";
inline constexpr const char* kToolkitTooOldPrefix = "GTK 3.22 or newer is required (missing ";

// Opens the toolkit library and resolves every entry in table order. Throws std::runtime_error
// with kToolkitMissingMessage when the library cannot be opened, or with kToolkitTooOldPrefix +
// name + ")." for the first entry that cannot be resolved; the entries after it stay null and
// the handle stays open.
void LoadToolkit(ToolkitApi& api);

// The entry names in table order, for code that walks the table (tests, diagnostics).
inline constexpr const char* kToolkitEntryNames[] = {
#define ZORVA_NAME_TOOLKIT_ENTRY(name) #name,
    ZORVA_TOOLKIT_ENTRY_POINTS(ZORVA_NAME_TOOLKIT_ENTRY)
#undef ZORVA_NAME_TOOLKIT_ENTRY
};

}  // namespace zorva::desktop
