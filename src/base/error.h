// Error names of the code both programs share. Each program has its own closed
// set (extractor/error.h, launcher/error.h) that begins with these names in this
// order, so a shared error passes into either set unchanged.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#define VELMORA_BASE_ERRORS(X) \
  X(OutOfMemory)               \
  X(Unexpected)                \
  X(FileNotFound)              \
  X(NotDir)                    \
  X(SymLinkLoop)               \
  X(PathAlreadyExists)         \
  X(AccessDenied)              \
  X(IsDir)                     \
  X(NameTooLong)               \
  X(NoSpaceLeft)               \
  X(RenameAcrossMountPoints)   \
  X(DirNotEmpty)               \
  X(ProcessFdQuotaExceeded)    \
  X(SystemFdQuotaExceeded)     \
  X(InputOutput)               \
  X(InvalidExe)                \
  X(FileBusy)                  \
  X(DeviceBusy)                \
  X(ReadOnlyFileSystem)        \
  X(FileTooBig)                \
  X(NoDevice)                  \
  X(BrokenPipe)                \
  X(WouldBlock)                \
  X(NotRegularFile)            \
  X(ReadFailed)                \
  X(WriteFailed)               \
  X(StreamTooLong)             \
  X(EnvironmentVariableNotFound) \
  X(SyntaxError)               \
  X(UnexpectedEndOfInput)      \
  X(UnexpectedToken)           \
  X(DuplicateField)            \
  X(UnknownField)              \
  X(MissingField)              \
  X(Overflow)                  \
  X(InvalidNumber)             \
  X(InvalidCharacter)          \
  X(InvalidEnumTag)             \
  X(TooManyLinks)               \
  X(DiskQuota)

namespace base {

#define VELMORA_ENUM_ITEM(n) n,
enum class Error : std::uint16_t { VELMORA_BASE_ERRORS(VELMORA_ENUM_ITEM) };
#define VELMORA_COUNT_ITEM(n) +1
inline constexpr std::uint16_t kErrorCount = 0 VELMORA_BASE_ERRORS(VELMORA_COUNT_ITEM);

std::string_view errorName(Error e);

template <class T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(e); }

// Carries an error out of TRY into whatever result type the caller returns.
// Shared errors convert into either program's set; a program's own errors only
// into that same set.
template <class E>
struct Propagated {
  E error;
  template <class T, class F>
  operator tl::expected<T, F>() const {
    if constexpr (std::is_same_v<E, F>) {
      return tl::unexpected<F>(error);
    } else {
      static_assert(std::is_same_v<E, Error>, "error of one program passed into the other's set");
      return tl::unexpected<F>(static_cast<F>(static_cast<std::uint16_t>(error)));
    }
  }
};

}  // namespace base

// Evaluates a result expression; on failure returns its error from the
// enclosing function, otherwise yields the value (TRY) or nothing (TRY_VOID).
#define TRY(...)                                                            \
  ({                                                                        \
    auto velmora_try_r = (__VA_ARGS__);                                     \
    if (!velmora_try_r)                                                     \
      return ::base::Propagated<std::decay_t<decltype(velmora_try_r.error())>>{velmora_try_r.error()}; \
    std::move(*velmora_try_r);                                              \
  })

#define TRY_VOID(...)                                                       \
  do {                                                                      \
    auto velmora_try_r = (__VA_ARGS__);                                     \
    if (!velmora_try_r)                                                     \
      return ::base::Propagated<std::decay_t<decltype(velmora_try_r.error())>>{velmora_try_r.error()}; \
  } while (0)
