/*
 * Runs one table of exception pointers through both helpers, the optional message and the text
 * that always has words.
 */
#include "util/exception_text.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace hv {
namespace {

TEST(ExceptionText, GivesWhatOrSaysUnknown) {
  const struct {
    std::exception_ptr error;
    // Stays empty for a null pointer and for a thrown value not derived from std::exception, such
    // as 42.
    std::optional<std::string> message;
    std::string text;
  } cases[] = {
      {std::make_exception_ptr(std::runtime_error("disk gone")), "disk gone", "disk gone"},
      {std::make_exception_ptr(std::bad_alloc()), "std::bad_alloc", "std::bad_alloc"},
      {std::make_exception_ptr(42), std::nullopt, "unknown error"},
      {nullptr, std::nullopt, "unknown error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(exception_message(c.error), c.message);
    EXPECT_EQ(exception_text(c.error), c.text);
  }
}

}  // namespace
}  // namespace hv
