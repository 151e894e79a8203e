// One errno-to-name table for both programs.
#pragma once

#include "base/error.h"

namespace base {

Error errorFromErrno(int err);
// The current errno as an error.
Error lastError();

}  // namespace base
