#include "extractor/archive_recipe/reconstruct.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/errno_names.h"
#include "base/parallel.h"
#include "extractor/archive_recipe/paths.h"

namespace archive_recipe {

namespace {

// Large reads keep the syscall count low; the buffer is the only copy of file
// data held at any time.
constexpr std::size_t kBuffer = 1024 * 1024;
// Neighbouring spans go to one worker together: their files share directories.
constexpr std::size_t kBatch = 16;
// Threads that read files at once, the calling thread included. Each holds a
// few directories and one file open, so together they stay within a small
// budget of open files whatever the worker count.
constexpr unsigned kMostFileReaders = 8;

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

// One path span's file as a worker saw it: the first failure the plain loop
// would meet in it (open, status, size, read), else the file's digest.
struct FileResult {
  Status status;
  base::Sha256::Digest digest{};
  bool again = false;  // a helper was short of open files: the caller reads it itself
};

// The rebuild into memory with the files read and hashed on the worker
// threads: each worker reads its file straight into its place and takes its
// digest while the bytes are fresh; the calling thread takes the spans in
// order, so the first failure in span order is the one returned, and takes
// the archive digest over exactly the bytes written.
Status rebuildIntoMemory(const Recipe& r, const std::vector<std::uint32_t>& spanEntry, int root,
                         ByteWriter& writer) {
  std::span<char> mem = writer.memory();
  const std::size_t n = r.spans.size();
  std::vector<std::uint64_t> offset(n);
  for (std::size_t s = 0, at = 0; s < n; at += r.spans[s].size, ++s) offset[s] = at;

  const unsigned threads = base::parallel::helpers(n, kMostFileReaders - 1) + 1;
  std::vector<ParentWalker> walkers;
  std::vector<std::unique_ptr<base::Sha256>> hashers;
  for (unsigned w = 0; w < threads; ++w) {
    walkers.emplace_back(root);
    hashers.push_back(std::make_unique<base::Sha256>());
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
        char* at = mem.data() + offset[s];
        auto size = static_cast<std::size_t>(e.size);
        std::size_t got = TRY(preadFull(fd.get(), at, size, 0));
        if (got != size) return extractor::fail(Error::FileSizeMismatch);
        hashers[w]->update(at, size);
        out.digest = hashers[w]->finish();
        return {};
      }();
    } catch (const std::bad_alloc&) {
      out.status = extractor::fail(Error::OutOfMemory);
    }
    // Descriptors the rest of the process holds for now are no failure of
    // this file's: the calling thread reads it again in its turn.
    out.again = w != 0 && !out.status && out.status.error() == Error::ProcessFdQuotaExceeded;
    if (out.again) walkers[w].release();
  };

  base::Sha256 archive;
  Status failed;
  auto take = [&](std::size_t s) -> bool {
    const Span& sp = r.spans[s];
    if (sp.literal) {
      std::memcpy(mem.data() + offset[s], sp.literal->data(), sp.literal->size());
      archive.update(*sp.literal);
      return true;
    }
    const Entry& e = r.entries[spanEntry[s]];
    if (results[s].again) job(s, 0);
    failed = [&]() -> Status {
      TRY_VOID(results[s].status);
      archive.update(mem.data() + offset[s], static_cast<std::size_t>(e.size));
      if (base::toHex(results[s].digest) != *e.sha256) return extractor::fail(Error::FileHashMismatch);
      return {};
    }();
    return failed.has_value();
  };
  if (!base::parallel::runOrdered(n, kBatch, job, take, kMostFileReaders - 1)) return failed;
  if (base::toHex(archive.finish()) != r.archive_sha256) return extractor::fail(Error::ArchiveHashMismatch);
  writer.placed(r.archive_size);
  return {};
}

// The rebuild with its two digests taken on threads of their own: the calling
// thread reads the files in span order (into memory, or into a ring of slabs
// when nothing is kept), one thread takes the archive digest over every byte
// and another each file's digest. A failure met while reading is returned
// only after the files before it were proven, so the first failure in span
// order is still the one returned.
class ThreadedRebuild {
 public:
  ThreadedRebuild(const Recipe& r, const std::vector<std::uint32_t>& spanEntry, int root, ByteWriter& writer)
      : r_(r), spanEntry_(spanEntry), root_(root), writer_(writer), image_(writer.memory()),
        inMemory_(!writer.discards()), digests_(r.spans.size()) {}

  ~ThreadedRebuild() { stopThreads(); }

  // False when no thread could be had; nothing was read then.
  bool start() {
    if (!inMemory_)
      for (auto& s : slabs_) s.data = std::make_unique_for_overwrite<char[]>(kBuffer);
    if (base::parallel::startThread(threads_, [this] { archiveHasher(); }) &&
        base::parallel::startThread(threads_, [this] { fileHasher(); }))
      return true;
    stopThreads();
    return false;
  }

  Status run() {
    ParentWalker parents(root_);
    std::uint64_t at = 0;  // archive offset of the current span
    for (std::size_t s = 0; s < r_.spans.size(); at += r_.spans[s].size, ++s) {
      const Span& sp = r_.spans[s];
      if (sp.literal) {
        const char* bytes = sp.literal->data();
        if (inMemory_) {
          std::memcpy(image_.data() + at, bytes, sp.literal->size());
          bytes = image_.data() + at;
        }
        push(Job{bytes, sp.literal->size(), kNoSlab, false, nullptr});
        continue;
      }
      if (Status st = readFile(parents, s, at); !st) return failAt(s, st);
    }
    TRY_VOID(proveFiles(r_.spans.size()));
    if (base::toHex(archive_.finish()) != r_.archive_sha256) return extractor::fail(Error::ArchiveHashMismatch);
    writer_.placed(r_.archive_size);
    return {};
  }

 private:
  static constexpr std::size_t kSlabs = 8;
  static constexpr std::size_t kNoSlab = kSlabs;

  struct Slab {
    std::unique_ptr<char[]> data;
    std::size_t users = 0;  // jobs not yet done with it
  };
  struct Job {
    const char* data;
    std::size_t len;
    std::size_t slab;
    bool file;                      // the file hasher takes it too
    base::Sha256::Digest* fileEnd;  // set: the file ends here (file hasher only)
  };

  Status readFile(ParentWalker& parents, std::size_t s, std::uint64_t at) {
    const Entry& e = r_.entries[spanEntry_[s]];
    int parent = TRY(parents.parentOf(e.path));
    struct stat st;
    base::fs::Fd fd = TRY(openRegularFileIn(parent, lastComponent(e.path), &st));
    if (static_cast<std::uint64_t>(st.st_size) != e.size) return extractor::fail(Error::FileSizeMismatch);
    for (std::uint64_t done = 0; done < e.size;) {
      char* buf;
      std::size_t want, slab = kNoSlab;
      if (inMemory_) {
        buf = image_.data() + at + done;
        want = static_cast<std::size_t>(std::min<std::uint64_t>(e.size - done, kBuffer));
      } else {
        if (slabUsed_ == kBuffer) nextSlab();
        slab = current_;
        buf = slabs_[slab].data.get() + slabUsed_;
        want = static_cast<std::size_t>(std::min<std::uint64_t>(e.size - done, kBuffer - slabUsed_));
      }
      std::size_t got = TRY(preadFull(fd.get(), buf, want, done));
      if (got == 0) return extractor::fail(Error::FileSizeMismatch);
      if (!inMemory_) slabUsed_ += got;
      push(Job{buf, got, slab, true, nullptr});
      done += got;
    }
    push(Job{nullptr, 0, kNoSlab, true, &digests_[s]});
    return {};
  }

  // Moves on to the next slab of the ring once both hashers are done with it.
  void nextSlab() {
    current_ = (current_ + 1) % kSlabs;
    slabUsed_ = 0;
    std::unique_lock lock(m_);
    idle_cv_.wait(lock, [&] { return slabs_[current_].users == 0; });
  }

  void push(const Job& j) {
    {
      std::lock_guard lock(m_);
      if (j.slab != kNoSlab) slabs_[j.slab].users += j.file ? 2 : 1;
      if (j.fileEnd == nullptr) archiveJobs_.push_back(j);
      if (j.file) fileJobs_.push_back(j);
    }
    if (j.fileEnd == nullptr) archive_cv_.notify_one();
    if (j.file) file_cv_.notify_one();
  }

  void doneWith(const Job& j) {
    bool wake = false;
    {
      std::lock_guard lock(m_);
      if (j.slab != kNoSlab) wake = --slabs_[j.slab].users == 0;
      --pending_;
      wake = wake || pending_ == 0;
    }
    if (wake) idle_cv_.notify_all();
  }

  // Waits for both hashers, then compares the digests of the files of spans
  // before `end` in order.
  Status proveFiles(std::size_t end) {
    {
      std::unique_lock lock(m_);
      idle_cv_.wait(lock, [&] { return archiveJobs_.empty() && fileJobs_.empty() && pending_ == 0; });
    }
    for (std::size_t s = 0; s < end; ++s) {
      const Span& sp = r_.spans[s];
      if (sp.literal) continue;
      if (base::toHex(digests_[s]) != *r_.entries[spanEntry_[s]].sha256)
        return extractor::fail(Error::FileHashMismatch);
    }
    return {};
  }

  Status failAt(std::size_t s, Status st) {
    TRY_VOID(proveFiles(s));
    return st;
  }

  template <class Hash>
  void hasher(std::deque<Job>& queue, std::condition_variable& cv, Hash&& hash) {
    for (;;) {
      Job j;
      {
        std::unique_lock lock(m_);
        cv.wait(lock, [&] { return stop_ || !queue.empty(); });
        if (queue.empty()) return;
        j = queue.front();
        queue.pop_front();
        ++pending_;
      }
      hash(j);
      doneWith(j);
    }
  }

  void archiveHasher() {
    hasher(archiveJobs_, archive_cv_, [this](const Job& j) { archive_.update(j.data, j.len); });
  }

  void fileHasher() {
    hasher(fileJobs_, file_cv_, [this](const Job& j) {
      if (j.len != 0) file_.update(j.data, j.len);
      if (j.fileEnd != nullptr) *j.fileEnd = file_.finish();
    });
  }

  void stopThreads() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    archive_cv_.notify_all();
    file_cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  const Recipe& r_;
  const std::vector<std::uint32_t>& spanEntry_;
  int root_;
  ByteWriter& writer_;
  std::span<char> image_;
  bool inMemory_;
  std::vector<base::Sha256::Digest> digests_;  // per span, filled by the file hasher
  Slab slabs_[kSlabs];
  std::size_t current_ = 0, slabUsed_ = 0;
  base::Sha256 archive_, file_;  // the hashers' own

  std::mutex m_;
  // Work for the archive hasher; for the file hasher; a slab became free or
  // every job is done (the calling thread waits).
  std::condition_variable archive_cv_, file_cv_, idle_cv_;
  std::deque<Job> archiveJobs_, fileJobs_;
  std::size_t pending_ = 0;  // jobs being hashed
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

Status reconstructImpl(const Recipe& r, int root, ByteWriter& writer) {
  std::vector<std::uint32_t> spanEntry;
  TRY_VOID(detail::validateResolved(r, spanEntry));
  if (base::parallel::workerCount() > 1 && !writer.discards() && writer.memory().size() >= r.archive_size)
    return rebuildIntoMemory(r, spanEntry, root, writer);
  if (base::parallel::workerCount() > 1 && writer.discards()) {
    ThreadedRebuild rebuild(r, spanEntry, root, writer);
    if (rebuild.start()) return rebuild.run();
  }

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
