/*
 * Checks archive paths and link targets as text, then opens them relative to a directory handle.
 * Both openers for whole paths validate first and descend one component at a time, so a link in
 * the middle is refused rather than followed. ParentWalker applies the same validation but leaves
 * the descent to its chain, which can keep handles between calls.
 */
#include "extractor/archive_recipe/paths.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "base/errno_names.h"

namespace archive_recipe {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t n;
    std::uint32_t cp, min;
    if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // The lead byte needs n more bytes: a lone C3 at the end has end - p = 1 and n = 1, so it is
    // refused before p[1] is read.
    if (static_cast<std::size_t>(end - p) <= n) return false;
    for (std::size_t i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Checks the decoded value, since the bit patterns alone admit bad forms: C0 AF decodes to
    // 0x2F, below min 0x80, and ED A0 80 to 0xD800, a surrogate.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n + 1;
  }
  return true;
}

bool validComponent(std::string_view c) {
  if (c.empty() || c == "." || c == "..") return false;
  for (char ch : c) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x20 || b == '\\' || b == 0x7F) return false;
  }
  return true;
}

}  // namespace

Status validatePathFor(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes || !validUtf8(path))
    return extractor::fail(Error::InvalidArchivePath);
  std::size_t start = 0;
  while (true) {
    std::size_t slash = path.find('/', start);
    std::string_view comp = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (!validComponent(comp)) return extractor::fail(Error::InvalidArchivePath);
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

Status validateLinkTargetFor(std::string_view linkPath, std::string_view target) {
  if (target.empty() || target.size() > kMaxPathBytes || target.front() == '/' || !validUtf8(target))
    return extractor::fail(Error::InvalidLinkTarget);
  // Depth is the number of directories between the root and the current position, starting at the
  // link's own directory. For dir/link with target a/../../b it runs 1, 2, 1, 0, 1 and passes;
  // ../.. meets ".." at 0 and fails. The check is made at every step, so a later descent can't
  // make up for an earlier climb. A component that is itself a link counts as one level down here;
  // LinkResolver follows such links.
  std::size_t depth = 0;
  for (char c : linkPath)
    if (c == '/') ++depth;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = target.find('/', start);
    std::string_view comp =
        target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (comp == "..") {
      if (depth == 0) return extractor::fail(Error::InvalidLinkTarget);
      --depth;
    } else if (comp != ".") {
      if (!validComponent(comp)) return extractor::fail(Error::InvalidLinkTarget);
      ++depth;
    }
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

Result<base::fs::Fd> openParent(int root, std::string_view path, bool create) {
  TRY_VOID(validatePathFor(path));
  // Opening "." yields a separate handle, so replacing or closing `cur` leaves the caller's `root`
  // open.
  base::fs::Fd cur = TRY(base::fs::openDir(root, "."));
  std::size_t last = path.rfind('/');
  if (last == std::string_view::npos) return cur;
  std::size_t start = 0;
  while (start < last) {
    std::size_t slash = path.find('/', start);
    std::string_view comp = path.substr(start, slash - start);
    if (create) {
      auto made = base::fs::makeDir(cur.get(), comp, 0777);
      // An existing name is accepted whatever its kind; the openDir below then decides, so a plain
      // file there ends in NotDir and a link in SymLinkLoop.
      if (!made && made.error() != base::Error::PathAlreadyExists) return extractor::fail(extractor::from(made.error()));
    }
    cur = TRY(base::fs::openDir(cur.get(), comp));  // the old handle closes on assignment
    start = slash + 1;
  }
  return cur;
}

Result<base::fs::Fd> openRegularFileIn(int parent, std::string_view name, struct stat* status) {
  // No-follow refuses a link at the end (SymLinkLoop); O_NONBLOCK keeps a FIFO
  // from hanging the open and O_NOCTTY a terminal from becoming ours; the kind
  // is then checked on the open file.
  std::string c(name);
  int raw;
  do {
    raw = ::openat(parent, c.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return extractor::fail(extractor::from(base::lastError()));
  base::fs::Fd fd(raw);
  struct stat st = TRY(base::fs::statFd(fd.get()));
  if (!S_ISREG(st.st_mode)) return extractor::fail(Error::NotRegularFile);
  if (status != nullptr) *status = st;
  int fl = ::fcntl(fd.get(), F_GETFL);
  // O_NONBLOCK was wanted only for the open; the other status flags are kept. `status` is already
  // filled in if this step fails.
  if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0)
    return extractor::fail(extractor::from(base::lastError()));
  return fd;
}

Result<base::fs::Fd> openRegularFile(int root, std::string_view path) {
  base::fs::Fd parent = TRY(openParent(root, path, /*create=*/false));
  return openRegularFileIn(parent.get(), lastComponent(path));
}

Result<int> ParentWalker::parentOf(std::string_view path) {
  TRY_VOID(validatePathFor(path));
  return chain_.enter(directoryOf(path), false);
}

}  // namespace archive_recipe
