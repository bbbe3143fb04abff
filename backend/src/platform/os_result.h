// What a call to the machine gives: its value, or the Windows error code it failed with.
#pragma once

#include "util/result.h"
#include "util/win_error.h"

namespace hv::platform {

template <class T>
using OsResult = Result<T, OsError>;

}  // namespace hv::platform
