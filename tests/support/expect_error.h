// Runs an action that must fail with a ConversionError and hands the error back for checks.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "base/conversion_error.h"

namespace zorva::test_support {

inline std::optional<ConversionError> CatchConversionError(const std::function<void()>& action) {
  try {
    action();
  } catch (const ConversionError& error) {
    return error;
  }
  ADD_FAILURE() << "no ConversionError was thrown";
  return std::nullopt;
}

// Kind, system code and exact message in one assertion with a readable failure.
#define EXPECT_CONVERSION_ERROR(action, expected_kind, expected_code, expected_message)          \
  do {                                                                                           \
    const auto caught_ = ::zorva::test_support::CatchConversionError([&] { action; });                \
    if (caught_) {                                                                               \
      EXPECT_EQ(caught_->kind, static_cast<std::uint32_t>(expected_kind)) << caught_->what();    \
      EXPECT_EQ(caught_->system_code, static_cast<std::uint32_t>(expected_code)) << caught_->what(); \
      EXPECT_EQ(std::string(caught_->what()), std::string(expected_message));                    \
    }                                                                                            \
  } while (false)

}  // namespace zorva::test_support
