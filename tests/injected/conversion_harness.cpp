/*
 * Runs a conversion inside a throwaway sandbox, records every call that passes through the fault
 * hook, and gives each recorded call the name of the conversion step it serves. This lets tests
 * later fail a chosen call and judge what is left on disk. Sandbox sets up the paths, the
 * environment and the fixture bytes; Reset must run before each conversion. RecordConversion runs
 * Convert under a ScopedHook, then feeds the events to StepNamer in recorded order. StepNamer
 * depends on that order, because its counters and flags (publishing, removal, the last step) carry
 * state from one event to the next. RecordedCall and RepresentativeCalls choose which recorded
 * calls to target; Inspect, CheckUserFiles and IsIncompleteCreation judge the resulting disk.
 */
#include "tests/injected/conversion_harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "storage/paths.h"
#include "storage/recovery_record.h"

namespace zorva::harness {
namespace {

using fault::Call;

// A path with no slash, or whose only slash is the first character, gives "/": "/a/b" gives "/a",
// while "/b" and "b" both give "/".
std::string ParentOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole string is returned.
std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// rfind starting at position 0 can only match at the start, so this is a prefix test that never
// scans the rest of the text.
bool StartsWith(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

// Empties the directory but keeps it, so that paths held by the sandbox stay valid.
void RemoveContents(const std::string& directory) {
  for (const std::string& name : test::ListDirectory(directory)) std::filesystem::remove_all(directory + "/" + name);
}

enum class Role {
  Source, SourceDirectory, RequestedOutput, OutputDirectory, Temporary, Data, Published,
  Root, StateAncestor, PrivateLevel, RecoveryDirectory, Record, Random, None, Other,
};

// The first test that matches wins, so the order matters. Source is tested before Published: when
// the output lies beside the source, "Game.nsz" starts with "Game" too. RecoveryDirectory comes
// before Record, RequestedOutput before Published, and OutputDirectory before SourceDirectory,
// because the two directories are the same path when the output is beside the source.
Role Classify(const Sandbox& sandbox, std::string object) {
  const std::string deleted = " (deleted)";
  // A trailing " (deleted)" is cut off, so an object that has already been unlinked still
  // classifies as the path it had.
  if (object.size() > deleted.size() && object.compare(object.size() - deleted.size(), deleted.size(), deleted) == 0) {
    object.resize(object.size() - deleted.size());
  }
  if (object.empty()) return Role::None;
  if (object == sandbox.source()) return Role::Source;
  // The source under the private name its removal moves it to.
  if (ParentOf(object) == sandbox.source_dir() && IsRemovalName(NameOf(object))) return Role::Source;
  if (object == "/dev/urandom") return Role::Random;
  if (object == "/") return Role::Root;
  if (object == sandbox.recovery_dir()) return Role::RecoveryDirectory;
  if (object == sandbox.state_home() + "/zorva-nsz-converter") return Role::PrivateLevel;
  if (ParentOf(object) == sandbox.recovery_dir()) return Role::Record;
  // Also matches each directory above the state home: with state home root + "/home/state", the
  // path root + "/home" is an ancestor because root + "/home/state" starts with root + "/home/".
  if (object == sandbox.state_home() || StartsWith(sandbox.state_home(), object + "/")) return Role::StateAncestor;
  if (ParentOf(object) == sandbox.output_dir() && IsTemporaryDirectoryName(NameOf(object))) return Role::Temporary;
  // The data file is the one named kDataFileName directly inside a temporary directory of the
  // output directory, and nowhere else.
  if (NameOf(object) == kDataFileName && IsTemporaryDirectoryName(NameOf(ParentOf(object))) &&
      ParentOf(ParentOf(object)) == sandbox.output_dir()) {
    return Role::Data;
  }
  if (object == sandbox.requested_output()) return Role::RequestedOutput;
  if (ParentOf(object) == sandbox.output_dir() && StartsWith(NameOf(object), "Game")) return Role::Published;
  if (object == sandbox.output_dir()) return Role::OutputDirectory;
  if (object == sandbox.source_dir()) return Role::SourceDirectory;
  return Role::Other;
}

// Names each recorded call after the step of the conversion it serves.
class StepNamer {
 public:
  explicit StepNamer(const Sandbox& sandbox) : sandbox_(sandbox) {}

  // While a source removal is under way, the removal placement is tried first and Place only
  // handles what it leaves. The flag turns on at RemovalOpenDirectory and off at RemovalRelease.
  // last_ keeps the step just named so that later directory fsyncs can be told apart.
  std::optional<Step> Name(const Event& event) {
    const Role role = Classify(sandbox_, event.object);
    std::optional<Step> step = removing_ ? PlaceRemoval(event, role) : std::nullopt;
    if (!step) step = Place(event, role);
    if (step) last_ = *step;
    if (step == Step::RemovalOpenDirectory) removing_ = true;
    if (step == Step::RemovalRelease) removing_ = false;
    return step;
  }

 private:
  // Source removal writes a record of its own, then moves the source to its private name.
  static std::optional<Step> PlaceRemoval(const Event& event, Role role) {
    switch (role) {
      case Role::Root:
      case Role::StateAncestor:
      case Role::PrivateLevel: return Step::RemovalRecovery;
      case Role::RecoveryDirectory: return event.call == Call::Fsync ? Step::RemovalRecord : Step::RemovalRecovery;
      case Role::Record: return event.call == Call::UnlinkAt ? std::nullopt : std::optional<Step>(Step::RemovalRecord);
      case Role::SourceDirectory:
      case Role::OutputDirectory:
        if (event.call == Call::Realpath || event.call == Call::Fstat) return Step::RemovalRecord;
        return std::nullopt;
      case Role::Source: return event.call == Call::RenameAt2 ? std::optional<Step>(Step::RemovalMove) : std::nullopt;
      default: return std::nullopt;
    }
  }

  // Publishing by claim: the final name is created empty, recorded, checked, replaced by "data"
  // and checked again.
  std::optional<Step> PlaceClaim(const Event& event, Role role) {
    const bool final_name = role == Role::RequestedOutput || role == Role::Published;
    switch (event.call) {
      case Call::OpenAt:
        if (final_name) return Step::ClaimCreate;
        break;
      case Call::Fstat:
        if (final_name) return Step::ClaimInspect;
        break;
      case Call::Write:
      case Call::Fsync:
        if (role == Role::Record && flushed_nsp_ && !published_) return Step::ClaimRecord;
        break;
      case Call::FstatAt:
        if (final_name) return published_ ? Step::ClaimVerify : Step::ClaimCheck;
        break;
      default:
        break;
    }
    return std::nullopt;
  }

  // The counters put repeated calls on the same object into order. The first four Fstat calls on
  // the source are inspect, size, recheck and removal inspect; a fifth matches no step, returns
  // nullopt and makes RecordConversion fail. For Flock on the source, the first call is the lock
  // and any later one is the removal lock.
  std::optional<Step> Place(const Event& event, Role role) {
    if (std::optional<Step> claim = PlaceClaim(event, role)) return claim;
    const bool directory = role == Role::OutputDirectory || role == Role::SourceDirectory;
    switch (event.call) {
      case Call::Open:
        if (role == Role::Source) return Step::OpenInput;
        break;
      case Call::Fstat:
        if (role == Role::Source) {
          static constexpr Step kInputSteps[] = {Step::InspectInput, Step::InputSize, Step::RecheckInput,
                                                 Step::RemovalInspect};
          if (input_fstats_ < 4) return kInputSteps[input_fstats_++];
        }
        if (role == Role::OutputDirectory) return Step::InspectOutputDirectory;
        if (role == Role::PrivateLevel || role == Role::RecoveryDirectory) return Step::PrivateInspect;
        // The first Fstat of the data file inspects it; every later one records its identity.
        if (role == Role::Data) return data_fstats_++ == 0 ? Step::DataInspect : Step::RecordIdentity;
        if (role == Role::Temporary) return Step::RecordIdentity;
        if (role == Role::Record) return Step::RecordLock;  // still named as created, once locked
        break;
      case Call::Flock:
        if (role == Role::Source) return input_flocks_++ == 0 ? Step::LockInput : Step::RemovalLock;
        if (role == Role::Record) return Step::RecordLock;
        break;
      case Call::Pread:
        if (role == Role::Source) return Step::ReadInput;
        break;
      case Call::Stat:
        if (role == Role::RequestedOutput || role == Role::Published) return Step::SameFileStat;
        if (role == Role::OutputDirectory) return Step::DirectoryIdentity;
        break;
      case Call::Lstat:
        if (role == Role::RequestedOutput || role == Role::Published) return Step::OutputLstat;
        break;
      case Call::Getcwd:
        return Step::CurrentDirectory;
      case Call::Realpath:
        if (role == Role::OutputDirectory) return Step::ResolveStorage;
        break;
      case Call::OpenAt:
        // O_NOFOLLOW separates opening the storage directory from the directory opened for the
        // source's removal.
        if (directory) return (event.argument & O_NOFOLLOW) != 0 ? Step::OpenStorage : Step::RemovalOpenDirectory;
        if (role == Role::Root) return Step::RecoveryRoot;
        if (role == Role::StateAncestor) return Step::RecoveryParentOpen;
        if (role == Role::PrivateLevel || role == Role::RecoveryDirectory) return Step::PrivateOpen;
        if (role == Role::Random) return Step::RandomOpen;
        if (role == Role::Record) return Step::RecordCreate;
        if (role == Role::Temporary) return Step::TemporaryOpen;
        if (role == Role::Data) return Step::DataCreate;
        if (role == Role::Source) return Step::RemovalOpen;
        break;
      case Call::MkdirAt:
        if (role == Role::StateAncestor) return Step::RecoveryParentCreate;
        if (role == Role::PrivateLevel || role == Role::RecoveryDirectory) return Step::PrivateCreate;
        if (role == Role::Temporary) return Step::TemporaryCreate;
        break;
      case Call::Read:
        if (role == Role::Random) return Step::RandomRead;
        break;
      case Call::Write:
        if (role == Role::Record) return Step::RecordWrite;
        if (role == Role::Data) {
          writing_ = true;
          return Step::WriteNsp;
        }
        break;
      case Call::SyncFileRange:
        if (role == Role::Data) return Step::WriteNsp;  // write-behind of the growing NSP
        break;
      case Call::Fsync:
        if (role == Role::Record) return Step::RecordFlush;
        // Before the NSP's first write, fsyncs of the temporary directory, recovery directory or a
        // storage directory are all making the recovery setup durable. Once writing has started,
        // they fall through to the checks below.
        if (!writing_ && (role == Role::Temporary || role == Role::RecoveryDirectory || directory)) {
          return Step::RecoveryDurable;
        }
        // Set before the return, so that record writes from here until publishing are named
        // ClaimRecord.
        if (role == Role::Data && !published_) flushed_nsp_ = true;
        if (role == Role::Data) return published_ ? Step::PostPublishFlush : Step::FlushNsp;
        if (role == Role::Published || role == Role::RequestedOutput) return Step::PostPublishFlush;
        // After writing, a directory fsync has no object of its own to go by, so the step just
        // before it decides which one it is.
        if (directory && last_ == Step::PostPublishFlush) return Step::PostPublishFlush;
        if (directory && last_ == Step::RemovalUnlink) return Step::RemovalFlush;
        if (directory && last_ == Step::CleanupRemoveDirectory) return Step::CleanupFlush;
        if (role == Role::RecoveryDirectory && last_ == Step::RecordUnlink) return Step::RecoveryFlush;
        break;
      case Call::RenameAt2:
      case Call::LinkAt:
        // After the exclusive link "data" is a second name of the published file.
        if (event.result == 0) published_ = true;
        return event.call == Call::RenameAt2 ? Step::Rename : Step::Link;
      case Call::UnlinkAt:
        if (role == Role::Data) return last_ == Step::Link ? Step::LinkUnlink : Step::CleanupUnlinkData;
        if (role == Role::Temporary) return Step::CleanupRemoveDirectory;
        if (role == Role::Record) return Step::RecordUnlink;
        if (role == Role::Source) return Step::RemovalUnlink;
        break;
      case Call::FstatAt:
        if (role == Role::Record) return Step::RecordLock;
        if (role == Role::Data) return Step::CleanupStat;
        if (role == Role::Source) return Step::RemovalRecheck;
        break;
      case Call::Fcntl:
        if (role != Role::Source) break;
        if (event.argument == F_GETLEASE) return Step::RemovalLeaseCheck;
        // Only an F_SETLEASE to F_UNLCK releases the lease; any other fcntl on the source counts
        // as taking it.
        if (event.argument == F_SETLEASE && event.value == F_UNLCK) return Step::RemovalRelease;
        return Step::RemovalLease;
      case Call::Fstatvfs:
        return Step::FreeSpace;
      case Call::Fstatfs:
        return Step::FileSystemType;
      case Call::CipherInit:
      case Call::CipherUpdate:
        return Step::Cipher;
      case Call::DigestInit:
      case Call::DigestUpdate:
      case Call::DigestFinal:
        return Step::Hash;
      case Call::ZstdCreateDCtx:
        return Step::ZstdContext;
      case Call::ZstdDecompressStream:
        return Step::Decompress;
      case Call::Fdopendir:
        break;
    }
    return std::nullopt;
  }

  const Sandbox& sandbox_;
  int input_fstats_ = 0;
  int input_flocks_ = 0;
  int data_fstats_ = 0;
  bool writing_ = false;
  bool published_ = false;
  bool flushed_nsp_ = false;  // the completed NSP was flushed: publishing has begun
  bool removing_ = false;
  Step last_ = Step::OpenInput;
};

}  // namespace

// The saved descriptor of the old directory lets the destructor return with fchdir. If open or
// chdir fails, the constructor throws; saved_ is already constructed, so it is still destroyed and
// closes its descriptor.
ScopedWorkingDirectory::ScopedWorkingDirectory(const std::string& directory)
    : saved_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (!saved_.IsOpen() || ::chdir(directory.c_str()) != 0) throw std::runtime_error("cannot enter " + directory);
}

ScopedWorkingDirectory::~ScopedWorkingDirectory() {
  // Aborts instead of carrying on in the wrong directory.
  if (::fchdir(saved_.Get()) != 0) std::abort();  // every later relative path would be wrong
}

// A small fixture whose section bounds fall at odd offsets, with a one-byte-scale section of 7
// bytes, two plain files and a non-canonical NSZ layout that has slack in the string table and a
// gap before the data.
fixture::FixtureSpec CompactSpec() {
  using fixture::kNcaHeaderArea;
  using fixture::NcaEntry;
  using fixture::Packing;
  fixture::FixtureSpec spec;
  spec.seed = 3;
  spec.entries = {
      NcaEntry({{0x200, kNcaHeaderArea - 0x200 + 3001, 3}, {kNcaHeaderArea + 3001, 2500, 4},
                {kNcaHeaderArea + 5501, 7, 1}, {kNcaHeaderArea + 5508, 1200, 3}},
               Packing::Stream),
      // Two 64 KiB tiles, one random (raw blocks) and one text-like (compressed blocks).
      NcaEntry({{0x800, kNcaHeaderArea - 0x800 + 127000, 1}, {kNcaHeaderArea + 127000, 4077, 4}}, Packing::Block, 14,
               fixture::Content::Mixed),
      NcaEntry({{0, kNcaHeaderArea + 700, 3}}, Packing::Plain),
      fixture::FileEntry("0100abcd000100000000000000000004.tik", 0x2C0),
      fixture::FileEntry("0100abcd000100000000000000000004.cert", 0x700),
  };
  spec.nsz_layout = fixture::LayoutOptions{.canonical = false, .string_table_slack = 5, .data_gap = 16};
  return spec;
}

// Tries a 512 MiB tmpfs first and falls back to the temporary directory when the mount cannot be
// made. HOME and XDG_STATE_HOME point into the sandbox for the object's lifetime. The fixture is
// written once, its bytes are kept in memory and its directory is removed, so Reset can rewrite
// the source for every run. The working directory changes last, after all the absolute paths are
// built.
Sandbox::Sandbox(SandboxOptions options) : options_(std::move(options)) {
  base_ = std::make_unique<test::TempDir>("/tmp");
  std::string reason;
  mount_ = test::TmpfsMount::Create(*base_ / "mnt", "size=512m,mode=0755", &reason);
  root_ = mount_ ? mount_->path() : base_->path();
  source_dir_ = root_ + "/src";
  source_ = source_dir_ + "/Game.nsz";
  output_dir_ = options_.output_beside_source ? source_dir_ : root_ + "/out";
  requested_output_ = output_dir_ + "/Game.nsp";
  state_home_ = root_ + "/home/state";
  for (const std::string& directory : {source_dir_, output_dir_, root_ + "/home", root_ + "/fixture"}) {
    std::filesystem::create_directories(directory);
  }
  home_ = std::make_unique<test::ScopedEnv>("HOME", root_ + "/home");
  xdg_state_home_ = std::make_unique<test::ScopedEnv>("XDG_STATE_HOME", state_home_);
  const fixture::Fixture made = fixture::WriteFixture(root_ + "/fixture", "template.nsz", options_.spec);
  source_bytes_ = test::ReadFile(made.nsz_path);
  expected_nsp_.assign(made.expected_nsp.begin(), made.expected_nsp.end());
  std::filesystem::remove_all(root_ + "/fixture");
  if (options_.relative_paths) working_directory_ = std::make_unique<ScopedWorkingDirectory>(root_);
}

Sandbox::~Sandbox() = default;

// When the output is beside the source, both RemoveContents calls clear the same directory. The
// recovery directory is created ahead of time unless the options ask for a fresh state home, in
// which case the conversion has to create the whole chain itself.
void Sandbox::Reset() {
  RemoveContents(output_dir_);
  RemoveContents(source_dir_);
  std::filesystem::remove_all(state_home_);
  if (!options_.fresh_state_home) {
    test::CreateRecoveryDir(state_home_);
  }
  test::WriteFile(source_, source_bytes_);
  if (options_.existing_output) test::WriteFile(requested_output_, kForeignContent);
}

// With relative paths, root plus its slash is cut off the front, so a source at root +
// "/src/Game.nsz" is passed as "src/Game.nsz". This resolves correctly because the constructor
// made root the working directory.
ConversionResult Sandbox::Convert() const {
  // Relative to the sandbox root, which is then the current directory (see the constructor).
  const std::size_t skip = options_.relative_paths ? root_.size() + 1 : 0;
  return ConvertNszToNsp(source_.substr(skip), requested_output_.substr(skip), {}, nullptr,
                         true, options_.remove_source);
}

// The macro turns each enumerator into a case that returns its own name; any value not listed
// gives "?".
const char* StepName(Step step) {
  switch (step) {
#define ZORVA_STEP(name) \
  case Step::name:       \
    return #name;
    ZORVA_STEP(OpenInput) ZORVA_STEP(InspectInput) ZORVA_STEP(LockInput) ZORVA_STEP(InputSize)
    ZORVA_STEP(ReadInput) ZORVA_STEP(SameFileStat) ZORVA_STEP(OutputLstat) ZORVA_STEP(CurrentDirectory)
    ZORVA_STEP(ResolveStorage) ZORVA_STEP(OpenStorage) ZORVA_STEP(FreeSpace) ZORVA_STEP(FileSystemType)
    ZORVA_STEP(InspectOutputDirectory) ZORVA_STEP(RecoveryRoot) ZORVA_STEP(RecoveryParentCreate)
    ZORVA_STEP(RecoveryParentOpen) ZORVA_STEP(PrivateCreate) ZORVA_STEP(PrivateOpen) ZORVA_STEP(PrivateInspect)
    ZORVA_STEP(RandomOpen) ZORVA_STEP(RandomRead) ZORVA_STEP(RecordCreate) ZORVA_STEP(RecordLock)
    ZORVA_STEP(TemporaryCreate) ZORVA_STEP(TemporaryOpen) ZORVA_STEP(DataCreate) ZORVA_STEP(DataInspect)
    ZORVA_STEP(RecordIdentity) ZORVA_STEP(RecordWrite) ZORVA_STEP(RecordFlush) ZORVA_STEP(RecoveryDurable)
    ZORVA_STEP(WriteNsp) ZORVA_STEP(ZstdContext) ZORVA_STEP(Decompress) ZORVA_STEP(Cipher) ZORVA_STEP(Hash)
    ZORVA_STEP(RecheckInput) ZORVA_STEP(FlushNsp) ZORVA_STEP(DirectoryIdentity) ZORVA_STEP(Rename)
    ZORVA_STEP(Link) ZORVA_STEP(LinkUnlink) ZORVA_STEP(PostPublishFlush) ZORVA_STEP(RemovalOpenDirectory)
    ZORVA_STEP(RemovalOpen) ZORVA_STEP(RemovalInspect) ZORVA_STEP(RemovalLock) ZORVA_STEP(RemovalLease)
    ZORVA_STEP(RemovalLeaseCheck) ZORVA_STEP(RemovalRecheck) ZORVA_STEP(RemovalRecovery) ZORVA_STEP(RemovalRecord)
    ZORVA_STEP(RemovalMove) ZORVA_STEP(RemovalUnlink) ZORVA_STEP(RemovalFlush)
    ZORVA_STEP(RemovalRelease) ZORVA_STEP(CleanupStat) ZORVA_STEP(CleanupUnlinkData)
    ZORVA_STEP(CleanupRemoveDirectory) ZORVA_STEP(CleanupFlush) ZORVA_STEP(RecordUnlink) ZORVA_STEP(RecoveryFlush)
    ZORVA_STEP(ClaimCreate) ZORVA_STEP(ClaimInspect) ZORVA_STEP(ClaimRecord) ZORVA_STEP(ClaimCheck)
    ZORVA_STEP(ClaimVerify)
#undef ZORVA_STEP
  }
  return "?";
}

// occurrence_ counts the earlier events of the same call kind. For events [Open, Fstat, Open] and
// ordinal 2, occurrence_ is 1, so the target is the second Open of any later run.
RecordedCall::RecordedCall(const std::vector<Event>& events, std::size_t ordinal) : call_(events.at(ordinal).call) {
  for (std::size_t i = 0; i < ordinal; ++i) {
    if (events[i].call == call_) ++occurrence_;
  }
}

// seen_ advances only for call sites of the matching kind, because the first test short-circuits.
// Exactly one site, the one whose index equals occurrence_, returns true, and reached_ records
// that the run got that far.
bool RecordedCall::Is(const fault::CallSite& site) {
  if (site.call != call_ || seen_++ != occurrence_) return false;
  reached_ = true;
  return true;
}

// Keeps every event except most cipher updates. From those it keeps the first two, every 4096th
// and the last. With 10000 updates, the ones at indexes 0, 1, 4096 and 8192 are kept, along with
// the final one.
std::vector<std::size_t> RepresentativeCalls(const std::vector<Event>& events) {
  std::size_t last_cipher_block = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].call == Call::CipherUpdate) last_cipher_block = i;
  }
  std::vector<std::size_t> points;
  std::size_t cipher_blocks = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].call == Call::CipherUpdate) {
      const std::size_t n = cipher_blocks++;
      if (n > 1 && n % 4096 != 0 && i != last_cipher_block) continue;
    }
    points.push_back(i);
  }
  return points;
}

// Sets up the environment the options describe for every call, not only a targeted one. A
// renameat2 with flags fails with ENOSYS, and any link fails with EPERM; everything else goes
// through to proceed.
std::intptr_t StandingConditions(const Sandbox& sandbox, fault::CallSite& site, const fault::Proceed& proceed) {
  // A plain rename (no flags) goes through renameat, which every kernel has.
  if (sandbox.options().no_exclusive_rename && site.call == Call::RenameAt2 && site.argument != 0) {
    return fault::Fail(site, ENOSYS);
  }
  if (sandbox.options().no_links && site.call == Call::LinkAt) return fault::Fail(site, EPERM);
  return proceed();
}

// The hook lives only inside the inner scope, so steps are named after every intercepted call has
// been recorded and the hook is gone. If any event cannot be named, the result is empty and a
// failure is added.
std::vector<Event> RecordConversion(Sandbox& sandbox) {
  sandbox.Reset();
  std::vector<Event> events;
  events.reserve(1 << 16);
  {
    const fault::ScopedHook hook([&](fault::CallSite& site, const fault::Proceed& proceed) {
      Event event{site.call, fault::ObjectOf(site), site.argument, site.value};
      event.result = StandingConditions(sandbox, site, proceed);
      const int error = errno;  // recording must not disturb what the caller sees
      events.push_back(std::move(event));
      errno = error;
      return events.back().result;
    });
    // The published name and the removal of the source are checked here, so that the recording is
    // a correct run.
    const ConversionResult result = sandbox.Convert();
    EXPECT_EQ(result.published_path, sandbox.output_dir() + "/" + sandbox.expected_name());
    EXPECT_EQ(result.source_removed, sandbox.options().remove_source);
  }
  StepNamer namer(sandbox);
  for (Event& event : events) {
    const std::optional<Step> step = namer.Name(event);
    if (!step) {
      ADD_FAILURE() << "a call no step accounts for: " << fault::CallName(event.call) << " " << event.object
                    << " (argument " << event.argument << ")";
      return {};
    }
    event.step = *step;
  }
  return events;
}

// Entries starting with ".zorva-" are temporary directories. The source is left out of the outputs
// when it shares the output directory.
DiskState Inspect(const Sandbox& sandbox) {
  DiskState state;
  for (const std::string& name : test::ListDirectory(sandbox.output_dir())) {
    if (StartsWith(name, ".zorva-")) {
      state.temporary_directories.push_back(name);
    } else if (sandbox.output_dir() + "/" + name != sandbox.source()) {
      state.outputs.push_back(name);
    }
  }
  state.records = test::ListDirectory(sandbox.recovery_dir());
  state.source_present = test::Exists(sandbox.source());
  return state;
}

// The rules that must hold after any failed or completed run. A foreign Game.nsp stays unchanged,
// every other output is byte for byte the expected NSP, and a present source is unchanged. A
// missing source is accepted only when a complete NSP exists.
void CheckUserFiles(const Sandbox& sandbox, const DiskState& state) {
  const auto violation = [](const std::string& what) { ADD_FAILURE() << what; };
  const std::string& expected = sandbox.expected_nsp();
  bool foreign_seen = false;
  bool converted_seen = false;
  for (const std::string& name : state.outputs) {
    const std::string content = test::ReadFile(sandbox.output_dir() + "/" + name);
    if (sandbox.options().existing_output && name == "Game.nsp") {
      foreign_seen = true;
      if (content != Sandbox::kForeignContent) violation("the foreign Game.nsp was changed");
    } else if (content == expected) {
      converted_seen = true;
    } else {
      violation("an output that is not the expected NSP: " + name + " (" + std::to_string(content.size()) + " bytes)");
    }
  }
  if (sandbox.options().existing_output && !foreign_seen) violation("the foreign Game.nsp is gone");
  if (state.source_present) {
    if (test::ReadFile(sandbox.source()) != sandbox.source_bytes()) violation("the source was changed");
  } else if (!converted_seen) {
    violation("the source is gone without a complete NSP");
  }
}

// True when exactly one record exists and it is incomplete, and one of two things holds: there is
// no temporary directory, or there is only the one whose name comes from the record's first
// kUniqueHexLength characters. In the second case, that directory may hold nothing but an empty
// data file; an empty directory also passes.
bool IsIncompleteCreation(const Sandbox& sandbox, const DiskState& state) {
  if (state.records.size() != 1) return false;
  const std::string& record = state.records[0];
  if (!test::IsIncompleteRecord(sandbox.recovery_dir() + "/" + record)) return false;
  if (state.temporary_directories.empty()) return true;
  if (state.temporary_directories.size() != 1 ||
      state.temporary_directories[0] != TemporaryDirectoryNameFor(record.substr(0, kUniqueHexLength))) {
    return false;
  }
  const std::string temporary = sandbox.output_dir() + "/" + state.temporary_directories[0];
  for (const std::string& name : test::ListDirectory(temporary)) {
    if (name != kDataFileName || test::StatOf(temporary + "/" + name).st_size != 0) return false;
  }
  return true;
}

}  // namespace zorva::harness
