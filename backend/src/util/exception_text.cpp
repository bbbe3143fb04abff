/*
 * Rethrows a stored exception to learn its type, as an exception_ptr gives no direct access to
 * what().
 */
#include "util/exception_text.h"

#include <utility>

namespace hv {

std::optional<std::string> exception_message(std::exception_ptr error) {
  // Rethrowing a null exception_ptr is undefined behaviour.
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::nullopt;
  }
}

std::string exception_text(std::exception_ptr error) {
  return exception_message(std::move(error)).value_or("unknown error");
}

}  // namespace hv
