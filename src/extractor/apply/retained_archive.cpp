#include "extractor/apply/retained_archive.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/log.h"
#include "base/platform.h"

namespace extractor {

namespace fs = base::fs;

namespace {

constexpr std::size_t kBlock = 512;
// Also bounds extended headers: the header block and its padded data must fit together, which
// leaves 4096 - 512 = 3584 bytes for the data.
constexpr std::size_t kWindow = 4096;
// Past this offset the unread rest is moved to the front before refilling.
constexpr std::size_t kCompactAt = 3072;
constexpr std::size_t kReadBuffer = 64 * 1024;

// The archive through a 64 KiB buffer.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd), buf_(kReadBuffer, '\0') {}

  // Does at most one read of the file and may return less than `want`, so callers loop. For a
  // non-zero `want`, 0 means the end, which is remembered and not read for again.
  Result<std::size_t> read(char* out, std::size_t want) {
    if (pos_ == len_) {
      if (eof_) return std::size_t{0};
      auto n = fs::readSome(fd_, std::span<char>(buf_.data(), buf_.size()));
      if (!n) return fail(Error::ReadFailed);
      pos_ = 0;
      len_ = *n;
      if (len_ == 0) {
        eof_ = true;
        return std::size_t{0};
      }
    }
    std::size_t n = std::min(want, len_ - pos_);
    std::memcpy(out, buf_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  int fd_;
  std::string buf_;
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

// A fixed look-ahead over the archive: bytes [consumed, filled) are unread.
class Window {
 public:
  explicit Window(int fd) : file_(fd) {}

  std::size_t available() const { return filled_ - consumed_; }
  const char* data() const { return buf_.data() + consumed_; }
  // Unchecked: `n` must not exceed available(), or the unsigned difference in available() wraps.
  void consume(std::size_t n) { consumed_ += n; }

  // Moves the unread bytes to the front when past kCompactAt (always, with
  // `force`), then reads until the window is full or the archive ends.
  Status refill(bool force = false) {
    // Up to offset 3072 at least 1024 bytes of room remain, enough for a 512-byte header without a
    // move. A record that may need the whole window asks for `force`. Pointers from data() do not
    // survive the move.
    if (consumed_ > kCompactAt || (force && consumed_ > 0)) {
      std::memmove(buf_.data(), buf_.data() + consumed_, available());
      filled_ -= consumed_;
      consumed_ = 0;
    }
    while (filled_ < kWindow) {
      std::size_t n = TRY(file_.read(buf_.data() + filled_, kWindow - filled_));
      if (n == 0) break;
      filled_ += n;
    }
    return {};
  }

  // Passes over `n` bytes that must all be in the archive, handing each chunk
  // to `sink` (nullptr: dropped).
  template <class Sink>
  Status pass(std::uint64_t n, Sink&& sink) {
    while (n > 0) {
      if (available() == 0) {
        TRY_VOID(refill());
        // An empty window has room after refill(), so still having nothing means that the archive
        // has ended.
        if (available() == 0) return fail(Error::UnexpectedEndOfStream);
      }
      // The minimum is taken in 64 bits, so a huge size is not cut short before the comparison.
      std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(n, available()));
      TRY_VOID(sink(std::string_view(data(), chunk)));
      consume(chunk);
      n -= chunk;
    }
    return {};
  }

  Status skip(std::uint64_t n) {
    return pass(n, [](std::string_view) -> Status { return {}; });
  }

 private:
  BufferedFile file_;
  std::array<char, kWindow> buf_{};
  std::size_t consumed_ = 0, filled_ = 0;
};

// Cuts at the first NUL; a field filled to its last byte has none and is taken whole.
std::string_view field(const char* header, std::size_t offset, std::size_t length) {
  std::string_view f(header + offset, length);
  return f.substr(0, f.find('\0'));
}

// Octal number: leading '0's skipped, trailing NUL and space trimmed.
Result<std::uint64_t> parseOctal(std::string_view f, std::uint64_t max) {
  // "00000000003 " becomes "3" and gives 3. A field that is empty or all zeros leaves no digits
  // and gives 0.
  std::size_t start = 0;
  while (start < f.size() && f[start] == '0') ++start;
  std::size_t end = f.size();
  while (end > start && (f[end - 1] == '\0' || f[end - 1] == ' ')) --end;
  std::uint64_t v = 0;
  for (std::size_t i = start; i < end; ++i) {
    char c = f[i];
    if (c < '0' || c > '7') return fail(Error::InvalidCharacter);
    // Tested before the shift, which would otherwise push high bits out unseen. The test after it
    // catches a last digit that goes past `max`.
    if (v > (max >> 3)) return fail(Error::Overflow);
    v = (v << 3) | static_cast<std::uint64_t>(c - '0');
    if (v > max) return fail(Error::Overflow);
  }
  return v;
}

Status checkName(std::string_view name) {
  if (name.empty()) return {};
  if (name[0] == '/' || name[0] == '\\') return fail(Error::PathTraversal);
  if (name.size() > 1 && name[1] == ':') return fail(Error::PathTraversal);
  std::size_t start = 0;
  while (start <= name.size()) {
    // Splits at backslashes too, although openDirs() does not: "a\..\x" is refused, while "a\b"
    // passes and stays one file name.
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return fail(Error::PathTraversal);
    start = end + 1;
  }
  return {};
}

// Opens (creating with 0o777 where missing) each "/"-separated directory of
// `path` under `root`, never through a symbolic link: a component that exists
// and is not a directory is NotDir.
Result<fs::Fd> openDirs(int root, std::string_view path) {
  fs::Fd current;
  int at = root;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view comp = path.substr(start, end - start);
    start = end + 1;
    if (comp.empty() || comp == ".") continue;
    // An existing name of any kind is accepted here; the open that follows tells whether it is a
    // directory.
    if (auto made = fs::makeDir(at, comp, 0777); !made && made.error() != base::Error::PathAlreadyExists)
      return fail(from(made.error()));
    auto next = fs::openDir(at, comp);
    if (!next) {
      if (next.error() == base::Error::SymLinkLoop || next.error() == base::Error::NotDir)
        return fail(Error::NotDir);
      return fail(from(next.error()));
    }
    current = std::move(*next);
    at = current.get();
  }
  // No component was opened, as with "" or ".". The caller gets a handle of its own to close, and
  // `root` stays open.
  if (!current) return TRY(fs::openDir(root, "."));
  return current;
}

// The directory that holds `name` and the name's last component.
struct Placed {
  // `leaf` points into the name given to placeEntry(), which must outlive it.
  fs::Fd dir;
  std::string_view leaf;
};
Result<Placed> placeEntry(int root, std::string_view name) {
  std::size_t slash = name.rfind('/');
  if (slash == std::string_view::npos) return Placed{TRY(openDirs(root, "")), name};
  return Placed{TRY(openDirs(root, name.substr(0, slash))), name.substr(slash + 1)};
}

// 5 gives 512, 512 stays 512 and 0 stays 0. The sum cannot wrap, because the caller first refuses
// sizes within 512 of the maximum.
std::uint64_t padded(std::uint64_t size) { return (size + kBlock - 1) / kBlock * kBlock; }

}  // namespace

Status extractRetainedUpdateTar(int archiveFd, int stagingDirFd) {
  struct stat st = TRY(fs::statFd(archiveFd));
  if (fs::kindOf(st.st_mode) != fs::Kind::File) return fail(Error::Streaming);

  Window w(archiveFd);
  char header[kBlock];
  for (;;) {
    TRY_VOID(w.refill());
    if (w.available() == 0) return {};
    if (w.available() < kBlock) return fail(Error::UnexpectedEndOfStream);
    std::memcpy(header, w.data(), kBlock);

    const std::uint64_t size = TRY(parseOctal(field(header, 124, 12), std::numeric_limits<std::uint64_t>::max()));
    if (size > std::numeric_limits<std::uint64_t>::max() - kBlock) return fail(Error::Overflow);
    const std::uint64_t padding = padded(size) - size;

    // At most 155 + 1 + 100 bytes.
    std::string name;
    name.reserve(256);
    std::string_view prefix = field(header, 345, 155);
    if (std::string_view(header + 257, 6) == std::string_view("ustar\0", 6) && !prefix.empty()) {
      name.append(prefix);
      name.push_back('/');
    }
    name.append(field(header, 0, 100));
    TRY_VOID(checkName(name));

    const char type = header[156] == '\0' ? '0' : header[156];
    switch (type) {
      case '0': {
        if (name.empty() && size == 0) return {};
        w.consume(kBlock);
        auto modeField = parseOctal(field(header, 100, 8), std::numeric_limits<std::uint32_t>::max());
        // Permission bits only: set-id and sticky bits from an archive are never applied.
        mode_t mode = modeField ? static_cast<mode_t>(*modeField & 0777) : 0;
        if (mode == 0) mode = 0666;
        Placed at = TRY(placeEntry(stagingDirFd, name));
        fs::Fd out = TRY(fs::createFile(at.dir.get(), at.leaf, mode, fs::Create::Truncate));
        TRY_VOID(w.pass(size, [&](std::string_view chunk) -> Status {
          TRY_VOID(fs::writeAll(out.get(), chunk));
          return {};
        }));
        // The stage is flushed whole before the swap; macOS needs each file written back first.
        TRY_VOID(base::platform::fileExtracted(out.get()));
        out.reset();
        TRY_VOID(w.skip(padding));
        break;
      }
      case '5': {
        w.consume(kBlock);
        if (!name.empty()) TRY_VOID(openDirs(stagingDirFd, name));
        break;
      }
      case '2': {
        if (name.empty() && size == 0) return {};
        w.consume(kBlock);
        const std::string target(field(header, 157, 100));
        TRY_VOID(w.skip(size + padding));
        Placed at = TRY(placeEntry(stagingDirFd, name));
        if (fs::symLink(target, at.dir.get(), at.leaf)) break;
        (void)fs::unlinkFile(at.dir.get(), at.leaf);
        if (auto again = fs::symLink(target, at.dir.get(), at.leaf); !again) {
          std::string msg = "Warning: Could not create symlink " + name + " -> " + target + ": error.";
          msg.append(errorName(from(again.error())));
          base::log::line(msg);
        }
        break;
      }
      case 'x':
      case 'g': {
        // Skipped unread; the whole padded record must fit the look-ahead.
        const std::uint64_t total = size + padding;
        if (total > kWindow - kBlock) return fail(Error::TarHeadersTooBig);
        TRY_VOID(w.refill(/*force=*/true));
        if (w.available() < kBlock + total) return fail(Error::UnexpectedEndOfStream);
        w.consume(kBlock + static_cast<std::size_t>(total));
        break;
      }
      default:
        return fail(Error::TarUnsupportedFileType);
    }
  }
}

}  // namespace extractor
