// File-system layer: everything is relative to open directory handles, and
// managed paths are opened one component at a time without following links.
// Every function maps errno to a shared error name (errno_names.h).
#pragma once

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

// AT_FDCWD as a borrowed directory handle.
inline constexpr int kCwd = -100;

enum class Kind : std::uint8_t { File, Directory, Symlink, Other };
Kind kindOf(mode_t mode);

// --- opening -----------------------------------------------------------------

// Opens `name` (one component, or "." ) under `dir` as a directory without
// following a symbolic link. A link in its place is SymLinkLoop on every platform.
Result<Fd> openDir(int dir, std::string_view name);

// Opens a "/"-separated relative path under `dir` one component at a time,
// never following a link. Empty components and "." are skipped; ".." is refused
// with AccessDenied.
Result<Fd> openDirPath(int dir, std::string_view relativePath);

// Opens an absolute path from "/" one component at a time without following links.
Result<Fd> openDirAbsolute(std::string_view absolutePath);

// Opens a directory following links (for paths the user gave, such as a bundle path).
Result<Fd> openDirFollow(int dir, std::string_view path);

// Opens a file for reading. O_NONBLOCK is used for the open and cleared after
// fstat, so a FIFO never hangs. With `noFollow`, a symbolic link is SymLinkLoop.
Result<Fd> openRead(int dir, std::string_view name, bool noFollow = true);

// As openRead, and refuses anything but a regular file with NotRegularFile.
Result<Fd> openRegularRead(int dir, std::string_view name, bool noFollow = true);

enum class Create : std::uint8_t { Exclusive, Truncate };
// Creates (or truncates) a file for writing, never through a symbolic link.
Result<Fd> createFile(int dir, std::string_view name, mode_t mode, Create how = Create::Exclusive);

// --- status ------------------------------------------------------------------

Result<struct stat> statNoFollow(int dir, std::string_view name);
Result<struct stat> statFollow(int dir, std::string_view name);
Result<struct stat> statFd(int fd);

// --- changing names ----------------------------------------------------------

// mkdir; PathAlreadyExists is returned, not hidden (callers decide).
Status makeDir(int dir, std::string_view name, mode_t mode);
// Fails with PathAlreadyExists when the target exists (no replacement ever happens).
Status renameNoReplace(int fromDir, std::string_view from, int toDir, std::string_view to);
Status renameReplace(int fromDir, std::string_view from, int toDir, std::string_view to);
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
// Whole file into memory; more than `cap` bytes is StreamTooLong (checked before
// reading the data when the size is known, and while reading otherwise).
Result<std::string> readAll(int fd, std::size_t cap);
// openRegularRead + readAll. A FIFO or device is NotRegularFile.
Result<std::string> readDocument(int dir, std::string_view name, std::size_t cap, bool noFollow = true);

// Atomic document write: a temporary file in `dir`, created exclusively under a
// random name (retried on EEXIST), written, flushed, renamed over `name`.
Status writeFileAtomic(int dir, std::string_view name, std::string_view data, mode_t mode);

// Copies the bytes of an open file into a new file (exclusive create) under `dir`.
Status copyFile(int srcFd, int dir, std::string_view name, mode_t mode);

// --- paths -------------------------------------------------------------------

// Last component, trailing '/' ignored ("a/b/" -> "b").
std::string_view baseName(std::string_view path);
// Everything before the last component, without the trailing '/'; "" when none.
std::string_view dirName(std::string_view path);
std::string joinPath(std::string_view a, std::string_view b);
// realpath(3) into at most `limit` bytes.
Result<std::string> realPath(std::string_view path, std::size_t limit = 1024);

}  // namespace base::fs
