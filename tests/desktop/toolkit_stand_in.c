/* A stand-in for the toolkit library in the loader tests: it exports every entry point the
   program resolves as an empty function, except the one the build renames away with
   -D<name>=zorva_stand_in_omitted_entry. None of them is ever called: the loader stops at the
   missing one. */
#include "desktop/toolkit_entry_points.h"

#define ZORVA_STAND_IN_ENTRY(name) void name(void) {}
ZORVA_TOOLKIT_ENTRY_POINTS(ZORVA_STAND_IN_ENTRY)
