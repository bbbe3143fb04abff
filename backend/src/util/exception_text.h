// What a caught exception says, in one place for the log, the job's end and the page's reply.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace hv {

// Its what(); nothing for one that is no std::exception, and for none at all.
std::optional<std::string> exception_message(std::exception_ptr error);

// Its what(), or "unknown error".
std::string exception_text(std::exception_ptr error);

}  // namespace hv
