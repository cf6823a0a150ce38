/*
 * Turns the result of running a test action into one comparable string: "ok", "cancelled", or an
 * ErrorLine built from a thrown ConversionError's kind, system code, sizes and message.
 * CatchConversionError hands back the error itself and records a test failure when the action
 * throws none.
 */
#include "tests/support/conversion_outcome.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zorva::test {

std::string ErrorLine(std::uint32_t kind, std::uint32_t code, const std::string& message, std::uint64_t required,
                      std::uint64_t available) {
  std::ostringstream out;
  out << "kind=" << kind << " code=" << code << " required=" << required << " available=" << available << " "
      << message;
  return out.str();
}

// Exceptions of any type other than ConversionError and Cancelled pass through to the caller
// unchanged.
std::string Outcome(const std::function<void()>& action) {
  try {
    action();
    return "ok";
  } catch (const ConversionError& error) {
    return ErrorLine(error.kind, error.system_code, error.what(), error.required_bytes, error.available_bytes);
  } catch (const Cancelled&) {
    return "cancelled";
  }
}

std::optional<ConversionError> CatchConversionError(const std::function<void()>& action) {
  try {
    action();
  } catch (const ConversionError& error) {
    return error;
  }
  ADD_FAILURE() << "no ConversionError was thrown";
  return std::nullopt;
}

}  // namespace zorva::test
