// File-system layer: everything is relative to open directory handles, and
// managed paths are opened one component at a time without following links.
// Every function maps errno to a shared error name (errno_names.h).
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::fs {

// An owned file descriptor (file or directory). Move-only; closes on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset();

 private:
  int fd_ = -1;
};

// The current directory as a borrowed directory handle.
inline constexpr int kCwd = AT_FDCWD;

enum class Kind : std::uint8_t { File, Directory, Symlink, Other };
Kind kindOf(mode_t mode);
// The kind of a listing entry from its d_type; DT_UNKNOWN (some file systems
// report nothing else) is resolved with a no-follow stat of `name` under `dir`.
Result<Kind> entryKind(int dir, std::string_view name, unsigned char dtype);

// --- opening -----------------------------------------------------------------

// Opens `name` (one component, or ".") under `dir` as a directory without
// following a symbolic link. A link in its place is SymLinkLoop on every platform.
// A longer path is accepted; only its last component is then protected (trailing
// '/' characters are dropped so that they cannot force a link to be followed).
Result<Fd> openDir(int dir, std::string_view name);

// Opens a "/"-separated relative path under `dir` one component at a time,
// never following a link. Empty components and "." are skipped; ".." is refused
// with AccessDenied.
Result<Fd> openDirPath(int dir, std::string_view relativePath);

// Opens an absolute path from "/" one component at a time without following links.
// ".." is AccessDenied as in openDirPath; a relative path is Unexpected.
Result<Fd> openDirAbsolute(std::string_view absolutePath);

// Opens a directory following links (for paths the user gave, such as a bundle path).
Result<Fd> openDirFollow(int dir, std::string_view path);

// Opens a file for reading. O_NONBLOCK is used for the open and cleared after
// fstat only for a regular file, so a FIFO, terminal or device never hangs a
// read (and never becomes the controlling terminal). With `noFollow`, a
// symbolic link is SymLinkLoop.
Result<Fd> openRead(int dir, std::string_view name, bool noFollow = true);

// As openRead, and refuses anything but a regular file with NotRegularFile.
Result<Fd> openRegularRead(int dir, std::string_view name, bool noFollow = true);

enum class Create : std::uint8_t { Exclusive, Truncate };
// Creates (or truncates) a file for writing, never through a symbolic link.
// Truncate opens without blocking, so a FIFO without a reader is NoDevice.
Result<Fd> createFile(int dir, std::string_view name, mode_t mode, Create how = Create::Exclusive);
// Opens for reading and writing with `flags` (O_CREAT, O_EXCL, ...), never
// through a symbolic link; as with openRead, a FIFO never blocks the open and
// only a regular file becomes blocking.
Result<Fd> openReadWrite(int dir, std::string_view name, int flags, mode_t mode);
// Takes flock(LOCK_EX | LOCK_NB); a lock held elsewhere is WouldBlock.
Status lockExclusiveNoWait(int fd);
// Whether an exclusive flock is held on the file elsewhere, found without
// waiting by taking and dropping a shared one.
Result<bool> lockedElsewhere(int fd);

// --- status ------------------------------------------------------------------

Result<struct stat> statNoFollow(int dir, std::string_view name);
Result<struct stat> statFollow(int dir, std::string_view name);
Result<struct stat> statFd(int fd);

// --- changing names ----------------------------------------------------------

// mkdir; PathAlreadyExists is returned, not hidden (callers decide).
Status makeDir(int dir, std::string_view name, mode_t mode);
// Fails with PathAlreadyExists when the target exists (no replacement ever happens).
Status renameNoReplace(int fromDir, std::string_view from, int toDir, std::string_view to);
// Exchanges two existing names in one step; false when the file system offers
// no exchange (nothing changed then).
Result<bool> renameExchange(int fromDir, std::string_view from, int toDir, std::string_view to);
Status renameReplace(int fromDir, std::string_view from, int toDir, std::string_view to);
// As renameNoReplace and renameReplace, for a directory that gets another
// parent. Such a move rewrites the directory's ".." entry, which needs write
// permission on the directory itself, so its owner could not move a read-only
// one: it gets owner-write for the move and its mode back right after, whether
// the move succeeded or failed.
Status moveDirNoReplace(int fromDir, std::string_view from, int toDir, std::string_view to);
Status moveDirReplace(int fromDir, std::string_view from, int toDir, std::string_view to);
// Puts the directory `from` in the place of the directory `target` so that
// `target` names a complete tree at every instant: `from` moves to `aside`
// (beside `target`, free), then `aside` and `target` are exchanged, and `aside`
// holds the old tree. False when the file system offers no exchange: `from` is
// back where it was and nothing else moved.
Result<bool> exchangeInto(int dir, std::string_view from, std::string_view aside, std::string_view target);
Status hardLink(int fromDir, std::string_view from, int toDir, std::string_view to);
Status symLink(std::string_view target, int dir, std::string_view name);
// Reads a link's text. Reads into `limit + 1` bytes; a text longer than `limit`
// is NameTooLong.
Result<std::string> readLink(int dir, std::string_view name, std::size_t limit = 4096);
Status unlinkFile(int dir, std::string_view name);
Status removeDir(int dir, std::string_view name);
Status changeMode(int fd, mode_t mode);
Status changeModeAt(int dir, std::string_view name, mode_t mode);  // no-follow where the OS can

// Removes `name` under `dir` and everything below it, relative to handles, never
// following a link; directories are made owner-writable and searchable before
// they are emptied. A missing `name` is FileNotFound.
Status deleteTree(int dir, std::string_view name);

// --- listing -----------------------------------------------------------------

struct DirEntry {
  std::string name;
  Kind kind;  // DT_UNKNOWN is resolved with a no-follow stat
};
// Every entry but "." and "..", in the order the OS gives them.
Result<std::vector<DirEntry>> listDir(int dir);

// --- data --------------------------------------------------------------------

// Reads up to `buf.size()` bytes; 0 means end of file. Retries EINTR.
Result<std::size_t> readSome(int fd, std::span<char> buf);
// Reads until the buffer is full or end of file; returns the count read.
Result<std::size_t> readFull(int fd, std::span<char> buf);
Status writeAll(int fd, std::string_view data);
Status syncFd(int fd);
// Every file extracted under `dir` on stable storage, each having been closed
// through platform::fileExtracted (one flush of the file system on Linux).
Status flushExtraction(int dir);
// The names in a directory on stable storage, so that a rename into it
// survives a power cut (F_FULLFSYNC of the directory on macOS). Whatever a
// rename replaces is deleted only after this.
Status flushDir(int dir);
// flushDir of the directory `path` (absolute, or under `dir`; its last
// component is not followed).
Status flushDirAt(int dir, std::string_view path);
// Whole file into memory; more than `cap` bytes is StreamTooLong (checked before
// reading the data when the size is known, and while reading otherwise). A
// FIFO, terminal, socket or device is read as no data at all.
Result<std::string> readAll(int fd, std::size_t cap);
// openRegularRead + readAll. A FIFO or device is NotRegularFile.
Result<std::string> readDocument(int dir, std::string_view name, std::size_t cap, bool noFollow = true);

// Temporary files of atomic writes are named kTempPrefix and 16 random lower-case
// hexadecimal digits, so that a leftover of a killed run can be recognised.
inline constexpr std::string_view kTempPrefix = ".velmora-tmp-";
bool isTempName(std::string_view name);
// Removes the regular files (never links or directories) in `dir` whose names are
// temporary names: leftovers of atomic writes of killed runs. Only a role that
// knows no other process is writing into `dir` may call it; a temporary file
// whose writer is still at work (it holds the file's lock) stays in any case.
Status removeTempFiles(int dir);

// A file that replaces `name` in `dir` only when committed: a temporary file in
// the same directory with a temporary name (kTempPrefix), created
// with O_CREAT|O_EXCL|O_NOFOLLOW (a new name is drawn on EEXIST). commit()
// flushes it to disk and renames it over `name`; an uncommitted or failed file
// is removed. `dir` is borrowed and must stay open until commit or destruction.
class AtomicFile {
 public:
  static Result<AtomicFile> create(int dir, std::string_view name, mode_t mode);
  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  int fd() const { return fd_.get(); }
  const std::string& tempName() const { return temp_; }
  // fsync, close, rename over the target. The file is gone or in place afterwards.
  Status commit();

 private:
  AtomicFile(int dir, std::string name, std::string temp, Fd fd, Fd held)
      : dir_(dir), name_(std::move(name)), temp_(std::move(temp)), fd_(std::move(fd)), held_(std::move(held)) {}
  void discard();
  int dir_ = -1;
  std::string name_, temp_;
  Fd fd_;
  // A second descriptor of the temporary file, whose lock tells sweeps it is
  // being written; it lasts until the rename, past the close of fd_.
  Fd held_;
  bool done_ = false;
};

// Atomic document write: AtomicFile, the data written whole, committed.
Status writeFileAtomic(int dir, std::string_view name, std::string_view data, mode_t mode);

// Copies the rest of `srcFd` (from its offset) to `dstFd`, with the operating
// system's file-to-file transfer where it is offered, else through a buffer.
Status copyData(int srcFd, int dstFd);
// Copies the bytes of an open file into a new file (exclusive create) under `dir`;
// the new file is removed again when the copy fails.
Status copyFile(int srcFd, int dir, std::string_view name, mode_t mode);

// --- paths -------------------------------------------------------------------

// Last component, trailing '/' ignored ("a/b/" -> "b").
std::string_view baseName(std::string_view path);
// Everything before the last component, without the trailing '/'; "" when none.
// The root stays: "/a" -> "/".
std::string_view dirName(std::string_view path);
std::string joinPath(std::string_view a, std::string_view b);
// realpath(3) into at most `limit` bytes.
Result<std::string> realPath(std::string_view path, std::size_t limit = 1024);

}  // namespace base::fs
