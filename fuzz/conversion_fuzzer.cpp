// Fuzz target: a whole conversion of arbitrary bytes, into a fresh output folder of a private
// directory (HOME and XDG_STATE_HOME point there too). It must either publish an NSP that is a
// valid container of exactly the planned entries and size, or throw one of the typed errors
// that damaged input gives; either way nothing may remain but that NSP: no temporary directory,
// no recovery record.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/conversion_error.h"
#include "conversion/conversion_driver.h"
#include "engine/pfs0_container.h"
#include "fuzz/fuzz_checks.h"

namespace {

namespace fs = std::filesystem;
using zorva::fuzz::Require;
using zorva::fuzz::Violation;

// A private directory for the whole run, on a memory file system when there is one.
struct Workspace {
  Workspace() {
    std::string pattern = (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/zorva-fuzz-XXXXXX");
    Require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp failed");
    root = pattern;
    ::setenv("HOME", root.c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
    recovery = root + "/state/zorva-nsz-converter/recovery";
  }
  ~Workspace() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  std::string root;
  std::string recovery;
};

void WriteWhole(const std::string& path, const std::uint8_t* data, std::size_t size) {
  std::FILE* file = std::fopen(path.c_str(), "wbe");
  Require(file != nullptr, "cannot create the input file");
  Require(size == 0 || std::fwrite(data, 1, size, file) == size, "cannot write the input file");
  Require(std::fclose(file) == 0, "cannot close the input file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorva;
  static Workspace workspace;
  const std::string folder = workspace.root + "/out";
  fs::remove_all(folder);
  fs::create_directory(folder);
  const std::string source = folder + "/Game.nsz";
  WriteWhole(source, data, size);

  // The plan, for comparing what a successful conversion publishes.
  fuzz::MemoryFile copy;
  copy.Assign(data, size);
  NspPlan plan;
  try {
    plan = ReadContainer(copy.Open(), size, nullptr);
  } catch (const ConversionError&) {
    plan = NspPlan{};
  }

  bool published = false;
  try {
    const ConversionResult result =
        ConvertNszToNsp(source, folder + "/Game.nsp", {}, nullptr, true, false);
    Require(result.published_path == folder + "/Game.nsp", "published under another name");
    Require(!result.source_removed && result.source_removal_code == 0, "a source removal nobody asked for");
    published = true;
  } catch (const ConversionError& error) {
    fuzz::CheckInputError(error, fuzz::Stage::Conversion);
  } catch (const std::exception& error) {
    Violation(std::string("an untyped failure: ") + error.what());
  }

  // The source is only ever read.
  {
    std::FILE* file = std::fopen(source.c_str(), "rbe");
    Require(file != nullptr, "the source is gone");
    std::string bytes(size + 1, '\0');
    const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    Require(got == size && (size == 0 || std::memcmp(bytes.data(), data, size) == 0), "the source was changed");
  }

  // Nothing left but the source and the NSP.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    if (name == "Game.nsz" || (published && name == "Game.nsp")) continue;
    Violation("left in the output folder: " + name);
  }
  if (fs::exists(workspace.recovery)) {
    Require(fs::is_empty(workspace.recovery), "a recovery record was left");
  }
  if (published) {
    Require(!plan.entries.empty(), "published an input that does not plan");
    struct stat status {};
    Require(::stat((folder + "/Game.nsp").c_str(), &status) == 0, "the published NSP is missing");
    Require(static_cast<std::uint64_t>(status.st_size) == plan.size, "the NSP does not have its planned size");
    const int fd = ::open((folder + "/Game.nsp").c_str(), O_RDONLY | O_CLOEXEC);
    Require(fd >= 0, "cannot open the published NSP");
    const InputHandle nsp{UniqueFd(fd)};
    NspPlan read_back;
    try {
      read_back = ReadContainer(nsp, plan.size, nullptr);
    } catch (const ConversionError& error) {
      Violation(std::string("the published NSP is not a valid container: ") + error.what());
    }
    Require(read_back.entries.size() == plan.entries.size(), "the NSP holds another number of entries");
    for (std::size_t i = 0; i < plan.entries.size(); ++i) {
      const PlannedEntry& got = read_back.entries[i];
      const PlannedEntry& planned = plan.entries[i];
      Require(read_back.OutputName(got) == plan.OutputName(planned) && got.input_size == planned.output_size,
              "an NSP entry that is not the planned one");
    }
  }
  return 0;
}
