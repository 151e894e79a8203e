#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "base/errno_names.h"
#include "base/fault.h"
#include "base/platform.h"

namespace base::fs {

namespace {

// Must run directly after the failed call, since a later call, even a cleanup one, may change
// errno.
tl::unexpected<Error> failErrno() { return fail(lastError()); }

// A NUL-terminated copy for the C calls. A name holding a NUL byte names no file.
Result<std::string> cName(std::string_view s) {
  // Without this check the C call would stop at the NUL and act on a different, shorter name.
  if (s.find('\0') != std::string_view::npos) return fail(Error::FileNotFound);
  return std::string(s);
}

// Trailing '/' would make the kernel follow a final symbolic link even with
// O_NOFOLLOW, so it is dropped ("/" itself stays).
std::string_view withoutTrailingSlashes(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Opens with O_NONBLOCK (and O_NOCTTY), so that a FIFO or a terminal in place
// of a file never hangs the open, and clears the flag only once fstat has
// shown a regular file: anything else stays non-blocking, so no later read or
// write of it can wait either.
Result<Fd> openNonBlocking(int dir, std::string_view name, int flags, mode_t mode, struct stat* st) {
  auto c = TRY(cName(name));
  int fd;
  do {
    fd = ::openat(dir, c.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failErrno();
  Fd owned(fd);
  if (::fstat(fd, st) != 0) return failErrno();
  if (!S_ISREG(st->st_mode)) return owned;
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return failErrno();
  return owned;
}

bool ownedByMe(const struct stat& st) { return st.st_uid == ::geteuid(); }

}  // namespace

// --- Fd ----------------------------------------------------------------------

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without the self-assignment test, reset would close the descriptor and release would then hand
  // back -1.
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) {
    // Not retried on EINTR: the descriptor is released either way.
    ::close(fd_);
    fd_ = -1;
  }
}

Kind kindOf(mode_t mode) {
  if (S_ISREG(mode)) return Kind::File;
  if (S_ISDIR(mode)) return Kind::Directory;
  if (S_ISLNK(mode)) return Kind::Symlink;
  return Kind::Other;
}

// Uses the type that readdir supplied and spends a stat call only when the file system reported
// DT_UNKNOWN. In that case the entry may have vanished meanwhile, which surfaces as FileNotFound;
// listDir relies on that.
Result<Kind> entryKind(int dir, std::string_view name, unsigned char dtype) {
  switch (dtype) {
    case DT_REG: return Kind::File;
    case DT_DIR: return Kind::Directory;
    case DT_LNK: return Kind::Symlink;
    case DT_UNKNOWN: {
      auto st = TRY(statNoFollow(dir, name));
      return kindOf(st.st_mode);
    }
    default: return Kind::Other;
  }
}

// --- opening -----------------------------------------------------------------

Result<Fd> openDir(int dir, std::string_view name) {
  name = withoutTrailingSlashes(name);
  auto c = TRY(cName(name));
  int fd;
  do {
    fd = ::openat(dir, c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) return Fd(fd);
  // Saved because the fstatat below may overwrite errno, and the original failure is the one to
  // report.
  int err = errno;
  // Linux reports a link here as ENOTDIR (O_DIRECTORY is checked first); name
  // it as the link it is, as macOS does with ELOOP.
  if (err == ENOTDIR) {
    struct stat st;
    if (::fstatat(dir, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
      return fail(Error::SymLinkLoop);
  }
  return fail(errorFromErrno(err));
}

// Walks the path one component at a time through openDir, so a symbolic link at any level fails,
// not just at the last. Repeated slashes and "." are skipped and ".." is refused with
// AccessDenied. For "a//./b" it opens "a" under dir, then "b" under "a".
Result<Fd> openDirPath(int dir, std::string_view relativePath) {
  Fd cur;
  int at = dir;
  while (true) {
    while (!relativePath.empty() && relativePath.front() == '/') relativePath.remove_prefix(1);
    if (relativePath.empty()) break;
    auto slash = relativePath.find('/');
    std::string_view comp = relativePath.substr(0, slash);
    relativePath = slash == std::string_view::npos ? std::string_view() : relativePath.substr(slash);
    if (comp == ".") continue;
    if (comp == "..") return fail(Error::AccessDenied);
    // The next directory is opened relative to the old descriptor before the assignment closes
    // that one.
    cur = TRY(openDir(at, comp));
    at = cur.get();
  }
  // No component was opened, as with "" or ".", so the caller gets a new descriptor for dir
  // itself.
  if (!cur) return openDir(dir, ".");
  return cur;
}

Result<Fd> openDirAbsolute(std::string_view absolutePath) {
  if (absolutePath.empty() || absolutePath.front() != '/') return fail(Error::Unexpected);
  auto root = TRY(openDir(kCwd, "/"));
  // The leading slash may stay: openDirPath skips it and walks on from the root descriptor.
  return openDirPath(root.get(), absolutePath);
}

// Unlike openDir, this follows symbolic links in every component, including the last.
Result<Fd> openDirFollow(int dir, std::string_view path) {
  auto c = TRY(cName(path));
  int fd;
  do {
    fd = ::openat(dir, c.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failErrno();
  return Fd(fd);
}

// Accepts whatever kind of object the name leads to; use openRegularRead where only a regular file
// will do.
Result<Fd> openRead(int dir, std::string_view name, bool noFollow) {
  struct stat st;
  return openNonBlocking(dir, name, O_RDONLY | (noFollow ? O_NOFOLLOW : 0), 0, &st);
}

Result<Fd> openRegularRead(int dir, std::string_view name, bool noFollow) {
  struct stat st;
  auto fd = TRY(openNonBlocking(dir, name, O_RDONLY | (noFollow ? O_NOFOLLOW : 0), 0, &st));
  // The type comes from fstat on the open descriptor, so it describes the very object that will be
  // read, even if the name is changed afterwards.
  if (!S_ISREG(st.st_mode)) return fail(Error::NotRegularFile);
  return fd;
}

// Truncate may meet an existing FIFO and therefore goes through openNonBlocking. Exclusive fails
// with PathAlreadyExists on any existing name, links included, so a plain open is enough. In both
// cases mode applies only to a newly created file and is reduced by the umask.
Result<Fd> createFile(int dir, std::string_view name, mode_t mode, Create how) {
  if (how == Create::Truncate) {
    struct stat st;
    return openNonBlocking(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, mode, &st);
  }
  auto c = TRY(cName(name));
  int fd;
  do {
    fd = ::openat(dir, c.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failErrno();
  return Fd(fd);
}

Result<Fd> openReadWrite(int dir, std::string_view name, int flags, mode_t mode) {
  struct stat st {};
  return openNonBlocking(dir, name, O_RDWR | O_NOFOLLOW | flags, mode, &st);
}

namespace {

Status flockRetrying(int fd, int operation) {
  int r;
  do {
    r = ::flock(fd, operation);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return failErrno();
  return {};
}

}  // namespace

Status lockExclusiveNoWait(int fd) {
  fault::LockPoint at;
  return flockRetrying(fd, LOCK_EX | LOCK_NB);
}

Result<bool> lockedElsewhere(int fd) {
  if (auto shared = flockRetrying(fd, LOCK_SH | LOCK_NB); !shared) {
    if (shared.error() == Error::WouldBlock) return true;
    return fail(shared.error());
  }
  (void)::flock(fd, LOCK_UN);
  return false;
}

// --- status ------------------------------------------------------------------

Result<struct stat> statNoFollow(int dir, std::string_view name) {
  auto c = TRY(cName(name));
  struct stat st;
  if (::fstatat(dir, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failErrno();
  return st;
}

Result<struct stat> statFollow(int dir, std::string_view name) {
  auto c = TRY(cName(name));
  struct stat st;
  if (::fstatat(dir, c.c_str(), &st, 0) != 0) return failErrno();
  return st;
}

Result<struct stat> statFd(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return failErrno();
  return st;
}

// --- changing names ----------------------------------------------------------

Status makeDir(int dir, std::string_view name, mode_t mode) {
  auto c = TRY(cName(name));
  fault::Point at(fault::Op::Mkdir, name, {dir, name});
  if (::mkdirat(dir, c.c_str(), mode) != 0) return failErrno();
  return {};
}

Status renameNoReplace(int fromDir, std::string_view from, int toDir, std::string_view to) {
  auto f = TRY(cName(from));
  auto t = TRY(cName(to));
  fault::Point at(fault::Op::Rename, to, {fromDir, from}, {toDir, to});
  return platform::renameNoReplace(fromDir, f.c_str(), toDir, t.c_str());
}

Result<bool> renameExchange(int fromDir, std::string_view from, int toDir, std::string_view to) {
  auto f = TRY(cName(from));
  auto t = TRY(cName(to));
  if (fault::exchangeRefused()) return false;
  fault::Point at(fault::Op::Rename, to, {fromDir, from}, {toDir, to}, true);
  return platform::renameExchange(fromDir, f.c_str(), toDir, t.c_str());
}

Status renameReplace(int fromDir, std::string_view from, int toDir, std::string_view to) {
  auto f = TRY(cName(from));
  auto t = TRY(cName(to));
  fault::Point at(fault::Op::Rename, to, {fromDir, from}, {toDir, to});
  if (::renameat(fromDir, f.c_str(), toDir, t.c_str()) != 0) return failErrno();
  return {};
}

namespace {

// Owner-write on the directory `name` while it lives; the mode goes back
// through the handle, which follows the directory to its new name. Nothing is
// changed when the directory is writable already, or cannot be opened or
// changed (not ours): the rename then fails or succeeds on its own.
class OwnerWriteForMove {
 public:
  OwnerWriteForMove(int dir, std::string_view name) {
    auto d = openDir(dir, name);
    if (!d) return;
    struct stat st{};
    if (::fstat(d->get(), &st) != 0 || (st.st_mode & S_IWUSR) != 0) return;
    mode_t mode = st.st_mode & 07777;
    if (::fchmod(d->get(), mode | S_IWUSR) != 0) return;
    fd_ = std::move(*d);
    mode_ = mode;
  }
  ~OwnerWriteForMove() {
    if (fd_) (void)::fchmod(fd_.get(), mode_);
  }
  OwnerWriteForMove(const OwnerWriteForMove&) = delete;
  OwnerWriteForMove& operator=(const OwnerWriteForMove&) = delete;

 private:
  Fd fd_;
  mode_t mode_ = 0;
};

}  // namespace

Status moveDirNoReplace(int fromDir, std::string_view from, int toDir, std::string_view to) {
  OwnerWriteForMove grant(fromDir, from);
  return renameNoReplace(fromDir, from, toDir, to);
}

Status moveDirReplace(int fromDir, std::string_view from, int toDir, std::string_view to) {
  OwnerWriteForMove grant(fromDir, from);
  return renameReplace(fromDir, from, toDir, to);
}

Result<bool> exchangeInto(int dir, std::string_view from, std::string_view aside, std::string_view target) {
  TRY_VOID(moveDirNoReplace(dir, from, dir, aside));
  auto exchanged = renameExchange(dir, aside, dir, target);
  if (exchanged && *exchanged) return true;
  if (auto back = moveDirNoReplace(dir, aside, dir, from); !back) {
    (void)deleteTree(dir, aside);
    return fail(back.error());
  }
  if (!exchanged) return fail(exchanged.error());
  return false;
}

Status hardLink(int fromDir, std::string_view from, int toDir, std::string_view to) {
  auto f = TRY(cName(from));
  auto t = TRY(cName(to));
  // Flags 0: a symbolic link as the source is linked itself, not followed.
  if (::linkat(fromDir, f.c_str(), toDir, t.c_str(), 0) != 0) return failErrno();
  return {};
}

// The target is stored as text and need not exist; only name is resolved against dir.
Status symLink(std::string_view target, int dir, std::string_view name) {
  auto t = TRY(cName(target));
  auto n = TRY(cName(name));
  if (::symlinkat(t.c_str(), dir, n.c_str()) != 0) return failErrno();
  return {};
}

Result<std::string> readLink(int dir, std::string_view name, std::size_t limit) {
  auto c = TRY(cName(name));
  // readlinkat cuts a long target short without an error, so the buffer has one spare byte to
  // reveal it. With limit 4, a 5-byte target fills all 5 bytes, and 5 > 4 gives NameTooLong; a
  // 4-byte target passes.
  std::string buf(limit + 1, '\0');
  ssize_t n = ::readlinkat(dir, c.c_str(), buf.data(), buf.size());
  if (n < 0) return failErrno();
  if (static_cast<std::size_t>(n) > limit) return fail(Error::NameTooLong);
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

Status unlinkFile(int dir, std::string_view name) {
  auto c = TRY(cName(name));
  fault::Point at(fault::Op::Unlink, name, {dir, name});
  if (::unlinkat(dir, c.c_str(), 0) != 0) return failErrno();
  return {};
}

Status removeDir(int dir, std::string_view name) {
  auto c = TRY(cName(name));
  fault::Point at(fault::Op::Unlink, name, {dir, name});
  if (::unlinkat(dir, c.c_str(), AT_REMOVEDIR) != 0) return failErrno();
  return {};
}

Status changeMode(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return failErrno();
  return {};
}

// Does not follow a final symbolic link, so the mode of a link's target is left alone.
Status changeModeAt(int dir, std::string_view name, mode_t mode) {
  auto c = TRY(cName(name));
  if (::fchmodat(dir, c.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) return failErrno();
  return {};
}

// --- tree delete ---------------------------------------------------------------

namespace {

// One directory being emptied. Its listing is taken once, when it is entered.
struct Frame {
  Fd fd;  // closed while deeper levels hold the descriptor budget
  std::string name;  // name in the parent frame (or in the caller's directory)
  // Device and inode together identify the directory after its descriptor was closed; reopenParent
  // compares them.
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<DirEntry> entries;
  // Index of the next entry to handle; once it equals entries.size() the directory is ready to be
  // removed.
  std::size_t next = 0;
};

// Descriptors held open at once; deeper trees reopen their parents through "..".
constexpr std::size_t kOpenFrames = 32;

// Opens a directory to empty it, making it owner-writable and searchable first
// when we own it (archives may install 0o555 or stricter directories).
Result<Frame> enterDir(int parent, std::string_view name) {
  auto fd = openDir(parent, name);
  // A directory without read permission cannot be opened, so its mode has to be changed by name
  // before a second try. If it is not ours or the change fails, the first AccessDenied is what the
  // caller sees.
  if (!fd && fd.error() == Error::AccessDenied) {
    auto st = statNoFollow(parent, name);
    if (st && S_ISDIR(st->st_mode) && ownedByMe(*st) &&
        changeModeAt(parent, name, (st->st_mode & 07777) | S_IRWXU))
      fd = openDir(parent, name);
  }
  if (!fd) return fail(fd.error());
  auto st = TRY(statFd(fd->get()));
  // A directory can be readable and still refuse deletions, which need write and search
  // permission. Mode 0555 opens at the first try and becomes 0555 | 0700 = 0755 here, through the
  // descriptor.
  if (ownedByMe(st) && (st.st_mode & S_IRWXU) != S_IRWXU)
    TRY_VOID(changeMode(fd->get(), (st.st_mode & 07777) | S_IRWXU));
  Frame f;
  // Listed before the descriptor moves into the frame, and after the mode change, since examining
  // entries may need search permission.
  f.entries = TRY(listDir(fd->get()));
  f.fd = std::move(*fd);
  f.name = std::string(name);
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  return f;
}

// Reopens the parent of an open directory and checks that it is still the
// directory that was entered (the tree may not be moved while it is deleted).
Result<Fd> reopenParent(int child, const Frame& parent) {
  int fd;
  do {
    fd = ::openat(child, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return failErrno();
  Fd owned(fd);
  auto st = TRY(statFd(fd));
  if (st.st_dev != parent.dev || st.st_ino != parent.ino) return fail(Error::Unexpected);
  return owned;
}

}  // namespace

// Deletes depth first without recursion, so nesting depth does not consume call stack. The top
// name must exist, and anything other than a directory, a symbolic link included, is simply
// unlinked. An error stops the walk and leaves what is not yet deleted in place.
Status deleteTree(int dir, std::string_view name) {
  auto top = TRY(statNoFollow(dir, name));
  if (!S_ISDIR(top.st_mode)) return unlinkFile(dir, name);

  std::vector<Frame> stack;
  std::size_t firstOpen = 0;  // frames [firstOpen, size) hold open descriptors
  stack.push_back(TRY(enterDir(dir, name)));

  while (!stack.empty()) {
    Frame& cur = stack.back();
    if (cur.next < cur.entries.size()) {
      // The index advances before the entry is handled, so the walk goes on to the next one when
      // it returns to this frame. Both cur and e refer into the stack and must not be used after
      // the push_back below, which may move the frames.
      const DirEntry& e = cur.entries[cur.next++];
      if (e.kind != Kind::Directory) {
        auto r = unlinkFile(cur.fd.get(), e.name);
        if (r || r.error() == Error::FileNotFound) continue;
        // A directory that replaced the entry since the listing is emptied as one.
        if (r.error() != Error::IsDir) return r;
      }
      auto child = enterDir(cur.fd.get(), e.name);
      if (!child) {
        // An entry that has already disappeared counts as deleted.
        if (child.error() == Error::FileNotFound) continue;
        return fail(child.error());
      }
      // Keeps the open frames within kOpenFrames by closing the outermost open one. With 32 frames
      // and firstOpen 0, stack[0] is closed and firstOpen becomes 1, so after the push frames 1 to
      // 32 are open.
      if (stack.size() - firstOpen >= kOpenFrames) stack[firstOpen++].fd.reset();
      stack.push_back(std::move(*child));
      continue;
    }

    // Emptied: remove it from its parent.
    Frame done = std::move(stack.back());
    // The frame was moved out first because its name and descriptor are still needed after the
    // pop.
    stack.pop_back();
    int parentFd = dir;
    if (!stack.empty()) {
      Frame& parent = stack.back();
      if (!parent.fd) {
        // The finished directory's descriptor must still be open here, as the parent is reached
        // through its "..".
        parent.fd = TRY(reopenParent(done.fd.get(), parent));
        // Frames are closed from the outside inwards, so those below this parent are closed too
        // and it is now the only open one.
        firstOpen = stack.size() - 1;
      }
      parentFd = parent.fd.get();
    }
    done.fd.reset();
    auto r = removeDir(parentFd, done.name);
    // A nested directory that someone else removed is accepted, but a missing top directory is
    // reported.
    if (!r && (stack.empty() || r.error() != Error::FileNotFound)) return r;
  }
  return {};
}

// --- listing -----------------------------------------------------------------

Result<std::vector<DirEntry>> listDir(int dir) {
  // A duplicate shares the caller's offset, so the stream is rewound first.
  int dupFd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (dupFd < 0) return failErrno();
  // On success the stream takes over dupFd and closedir will close it, so only the failure branch
  // closes it by hand. The caller's own descriptor stays open.
  DIR* d = ::fdopendir(dupFd);
  if (d == nullptr) {
    int err = errno;
    ::close(dupFd);
    return fail(errorFromErrno(err));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  ::rewinddir(d);
  std::vector<DirEntry> out;
  try {
    while (true) {
      // readdir returns null both at the end and on failure; a cleared errno tells the two apart.
      // It is reset each round because entryKind may have set it.
      errno = 0;
      struct dirent* ent = ::readdir(d);
      if (ent == nullptr) {
        if (errno != 0) return failErrno();
        break;
      }
      std::string_view n(ent->d_name);
      if (n == "." || n == "..") continue;
      auto kind = entryKind(dir, n, ent->d_type);
      if (!kind) {
        if (kind.error() == Error::FileNotFound) continue;  // gone since it was read
        return fail(kind.error());
      }
      out.push_back(DirEntry{std::string(n), *kind});
    }
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return out;
}

// --- data --------------------------------------------------------------------

Result<std::size_t> readSome(int fd, std::span<char> buf) {
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return failErrno();
  }
}

// A count below buf.size() means the input ended early; that is not an error here.
Result<std::size_t> readFull(int fd, std::span<char> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = TRY(readSome(fd, buf.subspan(got)));
    if (n == 0) break;
    got += n;
  }
  return got;
}

Status writeAll(int fd, std::string_view data) {
  fault::Point at(fault::Op::Write, "", {fd, ""});
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno();
    }
    if (n == 0) return fail(Error::WriteFailed);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Status syncFd(int fd) {
  fault::Point at(fault::Op::Fsync, "", {fd, ""});
  return platform::syncToStorage(fd);
}

Status flushExtraction(int dir) {
  fault::Point at(fault::Op::SyncFs, "extraction", {dir, ""});
  return platform::extractionDone(dir);
}

Status flushDir(int dir) {
  fault::Point at(fault::Op::DirSync, "", {dir, ""});
  return platform::flushDirectory(dir);
}

Status flushDirAt(int dir, std::string_view path) {
  auto d = TRY(openDir(dir, path));
  return flushDir(d.get());
}

Result<std::string> readAll(int fd, std::size_t cap) {
  auto st = TRY(statFd(fd));
  std::string out;
  // A FIFO, terminal, socket or device in place of a document reads as no
  // data: whatever it would give (nothing yet, or without end) is not one.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return out;
  try {
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
      if (static_cast<std::uint64_t>(st.st_size) > cap) return fail(Error::StreamTooLong);
      out.reserve(static_cast<std::size_t>(st.st_size));
    }
    constexpr std::size_t kChunk = 64 * 1024;
    while (true) {
      std::size_t at = out.size();  // never above cap here
      // One byte beyond the cap is enough to know that the stream is too long.
      std::size_t left = cap - at;
      std::size_t want = left >= kChunk ? kChunk : left + 1;
      out.resize(at + want);
      auto n = readSome(fd, std::span<char>(out.data() + at, want));
      if (!n) return fail(n.error());
      out.resize(at + *n);
      if (*n == 0) break;
      if (out.size() > cap) return fail(Error::StreamTooLong);
    }
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
  return out;
}

Result<std::string> readDocument(int dir, std::string_view name, std::size_t cap, bool noFollow) {
  auto fd = TRY(openRegularRead(dir, name, noFollow));
  return readAll(fd.get(), cap);
}

// --- atomic write ----------------------------------------------------------------

Result<AtomicFile> AtomicFile::create(int dir, std::string_view name, mode_t mode) {
  auto target = TRY(cName(name));
  static constexpr char kHex[] = "0123456789abcdef";
  // Each clash draws a new name; a directory that clashes this often is not ours to fill.
  for (int attempt = 0; attempt < 128; ++attempt) {
    std::uint8_t bytes[8];
    TRY_VOID(platform::randomBytes(bytes));
    std::string temp(kTempPrefix);
    for (auto b : bytes) {
      temp.push_back(kHex[b >> 4]);
      temp.push_back(kHex[b & 15]);
    }
    int fd;
    do {
      fd = ::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno != EEXIST) return failErrno();
      continue;
    }
    Fd file(fd);
    // Locked before anything is written, so that a sweep leaves it alone; a
    // sweep that removed it before the lock was had leaves it unlinked, and
    // another name is drawn.
    int held;
    do {
      held = ::fcntl(file.get(), F_DUPFD_CLOEXEC, 0);
    } while (held < 0 && errno == EINTR);
    if (held < 0) return failErrno();
    Fd holder(held);
    TRY_VOID(flockRetrying(holder.get(), LOCK_EX));
    struct stat st = TRY(statFd(file.get()));
    if (st.st_nlink == 0) continue;
    return AtomicFile(dir, std::move(target), std::move(temp), std::move(file), std::move(holder));
  }
  return fail(Error::PathAlreadyExists);
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : dir_(o.dir_),
      name_(std::move(o.name_)),
      temp_(std::move(o.temp_)),
      fd_(std::move(o.fd_)),
      held_(std::move(o.held_)),
      done_(o.done_) {
  o.done_ = true;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  if (done_) return;
  done_ = true;
  fd_.reset();
  ::unlinkat(dir_, temp_.c_str(), 0);
  held_.reset();
}

Status AtomicFile::commit() {
  if (done_) return fail(Error::Unexpected);
  auto s = syncFd(fd_.get());
  if (!s) {
    discard();
    return s;
  }
  int fd = fd_.release();
  if (::close(fd) != 0 && errno != EINTR) {
    int err = errno;
    discard();
    return fail(errorFromErrno(err));
  }
  int r;
  {
    fault::Point at(fault::Op::Rename, name_, {dir_, temp_}, {dir_, name_});
    r = ::renameat(dir_, temp_.c_str(), dir_, name_.c_str());
  }
  if (r != 0) {
    int err = errno;
    discard();
    return fail(errorFromErrno(err));
  }
  done_ = true;
  held_.reset();
  return {};
}

bool isTempName(std::string_view name) {
  if (name.size() != kTempPrefix.size() + 16 || !name.starts_with(kTempPrefix)) return false;
  for (char c : name.substr(kTempPrefix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Status removeTempFiles(int dir) {
  auto entries = TRY(listDir(dir));
  for (const auto& e : entries) {
    if (e.kind != Kind::File || !isTempName(e.name)) continue;
    // Unlinked while its lock is held here, so that its writer, locking it
    // after this, sees it gone and writes another.
    auto opened = openRead(dir, e.name, /*noFollow=*/true);
    if (!opened && opened.error() == Error::FileNotFound) continue;
    if (opened) {
      auto locked = flockRetrying(opened->get(), LOCK_EX | LOCK_NB);
      if (!locked && locked.error() == Error::WouldBlock) continue;
      auto named = statNoFollow(dir, e.name);
      auto held = statFd(opened->get());
      if (!named || !held || named->st_dev != held->st_dev || named->st_ino != held->st_ino) continue;
    }
    if (auto st = unlinkFile(dir, e.name); !st && st.error() != Error::FileNotFound) return st;
  }
  return {};
}

Status writeFileAtomic(int dir, std::string_view name, std::string_view data, mode_t mode) {
  auto file = TRY(AtomicFile::create(dir, name, mode));
  // If writing fails, the early return destroys file, whose destructor removes the temporary file;
  // an existing target stays as it was.
  TRY_VOID(writeAll(file.fd(), data));
  return file.commit();
}

// --- copying -----------------------------------------------------------------

namespace {

Status copyThroughBuffer(int src, int dst) {
  constexpr std::size_t kBuf = 64 * 1024;
  std::unique_ptr<char[]> buf(new (std::nothrow) char[kBuf]);
  if (!buf) return fail(Error::OutOfMemory);
  while (true) {
    auto n = TRY(readSome(src, std::span<char>(buf.get(), kBuf)));
    if (n == 0) return {};
    TRY_VOID(writeAll(dst, std::string_view(buf.get(), n)));
  }
}

}  // namespace

Status copyData(int srcFd, int dstFd) {
  {
    fault::Point at(fault::Op::Write, "", {dstFd, ""});
    if (TRY(platform::copyInKernel(srcFd, dstFd))) return {};
  }
  return copyThroughBuffer(srcFd, dstFd);
}

Status copyFile(int srcFd, int dir, std::string_view name, mode_t mode) {
  // Exclusive creation means that the cleanup below removes only a file made here; if the name
  // already exists, the function returns before reaching it.
  auto dst = TRY(createFile(dir, name, mode, Create::Exclusive));
  auto r = copyData(srcFd, dst.get());
  if (!r) {
    dst.reset();
    (void)unlinkFile(dir, name);
  }
  return r;
}

// --- paths -------------------------------------------------------------------

std::string_view baseName(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // "/a/b/" has become "/a/b" and yields "b"; "b" is returned whole, and "/" yields an empty view.
  // The result points into the caller's string.
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Drops trailing slashes, then the last name, then the slashes before it, but keeps a root slash:
// "/a/b/" gives "/a" and "/a" gives "/". Without a parent part, as for "a" or "/", the result is
// empty.
std::string_view dirName(std::string_view path) {
  std::size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return {};
  while (end > 0 && path[end - 1] != '/') --end;
  if (end == 0) return {};
  while (end > 1 && path[end - 1] == '/') --end;
  return path.substr(0, end);
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  bool aSlash = out.back() == '/';
  bool bSlash = b.front() == '/';
  // Leaves one slash at the joint: "a/" with "/b" and "a" with "b" both give "a/b". An empty side
  // adds no slash at all.
  if (aSlash && bSlash) b.remove_prefix(1);
  else if (!aSlash && !bSlash) out.push_back('/');
  out.append(b);
  return out;
}

Result<std::string> realPath(std::string_view path, std::size_t limit) {
  auto c = TRY(cName(path));
  // realpath allocates the result with malloc when given a null buffer, hence std::free as the
  // deleter. The path must exist, since links are resolved along the way.
  std::unique_ptr<char, void (*)(void*)> resolved(::realpath(c.c_str(), nullptr), std::free);
  if (!resolved) return failErrno();
  std::size_t len = std::strlen(resolved.get());
  if (len > limit) return fail(Error::NameTooLong);
  return std::string(resolved.get(), len);
}

}  // namespace base::fs
