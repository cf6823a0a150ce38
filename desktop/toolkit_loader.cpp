#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "desktop/toolkit_api.h"

namespace zorva::desktop {
namespace {

// The lookup on the toolkit's handle also searches the libraries it depends on, which is how
// the GLib, GObject, GIO, ATK, GDK, GdkPixbuf and cairo entries are found.
void* Resolve(void* handle, const char* name) {
  void* address = ::dlsym(handle, name);
  if (address == nullptr) throw std::runtime_error(std::string(kToolkitTooOldPrefix) + name + ").");
  return address;
}

}  // namespace

void LoadToolkit(ToolkitApi& api) {
  // Immediate binding and local scope: every symbol is bound now, and nothing leaks into the
  // global namespace of the process. No other name is tried and dlerror() is not consulted:
  // the message is the same whatever made the open fail.
  api.handle = ::dlopen(kToolkitLibraryName, RTLD_NOW);
  if (api.handle == nullptr) throw std::runtime_error(kToolkitMissingMessage);
#define ZORVA_RESOLVE_TOOLKIT_ENTRY(name) \
  api.name = reinterpret_cast<decltype(api.name)>(Resolve(api.handle, #name));
  ZORVA_TOOLKIT_ENTRY_POINTS(ZORVA_RESOLVE_TOOLKIT_ENTRY)
#undef ZORVA_RESOLVE_TOOLKIT_ENTRY
}

}  // namespace zorva::desktop
