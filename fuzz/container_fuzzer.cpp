// Fuzz target: the validation of the PFS0 container and of every NCZ header in it, over arbitrary
// bytes. A damaged input must end in one of the validators' typed errors; an accepted one must
// give a plan that describes a valid NSP, whose header reads back as exactly that plan.
#include <cstddef>
#include <cstdint>
#include <new>

#include "base/conversion_error.h"
#include "engine/pfs0_container.h"
#include "fuzz/fuzz_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zorva;
  static fuzz::MemoryFile file;
  file.Assign(data, size);
  const InputHandle input = file.Open();
  NspPlan plan;
  try {
    plan = ReadContainer(input, size, nullptr);
  } catch (const ConversionError& error) {
    fuzz::CheckInputError(error, fuzz::Stage::Planning);
    return 0;
  }
  try {
    fuzz::CheckPlan(input, plan, size);
  } catch (const ConversionError& error) {
    fuzz::Violation(std::string("a planned NCZ header fails to parse again: ") + error.what());
  }
  fuzz::CheckNspHeader(plan);
  return 0;
}
