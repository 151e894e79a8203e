/*
 * Writes an archive back out span by span, hashing as it goes. reconstructImpl() validates first,
 * which also yields the entry index for each path span; literals then go straight to the writer,
 * while files are found through ParentWalker and streamed in chunks into the writer and two
 * hashers, one per file and one for the whole archive. Bytes are written before their hash can be
 * checked, so the output is proven only once success is returned. hashFile() shares the streaming
 * but keeps just the digest.
 */
#include "extractor/archive_recipe/reconstruct.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <new>

#include "base/digest.h"
#include "base/errno_names.h"
#include "extractor/archive_recipe/paths.h"

namespace archive_recipe {

namespace {

// Large reads keep the syscall count low; the buffer is the only copy of file
// data held at any time.
constexpr std::size_t kBuffer = 1024 * 1024;

// Fills `buf` from `offset` with positional reads. Fewer bytes than asked
// means the file ended early.
Result<std::size_t> preadFull(int fd, char* buf, std::size_t n, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return extractor::fail(extractor::from(base::lastError()));
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  return got;
}

// Streams `size` bytes of `fd` through `chunk(data, n)`; FileSizeMismatch
// when the file ends before `size` bytes.
template <class F>
Status streamFile(int fd, std::uint64_t size, char* buf, F&& chunk) {
  std::uint64_t done = 0;
  while (done < size) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size - done, kBuffer));
    std::size_t got = TRY(preadFull(fd, buf, want, done));
    // A short read is still passed on, and the next round finds the end. This catches a file that
    // shrank after its size was checked.
    if (got == 0) return extractor::fail(Error::FileSizeMismatch);
    TRY_VOID(chunk(std::string_view(buf, got)));
    done += got;
  }
  return {};
}

Status reconstructImpl(const Recipe& r, int root, ByteWriter& writer) {
  std::vector<std::uint32_t> spanEntry;
  TRY_VOID(detail::validateResolved(r, spanEntry));

  auto buf = std::make_unique_for_overwrite<char[]>(kBuffer);
  base::Sha256 archive, file;
  ParentWalker parents(root);
  for (std::size_t s = 0; s < r.spans.size(); ++s) {
    const Span& sp = r.spans[s];
    if (sp.literal) {
      archive.update(*sp.literal);
      if (!sp.literal->empty()) TRY_VOID(writer.write(*sp.literal));
      continue;
    }
    const Entry& e = r.entries[spanEntry[s]];
    int parent = TRY(parents.parentOf(e.path));
    struct stat st;
    base::fs::Fd fd = TRY(openRegularFileIn(parent, lastComponent(e.path), &st));
    if (static_cast<std::uint64_t>(st.st_size) != e.size) return extractor::fail(Error::FileSizeMismatch);
    TRY_VOID(streamFile(fd.get(), e.size, buf.get(), [&](std::string_view c) -> Status {
      archive.update(c);
      file.update(c);
      return writer.write(c);
    }));
    // The same hasher serves the next file, so finish() has to leave it ready for new data. An
    // empty file skips the streaming loop but is still checked here.
    if (base::toHex(file.finish()) != *e.sha256) return extractor::fail(Error::FileHashMismatch);
  }
  if (base::toHex(archive.finish()) != r.archive_sha256) return extractor::fail(Error::ArchiveHashMismatch);
  return {};
}

}  // namespace

Status reconstruct(const Recipe& recipe, int root, ByteWriter& writer) {
  try {
    return reconstructImpl(recipe, root, writer);
  } catch (const std::bad_alloc&) {
    return extractor::fail(Error::OutOfMemory);
  }
}

Result<std::string> hashFile(int fd, std::uint64_t expectedSize) {
  struct stat st = TRY(base::fs::statFd(fd));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != expectedSize)
    return extractor::fail(Error::FileSizeMismatch);
  // At least one byte, at most kBuffer, which is also the most streamFile() asks for at once. A
  // size of 1500000 gets 1048576 bytes and is read in two rounds.
  auto buf = std::make_unique_for_overwrite<char[]>(
      static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(expectedSize, 1), kBuffer)));
  base::Sha256 h;
  TRY_VOID(streamFile(fd, expectedSize, buf.get(), [&](std::string_view c) -> Status {
    h.update(c);
    return {};
  }));
  return base::toHex(h.finish());
}

}  // namespace archive_recipe
