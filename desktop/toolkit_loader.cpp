#include <dlfcn.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "desktop/toolkit_api.h"

namespace zorva::desktop {
namespace {

// The user's message says what to install; the loader's own reason (a file that is no library, a
// wrong architecture, a missing dependency or symbol) goes to standard error first, for whoever
// has to find out why an installed toolkit does not load.
void WriteTechnicalReason(const char* what, const char* name) {
  const char* reason = ::dlerror();
  std::fprintf(stderr, "ZORVA NSZ Converter: %s %s: %s\n", what, name,
               reason != nullptr ? reason : "no reason given by the dynamic loader");
}

// The lookup on the toolkit's handle also searches the libraries it depends on, which is how
// the GLib, GObject, GIO, ATK, GDK, GdkPixbuf and cairo entries are found.
void* Resolve(void* handle, const char* name) {
  ::dlerror();  // a stale error must not be taken for this lookup's
  void* address = ::dlsym(handle, name);
  if (address == nullptr) {
    WriteTechnicalReason("cannot resolve", name);
    throw std::runtime_error(std::string(kToolkitTooOldPrefix) + name + ").");
  }
  return address;
}

}  // namespace

void LoadToolkit(ToolkitApi& api) {
  // Immediate binding and local scope: every symbol is bound now, and nothing leaks into the
  // global namespace of the process. No other name is tried.
  api.handle = ::dlopen(kToolkitLibraryName, RTLD_NOW);
  if (api.handle == nullptr) {
    WriteTechnicalReason("cannot open", kToolkitLibraryName);
    throw std::runtime_error(kToolkitMissingMessage);
  }
#define ZORVA_RESOLVE_TOOLKIT_ENTRY(name) \
  api.name = reinterpret_cast<decltype(api.name)>(Resolve(api.handle, #name));
  ZORVA_TOOLKIT_ENTRY_POINTS(ZORVA_RESOLVE_TOOLKIT_ENTRY)
#undef ZORVA_RESOLVE_TOOLKIT_ENTRY
}

}  // namespace zorva::desktop
