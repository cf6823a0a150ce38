// The wrappers behind tests/support/fault_injection.h. Linked (as an object library) only into
// the test programs that are built with --wrap for every call of tests/injected/wrapped_calls.def;
// each __wrap_X receives the calls the program makes to X and __real_X is the function itself.
#include "tests/support/fault_injection.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>  // renameat2
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <mutex>

// Two levels, so that a macro given as `name` is expanded before the pasting. ZORVA_WRAP(write),
// for example, becomes `__wrap_write`, the symbol the linker sends the program's calls to.
#define ZORVA_CONCAT_(a, b) a##b
#define ZORVA_CONCAT(a, b) ZORVA_CONCAT_(a, b)
#define ZORVA_REAL(name) ZORVA_CONCAT(__real_, name)
#define ZORVA_WRAP(name) ZORVA_CONCAT(__wrap_, name)

extern "C" {
// These prototypes must match the wrapped functions' own. The variadic ones are called with a mode
// or argument only when the wrapper below has read one.
int __real_open(const char* path, int flags, ...);
int __real_openat(int directory, const char* name, int flags, ...);
ssize_t __real_read(int fd, void* buffer, size_t length);
ssize_t __real_pread(int fd, void* buffer, size_t length, off_t offset);
ssize_t __real_write(int fd, const void* buffer, size_t length);
int __real_fsync(int fd);
int __real_sync_file_range(int fd, off_t offset, off_t length, unsigned int flags);
int __real_fstat(int fd, struct stat* status);
int __real_fstatat(int directory, const char* name, struct stat* status, int flags);
int __real_stat(const char* path, struct stat* status);
int __real_lstat(const char* path, struct stat* status);
int __real_flock(int fd, int operation);
int __real_mkdirat(int directory, const char* name, mode_t mode);
int __real_unlinkat(int directory, const char* name, int flags);
int __real_renameat2(int old_directory, const char* old_name, int new_directory, const char* new_name,
                     unsigned flags);
int __real_linkat(int old_directory, const char* old_name, int new_directory, const char* new_name, int flags);
char* __real_realpath(const char* path, char* resolved);
char* __real_getcwd(char* buffer, size_t size);
int __real_fstatvfs(int fd, struct statvfs* volume);
int __real_fstatfs(int fd, struct statfs* filesystem);
int __real_fcntl(int fd, int command, ...);
int __real_fcntl64(int fd, int command, ...);
DIR* __real_fdopendir(int fd);
int __real_EVP_EncryptInit_ex(EVP_CIPHER_CTX* context, const EVP_CIPHER* cipher, ENGINE* engine,
                              const unsigned char* key, const unsigned char* iv);
int __real_EVP_EncryptUpdate(EVP_CIPHER_CTX* context, unsigned char* out, int* out_length, const unsigned char* in,
                             int in_length);
int __real_EVP_DigestInit_ex(EVP_MD_CTX* context, const EVP_MD* type, ENGINE* engine);
int __real_EVP_DigestUpdate(EVP_MD_CTX* context, const void* data, size_t length);
int __real_EVP_DigestFinal_ex(EVP_MD_CTX* context, unsigned char* digest, unsigned int* length);
ZSTD_DCtx* __real_ZSTD_createDCtx(void);
size_t __real_ZSTD_decompressStream(ZSTD_DStream* stream, ZSTD_outBuffer* output, ZSTD_inBuffer* input);
}

namespace zorva::fault {
namespace {

// What the list says of each call, in the order of Call.
enum class Object { Path, At, Descriptor, None };
// How Fail makes each call look failed: -1 or a null pointer with errno set, a library's 0, a null
// context, or a Zstandard error code.
enum class Failure { MinusOne, NullPointer, LibraryResult, NullContext, ZstdError };
// Whether a call can answer EINTR. Interruptible() reports this to hooks that inject
// interruptions.
enum class Interruption { Interruptible, Uninterruptible };
// One row of wrapped_calls.def: the name a hook sees, how ObjectOf finds the object a call acts
// on, and how Fail fails it.
struct Traits {
  const char* name;
  Object object;
  Failure failure;
  Interruption interruption;
};
// Each ZORVA_CALL row becomes one entry and each ZORVA_CALL_ALSO row none. TraitsOf indexes this
// array by a Call's numeric value, so entry n must describe the enumerator whose value is n.
constexpr Traits kTraits[] = {
#define ZORVA_CALL(id, symbol, object, failure, interruption) \
  {#symbol, Object::object, Failure::failure, Interruption::interruption},
#define ZORVA_CALL_ALSO(id, symbol)
#include "tests/injected/wrapped_calls.def"
#undef ZORVA_CALL
#undef ZORVA_CALL_ALSO
};

// Precondition: `call` is one of the enumerators that has a row. There is no range check.
const Traits& TraitsOf(Call call) noexcept { return kTraits[static_cast<std::size_t>(call)]; }

// Points at the member of the innermost live ScopedHook. It is atomic because the hashing thread
// loads it too.
std::atomic<Hook*> installed_hook{nullptr};
// Set while a hook runs on this thread: its own calls go straight to the system.
thread_local bool inside_hook = false;
// A rebuild hashes on a second thread: its calls reach the same hook, one call at a time, so a
// hook needs no locking of its own and sees every call in one sequence.
std::mutex hook_mutex;
// The number of live PassThrough objects. It is global rather than per thread, so while it is
// above zero every thread's calls skip the hook.
std::atomic<int> passing_through{0};

// Every wrapper comes through here. `real` is the wrapper's lambda around the __real_ function,
// handed to the hook as its Proceed. The hook decides what the caller gets back: a faked result,
// or the real one through proceed, possibly after changing fields of `site`.
template <typename Real>
std::intptr_t Intercept(CallSite& site, Real real) {
  Hook* const hook = installed_hook.load();
  // The inside_hook check comes before the lock. hook_mutex is not recursive, so a wrapped call
  // made by the hook itself must not try to take it again. It goes straight to the real function
  // instead.
  if (hook == nullptr || inside_hook || passing_through.load() > 0) return real();
  const std::lock_guard one_at_a_time(hook_mutex);
  // Leave's destructor clears the flag even when the hook throws. Without it, every later call on
  // this thread would bypass the hook.
  inside_hook = true;
  struct Leave {
    ~Leave() { inside_hook = false; }
  } leave;
  return (*hook)(site, Proceed(real));
}

// Pointer-returning calls carry their result as an integer, so they share Intercept's return type.
// A null pointer becomes 0, which is also what Fail returns for them.
std::intptr_t Address(const void* pointer) { return reinterpret_cast<std::intptr_t>(pointer); }

// Calls __real_getcwd so that describing an object never goes through the getcwd wrapper. It
// returns an empty string when the directory cannot be read, for instance when it is longer than
// PATH_MAX.
std::string CurrentDirectory() {
  char buffer[PATH_MAX];
  return __real_getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string();
}

// Resolves a name the way the *at calls do: a null name stands for the descriptor itself, and an
// absolute name ignores the directory. AT_FDCWD gets its own branch because /proc/self/fd/-100
// does not exist.
std::string Join(int directory, const char* name) {
  if (name == nullptr) return PathOfDescriptor(directory);
  if (name[0] == '/') return name;
  // Built by appending: for the operator+ chain this replaces, GCC 12 at -O3 reports (falsely)
  // overlapping copies.
  std::string joined = directory == AT_FDCWD ? CurrentDirectory() : PathOfDescriptor(directory);
  // Keeps the root from doubling its slash: directory "/" and name "a" give "/a", not "//a".
  if (joined != "/") joined += '/';
  joined += name;
  return joined;
}

// glibc's fcntl reads its third argument as a pointer whatever the command; so do these.
std::intptr_t InterceptFcntl(int (*real)(int, int, ...), int fd, int command, void* argument) {
  CallSite site{Call::Fcntl};
  site.fd = fd;
  site.argument = command;
  site.value = static_cast<long>(Address(argument));
  return Intercept(site, [&]() -> std::intptr_t { return real(fd, command, argument); });
}

}  // namespace

const char* CallName(Call call) noexcept { return TraitsOf(call).name; }

// For a hook injecting EINTR, so that it can keep to calls that may really answer it.
bool Interruptible(Call call) noexcept { return TraitsOf(call).interruption == Interruption::Interruptible; }

// The previous hook is saved and restored by the destructor. Nested ScopedHooks must therefore end
// in the reverse order of their creation.
ScopedHook::ScopedHook(Hook hook) : previous_(installed_hook.load()), hook_(std::move(hook)) {
  installed_hook = &hook_;
}

ScopedHook::~ScopedHook() { installed_hook = previous_; }

PassThrough::PassThrough() noexcept { ++passing_through; }

PassThrough::~PassThrough() { --passing_through; }

// Returns the value the call's own kind uses to report failure. `error` goes to errno for system
// calls, is ignored for the library results, and is the Zstandard error number for decompression.
// Only system calls and pointer-returning calls touch errno.
std::intptr_t Fail(const CallSite& site, int error) {
  switch (TraitsOf(site.call).failure) {
    case Failure::MinusOne:
      errno = error;
      return -1;
    case Failure::NullPointer:
      errno = error;
      return 0;
    case Failure::LibraryResult:
      return 0;
    case Failure::NullContext:
      return 0;
    case Failure::ZstdError:
      // Zstandard reports error code e as the size_t value 0 - e; error 1, for example, gives
      // SIZE_MAX. With error 0 the result is 0, which Zstandard counts as success.
      return static_cast<std::intptr_t>(static_cast<std::size_t>(0) - static_cast<std::size_t>(error));
  }
  // Reached only for a failure kind outside the enumeration.
  return -1;
}

// readlink does not NUL-terminate, so the length it returns builds the string, and one byte of
// room is kept. It returns an empty string for a closed descriptor or an unreadable link.
std::string PathOfDescriptor(int fd) {
  char target[PATH_MAX] = {};
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// The name is the object's path at the moment of the call. A descriptor whose file was renamed or
// unlinked since it was opened resolves to what /proc shows now.
std::string ObjectOf(const CallSite& site) {
  switch (TraitsOf(site.call).object) {
    case Object::Path: return Join(AT_FDCWD, site.name);
    case Object::At: return Join(site.fd, site.name);
    case Object::Descriptor: return PathOfDescriptor(site.fd);
    case Object::None: return std::string();
  }
  return std::string();
}

}  // namespace zorva::fault

using zorva::fault::Address;
using zorva::fault::Call;
using zorva::fault::CallSite;
using zorva::fault::Intercept;

extern "C" {

// A fourth argument is passed only with O_CREAT or O_TMPFILE, so only then is it read. O_TMPFILE
// includes the O_DIRECTORY bit, so the whole mask must be present, not just any of its bits.
int __wrap_open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  CallSite site{Call::Open};
  site.name = path;
  site.argument = flags;
  site.value = static_cast<long>(mode);
  return static_cast<int>(Intercept(site, [&]() -> std::intptr_t { return __real_open(path, flags, mode); }));
}

int __wrap_openat(int directory, const char* name, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list arguments;
    va_start(arguments, flags);
    mode = va_arg(arguments, mode_t);
    va_end(arguments);
  }
  CallSite site{Call::OpenAt};
  site.fd = directory;
  site.name = name;
  site.argument = flags;
  site.value = static_cast<long>(mode);
  return static_cast<int>(
      Intercept(site, [&]() -> std::intptr_t { return __real_openat(directory, name, flags, mode); }));
}

// The real call uses site.length rather than `length`. A hook that lowers site.length before
// calling proceed gets a short read of exactly that many bytes, with the buffer unchanged.
// site.result shows the hook where the data goes.
ssize_t __wrap_read(int fd, void* buffer, size_t length) {
  CallSite site{Call::Read};
  site.fd = fd;
  site.length = length;
  site.result = buffer;
  return Intercept(site, [&]() -> std::intptr_t { return __real_read(fd, buffer, site.length); });
}

ssize_t __wrap_pread(int fd, void* buffer, size_t length, off_t offset) {
  CallSite site{Call::Pread};
  site.fd = fd;
  site.length = length;
  site.result = buffer;
  return Intercept(site, [&]() -> std::intptr_t { return __real_pread(fd, buffer, site.length, offset); });
}

// site.length also bounds the real write, which is how a hook produces a short write. The buffer's
// address is not given to the hook.
ssize_t __wrap_write(int fd, const void* buffer, size_t length) {
  CallSite site{Call::Write};
  site.fd = fd;
  site.length = length;
  return Intercept(site, [&]() -> std::intptr_t { return __real_write(fd, buffer, site.length); });
}

int __wrap_fsync(int fd) {
  CallSite site{Call::Fsync};
  site.fd = fd;
  return static_cast<int>(Intercept(site, [&]() -> std::intptr_t { return __real_fsync(fd); }));
}

// Only the flags reach the hook, so starting writeback and waiting for it can be told apart. The
// offset and length do not.
int __wrap_sync_file_range(int fd, off_t offset, off_t length, unsigned int flags) {
  CallSite site{Call::SyncFileRange};
  site.fd = fd;
  site.argument = static_cast<long>(flags);
  return static_cast<int>(
      Intercept(site, [&]() -> std::intptr_t { return __real_sync_file_range(fd, offset, length, flags); }));
}

int __wrap_fstat(int fd, struct stat* status) {
  CallSite site{Call::Fstat};
  site.fd = fd;
  site.result = status;
  return static_cast<int>(Intercept(site, [&]() -> std::intptr_t { return __real_fstat(fd, status); }));
}

int __wrap_fstatat(int directory, const char* name, struct stat* status, int flags) {
  CallSite site{Call::FstatAt};
  site.fd = directory;
  site.name = name;
  site.argument = flags;
  site.result = status;
  return static_cast<int>(
      Intercept(site, [&]() -> std::intptr_t { return __real_fstatat(directory, name, status, flags); }));
}

int __wrap_stat(const char* path, struct stat* status) {
  CallSite site{Call::Stat};
  site.name = path;
  site.result = status;
  return static_cast<int>(Intercept(site, [&]() -> std::intptr_t { return __real_stat(path, status); }));
}

int __wrap_lstat(const char* path, struct stat* status) {
  CallSite site{Call::Lstat};
  site.name = path;
  site.result = status;
  return static_cast<int>(Intercept(site, [&]() -> std::intptr_t { return __real_lstat(path, status); }));
}

int __wrap_flock(int fd, int operation) {
  CallSite site{Call::Flock};
  site.fd = fd;
  site.argument = operation;
  return static_cast<int>(Intercept(site, [&]() -> std::intptr_t { return __real_flock(fd, operation); }));
}

int __wrap_mkdirat(int directory, const char* name, mode_t mode) {
  CallSite site{Call::MkdirAt};
  site.fd = directory;
  site.name = name;
  site.value = static_cast<long>(mode);
  return static_cast<int>(Intercept(site, [&]() -> std::intptr_t { return __real_mkdirat(directory, name, mode); }));
}

int __wrap_unlinkat(int directory, const char* name, int flags) {
  CallSite site{Call::UnlinkAt};
  site.fd = directory;
  site.name = name;
  site.argument = flags;
  return static_cast<int>(
      Intercept(site, [&]() -> std::intptr_t { return __real_unlinkat(directory, name, flags); }));
}

// The source is in fd/name and the destination in target_fd/target_name. The flags let a hook pick
// out the exclusive renames and answer them differently from plain ones.
int __wrap_renameat2(int old_directory, const char* old_name, int new_directory, const char* new_name,
                     unsigned flags) {
  CallSite site{Call::RenameAt2};
  site.fd = old_directory;
  site.name = old_name;
  site.target_fd = new_directory;
  site.target_name = new_name;
  site.argument = static_cast<long>(flags);
  return static_cast<int>(Intercept(site, [&]() -> std::intptr_t {
    return __real_renameat2(old_directory, old_name, new_directory, new_name, flags);
  }));
}

int __wrap_linkat(int old_directory, const char* old_name, int new_directory, const char* new_name, int flags) {
  CallSite site{Call::LinkAt};
  site.fd = old_directory;
  site.name = old_name;
  site.target_fd = new_directory;
  site.target_name = new_name;
  site.argument = flags;
  return static_cast<int>(Intercept(site, [&]() -> std::intptr_t {
    return __real_linkat(old_directory, old_name, new_directory, new_name, flags);
  }));
}

// A hook sees the path but not the `resolved` buffer. Its result is the returned pointer as an
// integer.
char* __wrap_realpath(const char* path, char* resolved) {
  CallSite site{Call::Realpath};
  site.name = path;
  return reinterpret_cast<char*>(
      Intercept(site, [&]() -> std::intptr_t { return Address(__real_realpath(path, resolved)); }));
}

// Only the buffer's size is recorded. Failing it through Fail gives a null pointer with errno set.
char* __wrap_getcwd(char* buffer, size_t size) {
  CallSite site{Call::Getcwd};
  site.length = size;
  return reinterpret_cast<char*>(
      Intercept(site, [&]() -> std::intptr_t { return Address(__real_getcwd(buffer, size)); }));
}

int __wrap_fstatvfs(int fd, struct statvfs* volume) {
  CallSite site{Call::Fstatvfs};
  site.fd = fd;
  site.result = volume;
  return static_cast<int>(Intercept(site, [&]() -> std::intptr_t { return __real_fstatvfs(fd, volume); }));
}

int __wrap_fstatfs(int fd, struct statfs* filesystem) {
  CallSite site{Call::Fstatfs};
  site.fd = fd;
  site.result = filesystem;
  return static_cast<int>(Intercept(site, [&]() -> std::intptr_t { return __real_fstatfs(fd, filesystem); }));
}

// Exactly one pointer-sized argument is taken from the list, whatever the command, and it is
// passed on as it is.
int __wrap_fcntl(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return static_cast<int>(zorva::fault::InterceptFcntl(&__real_fcntl, fd, command, argument));
}

// The same as fcntl, but it forwards to __real_fcntl64, the symbol that calls through fcntl64 were
// bound to.
int __wrap_fcntl64(int fd, int command, ...) {
  va_list arguments;
  va_start(arguments, command);
  void* argument = va_arg(arguments, void*);
  va_end(arguments);
  return static_cast<int>(zorva::fault::InterceptFcntl(&__real_fcntl64, fd, command, argument));
}

DIR* __wrap_fdopendir(int fd) {
  CallSite site{Call::Fdopendir};
  site.fd = fd;
  return reinterpret_cast<DIR*>(Intercept(site, [&]() -> std::intptr_t { return Address(__real_fdopendir(fd)); }));
}

// The hook sees only the call's kind: no key, IV or context is recorded.
int __wrap_EVP_EncryptInit_ex(EVP_CIPHER_CTX* context, const EVP_CIPHER* cipher, ENGINE* engine,
                              const unsigned char* key, const unsigned char* iv) {
  CallSite site{Call::CipherInit};
  return static_cast<int>(Intercept(
      site, [&]() -> std::intptr_t { return __real_EVP_EncryptInit_ex(context, cipher, engine, key, iv); }));
}

int __wrap_EVP_EncryptUpdate(EVP_CIPHER_CTX* context, unsigned char* out, int* out_length, const unsigned char* in,
                             int in_length) {
  // The length of the plaintext piece lets a hook tell cipher calls of different sizes apart.
  CallSite site{Call::CipherUpdate};
  site.length = static_cast<std::size_t>(in_length);
  return static_cast<int>(Intercept(site, [&]() -> std::intptr_t {
    return __real_EVP_EncryptUpdate(context, out, out_length, in, in_length);
  }));
}

int __wrap_EVP_DigestInit_ex(EVP_MD_CTX* context, const EVP_MD* type, ENGINE* engine) {
  CallSite site{Call::DigestInit};
  return static_cast<int>(
      Intercept(site, [&]() -> std::intptr_t { return __real_EVP_DigestInit_ex(context, type, engine); }));
}

int __wrap_EVP_DigestUpdate(EVP_MD_CTX* context, const void* data, size_t length) {
  CallSite site{Call::DigestUpdate};
  site.length = length;
  return static_cast<int>(
      Intercept(site, [&]() -> std::intptr_t { return __real_EVP_DigestUpdate(context, data, length); }));
}

int __wrap_EVP_DigestFinal_ex(EVP_MD_CTX* context, unsigned char* digest, unsigned int* length) {
  CallSite site{Call::DigestFinal};
  return static_cast<int>(
      Intercept(site, [&]() -> std::intptr_t { return __real_EVP_DigestFinal_ex(context, digest, length); }));
}

ZSTD_DCtx* __wrap_ZSTD_createDCtx(void) {
  CallSite site{Call::ZstdCreateDCtx};
  return reinterpret_cast<ZSTD_DCtx*>(
      Intercept(site, [&]() -> std::intptr_t { return Address(__real_ZSTD_createDCtx()); }));
}

// The size_t result survives the round trip through std::intptr_t, so Zstandard error codes reach
// the caller unchanged.
size_t __wrap_ZSTD_decompressStream(ZSTD_DStream* stream, ZSTD_outBuffer* output, ZSTD_inBuffer* input) {
  CallSite site{Call::ZstdDecompressStream};
  return static_cast<size_t>(Intercept(site, [&]() -> std::intptr_t {
    return static_cast<std::intptr_t>(__real_ZSTD_decompressStream(stream, output, input));
  }));
}

}  // extern "C"

// Every row of the list has its wrapper: one without fails to compile here.
namespace {
// Taking the address of __wrap_X needs a definition above for every row, including the
// ZORVA_CALL_ALSO rows, which have a wrapper but no entry in kTraits. These constants are never
// read.
#define ZORVA_CALL(id, symbol, ...) [[maybe_unused]] constexpr auto kWrapperOf_##symbol = &ZORVA_WRAP(symbol);
#define ZORVA_CALL_ALSO(id, symbol) [[maybe_unused]] constexpr auto kWrapperOf_##symbol = &ZORVA_WRAP(symbol);
#include "tests/injected/wrapped_calls.def"
#undef ZORVA_CALL
#undef ZORVA_CALL_ALSO
}  // namespace
