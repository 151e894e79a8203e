// The launcher's closed set of error names, printed exactly as spelled here.
#pragma once

#include "base/error.h"

#define VELMORA_LAUNCHER_ERRORS(X) \
  X(InvalidArguments) X(InvalidExePath) X(InvalidInstallIdentity) X(BootstrapInstallFailed)

namespace launcher {

enum class Error : std::uint16_t {
  VELMORA_BASE_ERRORS(VELMORA_ENUM_ITEM) VELMORA_LAUNCHER_ERRORS(VELMORA_ENUM_ITEM)
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(e); }
constexpr Error from(base::Error e) { return static_cast<Error>(static_cast<std::uint16_t>(e)); }

std::string_view errorName(Error e);

}  // namespace launcher
