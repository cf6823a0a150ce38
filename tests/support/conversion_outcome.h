// How a test states what an action must lead to: one comparable line. A conversion error is
// asserted as EXPECT_EQ(Outcome(action), ErrorLine(kind, code, message)), so kind, system code,
// exact message and the two sizes are checked at once and a mismatch shows both lines; the line
// also crosses a pipe unchanged, so a child process can report it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/conversion_error.h"

namespace zorva::test {

// "ok", "cancelled", or the ErrorLine of the ConversionError the action threw.
std::string Outcome(const std::function<void()>& action);
// "kind=K code=C required=R available=A message".
std::string ErrorLine(std::uint32_t kind, std::uint32_t code, const std::string& message,
                      std::uint64_t required = 0, std::uint64_t available = 0);

// The error itself, for the rare check that is a range rather than one expected line (free
// space on a real file system, say). Fails the test when the action throws none.
std::optional<ConversionError> CatchConversionError(const std::function<void()>& action);

}  // namespace zorva::test
