#include "extractor/archive_recipe/reconstruct.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "base/digest.h"
#include "base/errno_names.h"
#include "base/parallel.h"
#include "extractor/archive_recipe/paths.h"

namespace archive_recipe {

namespace {

// Large reads keep the syscall count low; the buffer is the only copy of file
// data held at any time.
constexpr std::size_t kBuffer = 1024 * 1024;
// Spans a worker may run ahead of the archive digest when the bytes are not
// kept: far enough to keep every worker busy.
constexpr std::size_t kDiscardWindow = 4096;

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
    if (got == 0) return extractor::fail(Error::FileSizeMismatch);
    TRY_VOID(chunk(std::string_view(buf, got)));
    done += got;
  }
  return {};
}

// One path span's file as a worker saw it: the first failure the plain loop
// would meet in it (open, status, size, read), else the file's digest.
struct FileResult {
  Status status;
  base::Sha256::Digest digest{};
};

// The rebuild with the files read and hashed on the worker threads. Into
// memory, each worker reads its file straight into its place; into nothing,
// each worker hashes its file and the calling thread reads it once more for
// the archive digest. Either way the calling thread takes the spans in order,
// so the first failure in span order is the one returned, and the archive
// digest is taken over exactly the bytes written.
Status reconstructParallel(const Recipe& r, const std::vector<std::uint32_t>& spanEntry, int root,
                           ByteWriter& writer) {
  const bool inMemory = !writer.discards();
  std::span<char> mem = inMemory ? writer.memory() : std::span<char>();
  const std::size_t n = r.spans.size();
  std::vector<std::uint64_t> offset(n);
  for (std::size_t s = 0, at = 0; s < n; at += r.spans[s].size, ++s) offset[s] = at;

  const unsigned threads = base::parallel::helpers(n) + 1;
  std::vector<ParentWalker> walkers;
  std::vector<std::unique_ptr<base::Sha256>> hashers;
  std::vector<std::unique_ptr<char[]>> buffers;
  for (unsigned w = 0; w < threads; ++w) {
    walkers.emplace_back(root);
    hashers.push_back(std::make_unique<base::Sha256>());
    if (!inMemory) buffers.push_back(std::make_unique_for_overwrite<char[]>(kBuffer));
  }
  std::vector<FileResult> results(n);

  auto job = [&](std::size_t s, unsigned w) {
    const Span& sp = r.spans[s];
    if (sp.literal) return;
    const Entry& e = r.entries[spanEntry[s]];
    FileResult& out = results[s];
    try {
      out.status = [&]() -> Status {
        int parent = TRY(walkers[w].parentOf(e.path));
        struct stat st;
        base::fs::Fd fd = TRY(openRegularFileIn(parent, lastComponent(e.path), &st));
        if (static_cast<std::uint64_t>(st.st_size) != e.size) return extractor::fail(Error::FileSizeMismatch);
        base::Sha256& file = *hashers[w];
        if (inMemory) {
          char* at = mem.data() + offset[s];
          auto size = static_cast<std::size_t>(e.size);
          std::size_t got = TRY(preadFull(fd.get(), at, size, 0));
          if (got != size) return extractor::fail(Error::FileSizeMismatch);
          file.update(at, size);
        } else {
          TRY_VOID(streamFile(fd.get(), e.size, buffers[w].get(), [&](std::string_view c) -> Status {
            file.update(c);
            return {};
          }));
        }
        out.digest = file.finish();
        return {};
      }();
    } catch (const std::bad_alloc&) {
      out.status = extractor::fail(Error::OutOfMemory);
    }
  };

  base::Sha256 archive;
  ParentWalker again(root);
  auto rereadBuffer = inMemory ? nullptr : std::make_unique_for_overwrite<char[]>(kBuffer);
  Status failed;
  auto take = [&](std::size_t s) -> bool {
    const Span& sp = r.spans[s];
    if (sp.literal) {
      archive.update(*sp.literal);
      if (inMemory) std::memcpy(mem.data() + offset[s], sp.literal->data(), sp.literal->size());
      return true;
    }
    const Entry& e = r.entries[spanEntry[s]];
    failed = [&]() -> Status {
      TRY_VOID(results[s].status);
      if (inMemory) {
        archive.update(mem.data() + offset[s], static_cast<std::size_t>(e.size));
      } else {
        int parent = TRY(again.parentOf(e.path));
        struct stat st;
        base::fs::Fd fd = TRY(openRegularFileIn(parent, lastComponent(e.path), &st));
        if (static_cast<std::uint64_t>(st.st_size) != e.size) return extractor::fail(Error::FileSizeMismatch);
        TRY_VOID(streamFile(fd.get(), e.size, rereadBuffer.get(), [&](std::string_view c) -> Status {
          archive.update(c);
          return {};
        }));
      }
      if (base::toHex(results[s].digest) != *e.sha256) return extractor::fail(Error::FileHashMismatch);
      return {};
    }();
    return failed.has_value();
  };
  if (!base::parallel::runOrdered(n, inMemory ? n : kDiscardWindow, job, take)) return failed;
  if (base::toHex(archive.finish()) != r.archive_sha256) return extractor::fail(Error::ArchiveHashMismatch);
  writer.placed(r.archive_size);
  return {};
}

Status reconstructImpl(const Recipe& r, int root, ByteWriter& writer) {
  std::vector<std::uint32_t> spanEntry;
  TRY_VOID(detail::validateResolved(r, spanEntry));
  if (base::parallel::helpers(r.spans.size()) != 0 &&
      (writer.discards() || writer.memory().size() >= r.archive_size))
    return reconstructParallel(r, spanEntry, root, writer);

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

Status MemoryWriter::write(std::string_view bytes) {
  if (bytes.size() > size_ - used_) return extractor::fail(Error::WriteFailed);
  std::memcpy(data_ + used_, bytes.data(), bytes.size());
  used_ += bytes.size();
  return {};
}

Result<std::string> hashFile(int fd, std::uint64_t expectedSize) {
  struct stat st = TRY(base::fs::statFd(fd));
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != expectedSize)
    return extractor::fail(Error::FileSizeMismatch);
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
