// What the fuzz targets hold the engine to. A violation aborts, which libFuzzer reports as a
// crash together with the input that caused it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/conversion_error.h"
#include "base/unique_fd.h"
#include "engine/input_file.h"
#include "engine/pfs0_container.h"

namespace zorva::fuzz {

[[noreturn]] void Violation(const std::string& what);
inline void Require(bool holds, const char* what) {
  if (!holds) Violation(what);
}

// An anonymous in-memory file, so a target reads its input the way the engine reads any file.
class MemoryFile {
 public:
  MemoryFile();
  // Replaces the content; with `sparse_size` larger than `size`, the file is extended with a
  // hole up to that size.
  void Assign(const std::uint8_t* bytes, std::size_t size, std::uint64_t sparse_size = 0);
  // A handle of its own (a duplicate descriptor) for the engine.
  InputHandle Open() const;

 private:
  UniqueFd fd_;
};

// Errors the validators and the rebuild may give for damaged input: the kind must match one of
// their fixed messages (a prefix for the messages that carry a name or a library text).
enum class Stage { Planning, Conversion };
void CheckInputError(const ConversionError& error, Stage stage);

// A plan must describe a valid NSP: entries inside the container and apart, names usable and
// unique, NCZ entries whose headers parse to the planned NCA size, hash names read correctly.
void CheckPlan(const InputHandle& input, const NspPlan& plan, std::uint64_t container_size);

// The plan's NSP header reads back, as a container, as exactly the planned output and the
// same header.
void CheckNspHeader(const NspPlan& plan);

}  // namespace zorva::fuzz
