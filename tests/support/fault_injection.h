// Fault injection at the system-call boundary, shared by every injected test program.
//
// Those programs are linked with --wrap for each call in tests/injected/wrapped_calls.def (see
// the end of tests/CMakeLists.txt): the engine and storage code under test is the production code
// unchanged, but each of its calls reaches the wrapper in tests/injected/fault_injection.cpp
// first. Without an installed hook a wrapper goes straight to the real call. With one, the hook
// sees the call (what it works on, its arguments) and decides: run the real call (possibly with
// a smaller length, or with something done before or after it), or answer in its place.
//
// Calls made while a hook runs on the same thread go straight to the system, so a hook may use
// any of them (and fork children that do) without seeing itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace zorva::fault {

// Every wrapped call, from the one list of them (tests/injected/wrapped_calls.def).
enum class Call : std::uint8_t {
#define ZORVA_CALL(id, ...) id,
#define ZORVA_CALL_ALSO(id, symbol)
#include "tests/injected/wrapped_calls.def"
#undef ZORVA_CALL
#undef ZORVA_CALL_ALSO
};

// The call's name in its library.
const char* CallName(Call call) noexcept;
// Whether the kernel may interrupt the call (EINTR), so a test injects that too.
bool Interruptible(Call call) noexcept;

// One call as its wrapper saw it. Fields a call does not have keep their defaults.
struct CallSite {
  Call call;
  int fd = -1;                     // the descriptor, or the directory of an *at call
  const char* name = nullptr;      // the path, or the name relative to fd
  int target_fd = -1;              // renameat2, linkat: the new name's directory
  const char* target_name = nullptr;
  long argument = 0;               // open flags, *at flags, flock operation, fcntl command,
                                   // sync_file_range flags
  long value = 0;                  // fcntl argument (as a number), mkdirat mode
  std::size_t length = 0;          // read, pread, write: bytes asked for; a hook may lower it
  void* result = nullptr;          // where the real call writes: read and pread buffers, the
                                   // stat family, statvfs, statfs
};

// Runs the real call, with site.length as it is at that moment, and returns its result (as a
// number; pointers as their address) with errno as the call left it.
class Proceed {
 public:
  template <typename Function>
  explicit Proceed(Function& function) noexcept
      : context_(&function),
        call_([](void* context) -> std::intptr_t { return (*static_cast<Function*>(context))(); }) {}
  std::intptr_t operator()() const { return call_(context_); }

 private:
  void* context_;
  std::intptr_t (*call_)(void*);
};

// Decides one call: returns what the caller gets. Call `proceed` to reach the system.
using Hook = std::function<std::intptr_t(CallSite& site, const Proceed& proceed)>;

// Installs a hook for every thread for the life of the object (the previous one comes back
// afterwards). Calls from several threads reach it one at a time. Not for installing while
// another thread may be inside a wrapped call.
class ScopedHook {
 public:
  explicit ScopedHook(Hook hook);
  ~ScopedHook();
  ScopedHook(const ScopedHook&) = delete;
  ScopedHook& operator=(const ScopedHook&) = delete;

 private:
  Hook* previous_;
  Hook hook_;
};

// While one exists, every call on every thread goes straight to the system. For a hook that runs
// other work of the program whose calls are not under test (a sweep, say): its worker threads
// would otherwise wait for the very hook that waits for them.
class PassThrough {
 public:
  PassThrough() noexcept;
  ~PassThrough();
  PassThrough(const PassThrough&) = delete;
  PassThrough& operator=(const PassThrough&) = delete;
};

// What the caller of `site` sees when the call fails. `error` is an errno for system calls and a
// ZSTD_ErrorCode for ZSTD_decompressStream; libcrypto calls fail with 0 whatever `error` is, and
// ZSTD_createDCtx with a null context. System calls set errno and return -1, or null for
// the calls that return a pointer.
std::intptr_t Fail(const CallSite& site, int error);

// The absolute path the call works on, as far as it can be told: the descriptor's path from
// /proc/self/fd, the directory's path joined with the name for *at calls, the path itself for
// path calls; empty for library calls. For renameat2 and linkat, the old name.
std::string ObjectOf(const CallSite& site);
std::string PathOfDescriptor(int fd);

}  // namespace zorva::fault
