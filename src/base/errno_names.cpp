/*
 * Turns the errno values of system calls into the shared Error set through one switch. Several
 * values may share an error, and a value without a case becomes Unexpected, so callers get an
 * Error for whatever number the system reports.
 */
#include "base/errno_names.h"

#include <cerrno>

namespace base {

Error errorFromErrno(int err) {
  switch (err) {
    case ENOENT: return Error::FileNotFound;
    case ENOTDIR: return Error::NotDir;
    case ELOOP: return Error::SymLinkLoop;
    case EEXIST: return Error::PathAlreadyExists;
    case EACCES:
    // Both kinds of refusal become one error, so callers can't tell them apart afterwards.
    case EPERM: return Error::AccessDenied;
    case EISDIR: return Error::IsDir;
    case ENAMETOOLONG: return Error::NameTooLong;
    case ENOSPC: return Error::NoSpaceLeft;
    case EXDEV: return Error::RenameAcrossMountPoints;
    case ENOTEMPTY: return Error::DirNotEmpty;
    case EMFILE: return Error::ProcessFdQuotaExceeded;
    case ENFILE: return Error::SystemFdQuotaExceeded;
    case EIO: return Error::InputOutput;
    case ENOEXEC: return Error::InvalidExe;
    case ETXTBSY: return Error::FileBusy;
    case EBUSY: return Error::DeviceBusy;
    case EROFS: return Error::ReadOnlyFileSystem;
    case EFBIG: return Error::FileTooBig;
    case ENXIO:
    case ENODEV: return Error::NoDevice;
    case EPIPE: return Error::BrokenPipe;
    case EAGAIN: return Error::WouldBlock;
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two constants differ; with equal values the duplicate case label
    // would not compile.
    case EWOULDBLOCK: return Error::WouldBlock;
#endif
    case ENOMEM: return Error::OutOfMemory;
    case EMLINK: return Error::TooManyLinks;
    case EDQUOT: return Error::DiskQuota;
    default: return Error::Unexpected;
  }
}

// Call it right after the failed call, before another call can overwrite errno.
Error lastError() { return errorFromErrno(errno); }

}  // namespace base
