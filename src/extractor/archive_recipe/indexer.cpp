#include "extractor/archive_recipe/indexer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/errno_names.h"
#include "base/fault.h"
#include "base/parallel.h"
#include "base/platform.h"
#include "extractor/archive_recipe/directory_chain.h"
#include "extractor/archive_recipe/fold.h"
#include "extractor/archive_recipe/link_resolver.h"
#include "extractor/archive_recipe/path_tree.h"
#include "extractor/archive_recipe/paths.h"
#include "extractor/archive_recipe/tar_header.h"

namespace archive_recipe {

namespace fs = base::fs;
using extractor::fail;

Result<std::size_t> FdReader::read(std::span<char> buf) { return TRY(fs::readSome(fd_, buf)); }

Result<std::size_t> MemoryReader::read(std::span<char> buf) {
  std::size_t n = std::min(buf.size(), rest_.size());
  std::memcpy(buf.data(), rest_.data(), n);
  rest_.remove_prefix(n);
  return n;
}

namespace {

// The stream arrives in slabs of this size, a few of them in flight at once.
constexpr std::size_t kSlabBytes = std::size_t{1} << 20;
constexpr std::size_t kSlabs = 8;
// Reads asked of the stream are at most this large (file data, trailer).
constexpr std::size_t kBufferBytes = kSlabBytes;

// Literal blocks at least this large are handed to the arena without a copy.
constexpr std::size_t kAdoptBytes = 65536;

std::uint64_t roundUpToBlock(std::uint64_t n) { return (n + (kTarBlock - 1)) & ~std::uint64_t{kTarBlock - 1}; }

bool allZero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

// The counting, hashing reader over the caller's source. It never asks the
// source for a byte beyond the expected size, and a failure of the source is
// reported only when the bytes it should have given are needed.
//
// With more than one worker the source is read ahead on a thread of its own
// into a ring of slabs, the archive digest is taken on a second thread and
// the file digests on a third, while the indexing thread parses and writes.
// Every slab holds exactly kSlabBytes of the stream except the last, so the
// stream is the same sequence of bytes, ending the same way (end, failure or
// expected size), whichever thread read it. With one worker, or when no
// thread can be had, the same steps run inline.
class StreamReader {
 public:
  StreamReader(Reader& source, std::optional<std::uint64_t> expected, bool probeAtEnd)
      : source_(source), expected_(expected), probeAtEnd_(probeAtEnd), slots_(kSlabs) {
    if (base::parallel::workerCount() > 1) startThreads();
  }
  // Gone before the stream was read through, the run failed: unless for the
  // source's own failure, the source is abandoned (a read-ahead waiting on
  // it ends now, and what it met beyond the bytes taken does not count)
  // before the threads are joined.
  ~StreamReader() {
    if (!finished_ && !sourceFailureUsed_) source_.abandon();
    stopThreads();
  }
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  std::uint64_t consumed() const { return consumed_; }
  std::string& pending() { return pending_; }

  // `n` bytes (at most a slab), fewer only at the end of the stream.
  Result<std::string_view> read(std::size_t n, bool collect) {
    TRY_VOID(admit(n));
    TRY_VOID(ensureCurrent());
    Slot& s = slots_[cur_ % kSlabs];
    if (s.len - pos_ >= n) return consume(std::string_view(s.data.get() + pos_, n), collect);
    // The bytes straddle slabs (or the stream ends first): gather them.
    stitch_.assign(s.data.get() + pos_, s.len - pos_);
    pos_ = s.len;
    while (stitch_.size() < n) {
      TRY_VOID(ensureCurrent());
      Slot& t = slots_[cur_ % kSlabs];
      if (pos_ == t.len) break;  // the end of the stream
      std::size_t k = std::min(n - stitch_.size(), t.len - pos_);
      stitch_.append(t.data.get() + pos_, k);
      pos_ += k;
    }
    return consume(stitch_, collect, false);
  }

  // Up to `n` bytes, at least one unless the stream has ended.
  Result<std::string_view> readSome(std::uint64_t n, bool collect) {
    TRY_VOID(admit(n));
    TRY_VOID(ensureCurrent());
    Slot& s = slots_[cur_ % kSlabs];
    auto k = static_cast<std::size_t>(std::min<std::uint64_t>(n, s.len - pos_));
    return consume(std::string_view(s.data.get() + pos_, k), collect);
  }

  // With the expected size consumed: whether the source holds another byte.
  Result<bool> moreAfterEnd() {
    TRY_VOID(ensureCurrent());
    Slot& s = slots_[cur_ % kSlabs];
    if (pos_ != s.len) return true;
    if (s.end == End::Source) return false;
    if (threaded_) {
      std::unique_lock lock(m_);
      produced_cv_.wait(lock, [&] { return probed_; });
    } else {
      probe();
    }
    if (probeFailed_) {
      TRY_VOID(sourceFailed());
    }
    return probeMore_;
  }

  // The bytes of one file, in order; the file's digest is taken as they pass.
  void fileBytes(std::string_view chunk) { fileJob(chunk, nullptr); }
  void fileEnd() {
    fileDigests_.emplace_back();
    fileJob({}, &fileDigests_.back());
  }

  // After the whole stream was read: the archive digest and each file's, in
  // the order the files came.
  std::string finish(std::deque<base::Sha256::Digest>& files) {
    if (threaded_) {
      {
        std::unique_lock lock(m_);
        produced_cv_.wait(lock,
                          [&] { return (hashed_ == produced_ && producerDone_) && jobs_.empty() && !fileBusy_; });
      }
      stopThreads();
    }
    files = std::move(fileDigests_);
    finished_ = true;
    return base::toHex(archive_.finish());
  }

 private:
  enum class End : std::uint8_t { None, Source, Limit, Failed };

  struct Slot {
    std::unique_ptr<char[]> data;
    std::size_t len = 0;
    End end = End::None;  // what follows this slab's bytes, when it is the last
    // In use until the indexing thread left it, the archive digest took it
    // and no file-digest job refers to it any more.
    bool inUse = false, readerDone = false, hashDone = false;
    std::size_t jobs = 0;
  };

  struct Job {
    const char* data;
    std::size_t len;
    std::size_t slot;
    base::Sha256::Digest* digest;  // set: the file ends here
  };

  Status sourceFailed() {
    sourceFailureUsed_ = true;
    return fail(Error::ReadFailed);
  }

  // A read of `n` bytes must fit in what is left of the expected size.
  Status admit(std::uint64_t n) {
    std::uint64_t end;
    if (__builtin_add_overflow(consumed_, n, &end)) return fail(Error::InvalidTarSize);
    if (expected_ && end > *expected_) return fail(Error::TruncatedTar);
    return {};
  }

  // Makes the current slab one with unread bytes, unless the stream ends
  // there; a failed source is ReadFailed once its bytes are needed.
  Status ensureCurrent() {
    if (!started_) {
      started_ = true;
      TRY_VOID(take(0));
    }
    for (;;) {
      Slot& s = slots_[cur_ % kSlabs];
      if (pos_ < s.len) return {};
      if (s.end == End::Failed) return sourceFailed();
      if (s.end != End::None) return {};
      release(cur_);
      ++cur_;
      pos_ = 0;
      TRY_VOID(take(cur_));
    }
  }

  // Waits for slab `seq` (or makes it, inline).
  Status take(std::uint64_t seq) {
    if (!threaded_) {
      Slot& s = slots_[seq % kSlabs];
      fillSlot(s);
      archive_.update(s.data.get(), s.len);
      return {};
    }
    std::unique_lock lock(m_);
    produced_cv_.wait(lock, [&] { return produced_ > seq; });
    return {};
  }

  void release(std::uint64_t seq) {
    if (!threaded_) return;
    std::lock_guard lock(m_);
    Slot& s = slots_[seq % kSlabs];
    s.readerDone = true;
    freeIfDone(s);
    free_cv_.notify_one();
  }

  // Under the lock.
  static void freeIfDone(Slot& s) {
    if (s.readerDone && s.hashDone && s.jobs == 0) s.inUse = false;
  }

  Result<std::string_view> consume(std::string_view bytes, bool collect, bool advance = true) {
    if (advance) pos_ += bytes.size();
    consumed_ += bytes.size();
    if (collect && !bytes.empty()) {
      collected_ += bytes.size();
      if (collected_ > kMaxLiteralBytes) return fail(Error::RecipeTooLarge);
      pending_.append(bytes);
    }
    return bytes;
  }

  // Reads one slab's worth from the source, exactly as much as a plain loop
  // would have asked for: never past the expected size.
  void fillSlot(Slot& s) {
    if (!s.data) s.data.reset(new char[kSlabBytes]);
    s.len = 0;
    s.end = End::None;
    s.readerDone = s.hashDone = false;
    s.jobs = 0;
    while (s.len < kSlabBytes) {
      std::uint64_t room = kSlabBytes - s.len;
      if (expected_) room = std::min(room, *expected_ - fetched_);
      if (room == 0) {
        s.end = End::Limit;
        return;
      }
      auto r = source_.read(std::span<char>(s.data.get() + s.len, static_cast<std::size_t>(room)));
      if (!r || *r > room) {
        s.end = End::Failed;
        return;
      }
      if (*r == 0) {
        s.end = End::Source;
        return;
      }
      s.len += *r;
      fetched_ += *r;
    }
    if (expected_ && fetched_ == *expected_) s.end = End::Limit;
  }

  // The one read past the expected size that tells whether the source ends
  // there. Threaded, the producer reads and the lock publishes the result.
  void probe() {
    char byte;
    auto r = source_.read(std::span<char>(&byte, 1));
    std::unique_lock lock(m_, std::defer_lock);
    if (threaded_) lock.lock();
    probeFailed_ = !r;
    probeMore_ = r && *r != 0;
    probed_ = true;
  }

  void fileJob(std::string_view chunk, base::Sha256::Digest* digest) {
    if (!threaded_) {
      hashJob(Job{chunk.data(), chunk.size(), 0, digest});
      return;
    }
    std::lock_guard lock(m_);
    std::size_t slot = cur_ % kSlabs;
    if (!chunk.empty()) ++slots_[slot].jobs;
    jobs_.push_back(Job{chunk.data(), chunk.size(), slot, digest});
    jobs_cv_.notify_one();
  }

  void hashJob(const Job& j) {
    if (j.len != 0) file_.update(j.data, j.len);
    if (j.digest != nullptr) *j.digest = file_.finish();
  }

  // --- threads -------------------------------------------------------------------

  // The producer starts last, once both hashers run: when any start is
  // refused nothing has been read yet, and the run goes on inline.
  void startThreads() {
    for (auto& s : slots_) s.data.reset(new char[kSlabBytes]);
    threaded_ = true;
    if (base::parallel::startThread(threads_, [this] { archiveHasher(); }) &&
        base::parallel::startThread(threads_, [this] { fileHasher(); }) &&
        base::parallel::startThread(threads_, [this] { producer(); }))
      return;
    stopThreads();
    stop_ = false;
    threaded_ = false;
  }

  void stopThreads() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    free_cv_.notify_all();
    produced_cv_.notify_all();
    jobs_cv_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  void producer() {
    for (std::uint64_t seq = 0;; ++seq) {
      Slot* s;
      {
        std::unique_lock lock(m_);
        free_cv_.wait(lock, [&] { return stop_ || !slots_[seq % kSlabs].inUse; });
        if (stop_) break;
        s = &slots_[seq % kSlabs];
        s->inUse = true;
      }
      fillSlot(*s);  // the slot is this thread's alone until it is published
      End end = s->end;
      {
        std::lock_guard lock(m_);
        produced_ = seq + 1;
      }
      produced_cv_.notify_all();
      if (end == End::Limit && probeAtEnd_) probe();  // the source is this thread's alone
      if (end != End::None) break;
    }
    std::lock_guard lock(m_);
    producerDone_ = true;
    produced_cv_.notify_all();
  }

  void archiveHasher() {
    for (std::uint64_t seq = 0;; ++seq) {
      Slot* s;
      {
        std::unique_lock lock(m_);
        produced_cv_.wait(lock, [&] { return stop_ || produced_ > seq; });
        if (stop_) return;
        s = &slots_[seq % kSlabs];
      }
      archive_.update(s->data.get(), s->len);
      End end = s->end;
      {
        std::lock_guard lock(m_);
        s->hashDone = true;
        hashed_ = seq + 1;
        freeIfDone(*s);
      }
      free_cv_.notify_one();
      if (end != End::None) produced_cv_.notify_all();
      if (end != End::None) return;
    }
  }

  void fileHasher() {
    for (;;) {
      Job j;
      {
        std::unique_lock lock(m_);
        jobs_cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
        if (stop_ && jobs_.empty()) return;
        j = jobs_.front();
        jobs_.pop_front();
        fileBusy_ = true;
      }
      hashJob(j);
      bool idle;
      {
        std::lock_guard lock(m_);
        fileBusy_ = false;
        if (j.len != 0) {
          --slots_[j.slot].jobs;
          freeIfDone(slots_[j.slot]);
        }
        idle = jobs_.empty();
      }
      if (j.len != 0) free_cv_.notify_one();
      if (idle) produced_cv_.notify_all();
    }
  }

  Reader& source_;
  std::optional<std::uint64_t> expected_;
  bool probeAtEnd_;

  // The indexing thread's own.
  std::vector<Slot> slots_;
  std::uint64_t cur_ = 0;  // the slab being read
  std::size_t pos_ = 0;    // in it
  bool started_ = false;
  bool sourceFailureUsed_ = false;  // a failure of the source was reported
  bool finished_ = false;
  std::string stitch_;
  std::uint64_t consumed_ = 0;
  std::uint64_t collected_ = 0;
  std::string pending_;

  // The producer's own (inline: the indexing thread's).
  std::uint64_t fetched_ = 0;
  // The hashers' own until finish(); the digests' places are made by the
  // indexing thread (a deque never moves what it holds).
  base::Sha256 archive_, file_;
  std::deque<base::Sha256::Digest> fileDigests_;

  // Shared, under m_.
  bool threaded_ = false;
  std::mutex m_;
  // A slot became free (the producer waits); a slab, the probe or the end was
  // published, or the hashers went idle (the indexing thread and the archive
  // hasher wait); a file-digest job was queued (the file hasher waits).
  std::condition_variable free_cv_, produced_cv_, jobs_cv_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
  std::uint64_t produced_ = 0;  // slabs [0, produced_) are filled
  std::uint64_t hashed_ = 0;
  bool producerDone_ = false;
  bool probed_ = false, probeFailed_ = false, probeMore_ = false;
  std::deque<Job> jobs_;
  bool fileBusy_ = false;
};

// Overrides from extension headers: for the next entry (local) or for all
// following entries (global).
struct Overrides {
  std::optional<std::string> path, link;
  std::optional<std::uint64_t> size;
  void clear() { *this = Overrides{}; }
};

// Extracted data must be on stable storage before success: the platform layer
// picks how (one file-system flush at the end here).
Status fileWritten(int fd) {
  if (auto st = base::platform::fileExtracted(fd); !st) return fail(extractor::from(st.error()));
  return {};
}

Status allWritten(int root) {
  if (auto st = base::fs::flushExtraction(root); !st) return fail(extractor::from(st.error()));
  return {};
}

class Indexing {
 public:
  Indexing(Reader& source, std::optional<std::uint64_t> expected, Destination* dest)
      : in_(source, expected, dest != nullptr), expected_(expected), dest_(dest) {}

  Result<Owned> run() {
    if (expected_ && (*expected_ < 1024 || *expected_ % kTarBlock != 0)) return fail(Error::InvalidTarSize);
    TRY_VOID(headers());
    TRY_VOID(trailer());
    flushLiteral();
    Recipe& r = out_.recipe;
    r.archive_size = in_.consumed();
    std::deque<base::Sha256::Digest> digests;
    r.archive_sha256 = out_.arena.copy(in_.finish(digests));
    for (std::size_t k = 0; k < fileEntries_.size(); ++k)
      r.entries[fileEntries_[k]].sha256 = out_.arena.copy(base::toHex(digests[k]));
    TRY_VOID(validate(r));
    if (dest_ != nullptr) {
      TRY_VOID(makeLinks());
      TRY_VOID(applyDirectoryModes());
      TRY_VOID(fs::changeMode(dest_->root.get(), r.root_mode));
      TRY_VOID(allWritten(dest_->root.get()));
    }
    return std::move(out_);
  }

 private:
  Status headers() {
    while (true) {
      if (expected_ && in_.consumed() >= *expected_) return fail(Error::TruncatedTar);
      auto block = TRY(in_.read(kTarBlock, true));
      if (block.size() < kTarBlock) return fail(Error::TruncatedTar);
      if (isZeroBlock(block)) return {};
      auto h = splitHeader(block);
      auto checksum = TRY(tarNumber(h.chksum));
      if (checksum != headerChecksum(block)) return fail(Error::InvalidTarChecksum);
      auto size = TRY(tarNumber(h.size));
      switch (h.typeflag) {
        case 'x':
        case 'g':
        case 'L':
        case 'K':
          TRY_VOID(extension(h.typeflag, size));
          break;
        default:
          TRY_VOID(entry(h, size));
      }
    }
  }

  Status extension(char type, std::uint64_t size) {
    if (size > kMaxTarExtension) return fail(Error::TarExtensionTooLarge);
    auto padded = static_cast<std::size_t>(roundUpToBlock(size));
    auto data = TRY(in_.read(padded, true));
    if (data.size() < padded) return fail(Error::TruncatedTar);
    data = data.substr(0, static_cast<std::size_t>(size));
    if (type != 'g') localPending_ = true;
    if (type == 'L' || type == 'K') {
      while (!data.empty() && (data.back() == '\0' || data.back() == '\n')) data.remove_suffix(1);
      (type == 'L' ? local_.path : local_.link) = std::string(data);
      return {};
    }
    Overrides& slots = type == 'x' ? local_ : global_;
    return forEachPaxRecord(data, [&](std::string_view key, std::string_view value) -> Status {
      if (key == "path") {
        slots.path = std::string(value);
      } else if (key == "linkpath") {
        slots.link = std::string(value);
      } else if (key == "size") {
        auto v = parseUnsigned(value, 10);
        if (!v) return fail(Error::InvalidPaxRecord);
        slots.size = *v;
      } else if (key.size() >= 10 && key.starts_with("GNU.sparse")) {
        return fail(Error::UnsupportedTarType);
      }
      return {};
    });
  }

  Status entry(const TarHeaderFields& h, std::uint64_t headerSize) {
    std::string path;
    if (local_.path) {
      path = *local_.path;
    } else if (global_.path) {
      path = *global_.path;
    } else if (h.ustarMagic && !h.prefix.empty()) {
      path.append(h.prefix).append("/").append(h.name);
    } else {
      path = h.name;
    }
    while (path.starts_with("./")) path.erase(0, 2);
    while (!path.empty() && path.back() == '/') path.pop_back();
    TRY_VOID(validatePathFor(path));

    std::string_view full = path;
    auto first = full.substr(0, full.find('/'));
    Recipe& r = out_.recipe;
    if (!rootSet_) {
      r.root = out_.arena.copy(first);
      rootSet_ = true;
      if (dest_ != nullptr) {
        TRY_VOID(fs::makeDir(dest_->dir, first, 0777));
        dest_->root = TRY(fs::openDir(dest_->dir, first));
      }
    } else if (first != r.root) {
      return fail(Error::MultipleArchiveRoots);
    }
    auto rel = full.size() > first.size() ? full.substr(first.size() + 1) : std::string_view();

    std::uint64_t size = local_.size ? *local_.size : global_.size ? *global_.size : headerSize;
    auto mode = static_cast<std::uint32_t>(TRY(tarNumber(h.mode)) & 0777);
    std::string link = local_.link ? *local_.link : global_.link ? *global_.link : std::string(h.linkname);

    Kind kind;
    switch (h.typeflag) {
      case '\0':
      case '0':
      case '7':
        kind = Kind::File;
        break;
      case '1':
        kind = Kind::Hardlink;
        break;
      case '2':
        kind = Kind::Symlink;
        break;
      case '5':
        kind = Kind::Directory;
        break;
      default:
        return fail(Error::UnsupportedTarType);
    }
    if (kind != Kind::File && size != 0) return fail(Error::InvalidTarSize);

    if (rel.empty()) {
      if (kind != Kind::Directory) return fail(Error::InvalidArchiveRoot);
      r.root_mode = mode;
      endOfEntry();
      return {};
    }
    Entry e;
    e.path = out_.arena.copy(rel);
    // The directories an entry implies count with the entries, before any of
    // them is made; a name that the product's file system would take for an
    // earlier one is refused before anything of it is made.
    if (made_.insert(e.path) == PathTree::kNone) return fail(Error::TooManyArchiveEntries);
    std::uint32_t name = names_.insert(foldedName(e.path, foldScratch_));
    taken_.resize(names_.size(), 0);
    if (name == PathTree::kNone || taken_[name] != 0) return fail(Error::DuplicateArchivePath);
    taken_[name] = 1;
    e.kind = kind;
    e.mode = mode;
    e.tar_offset = in_.consumed();
    switch (kind) {
      case Kind::File:
        TRY_VOID(file(e, size));
        break;
      case Kind::Directory:
        if (dest_ != nullptr) TRY_VOID(directory(e.path));
        break;
      case Kind::Symlink:
        TRY_VOID(validateLinkTargetFor(e.path, link));
        e.link_target = out_.arena.copy(link);
        hasLinks_ = true;
        break;
      case Kind::Hardlink: {
        std::string_view target = link;
        while (target.starts_with("./")) target.remove_prefix(2);
        if (target.size() <= r.root.size() || !target.starts_with(r.root) || target[r.root.size()] != '/')
          return fail(Error::InvalidLinkTarget);
        target.remove_prefix(r.root.size() + 1);
        TRY_VOID(validatePathFor(target));
        e.link_target = out_.arena.copy(target);
        hasLinks_ = true;
        break;
      }
    }
    r.entries.push_back(e);
    endOfEntry();
    return {};
  }

  void endOfEntry() {
    local_.clear();
    localPending_ = false;
    sawEntry_ = true;
  }

  Status file(Entry& e, std::uint64_t size) {
    if (size > UINT64_MAX - (kTarBlock - 1)) return fail(Error::InvalidTarSize);
    flushLiteral();
    Span span;
    span.path = e.path;
    span.size = size;
    out_.recipe.spans.push_back(span);

    fs::Fd out;
    if (dest_ != nullptr) {
      int parent = TRY(parentOf(e.path));
      out = TRY(fs::createFile(parent, lastComponent(e.path), 0666, fs::Create::Exclusive));
    }
    for (std::uint64_t left = size; left != 0;) {
      auto chunk = TRY(in_.readSome(std::min<std::uint64_t>(left, kBufferBytes), false));
      if (chunk.empty()) return fail(Error::TruncatedTar);
      in_.fileBytes(chunk);
      if (out) TRY_VOID(fs::writeAll(out.get(), chunk));
      left -= chunk.size();
    }
    in_.fileEnd();
    fileEntries_.push_back(static_cast<std::uint32_t>(out_.recipe.entries.size()));
    if (out) {
      TRY_VOID(fs::changeMode(out.get(), e.mode));
      TRY_VOID(fileWritten(out.get()));
    }
    auto padding = static_cast<std::size_t>(roundUpToBlock(size) - size);
    auto pad = TRY(in_.read(padding, true));
    if (pad.size() < padding) return fail(Error::TruncatedTar);
    e.size = size;
    return {};
  }

  Status directory(std::string_view path) {
    // Made and opened without following a link, which proves it a directory;
    // its entries usually follow it.
    TRY(chain().enter(path, true));
    return {};
  }

  // The directory holding `path`'s last component, created as needed.
  Result<int> parentOf(std::string_view path) { return chain().enter(directoryOf(path), true); }

  DirectoryChain& chain() {
    if (!chain_) chain_.emplace(dest_->root.get());
    return *chain_;
  }

  Status trailer() {
    auto second = TRY(in_.read(kTarBlock, true));
    if (second.size() < kTarBlock) return fail(Error::TruncatedTar);
    if (!isZeroBlock(second)) return fail(Error::InvalidTarTrailer);
    if (expected_) {
      while (in_.consumed() < *expected_) {
        auto chunk = TRY(in_.readSome(*expected_ - in_.consumed(), true));
        if (!allZero(chunk)) return fail(Error::InvalidTarTrailer);
        if (chunk.empty()) return fail(Error::TruncatedTar);
      }
      if (dest_ != nullptr && TRY(in_.moreAfterEnd())) return fail(Error::InvalidTarTrailer);
    } else {
      while (true) {
        auto chunk = TRY(in_.readSome(kBufferBytes, true));
        if (chunk.empty()) break;
        if (!allZero(chunk)) return fail(Error::InvalidTarTrailer);
      }
      if (in_.consumed() % kTarBlock != 0) return fail(Error::InvalidTarSize);
    }
    if (!sawEntry_ || localPending_) return fail(Error::TruncatedTar);
    return {};
  }

  void flushLiteral() {
    std::string& pending = in_.pending();
    if (pending.empty()) return;
    Span span;
    span.size = pending.size();
    span.literal = pending.size() >= kAdoptBytes ? out_.arena.adopt(std::move(pending)) : out_.arena.copy(pending);
    pending.clear();
    out_.recipe.spans.push_back(span);
  }

  // --- after validation: links and modes --------------------------------------

  Status makeLinks() {
    if (!hasLinks_) return {};
    const auto& entries = out_.recipe.entries;
    LinkResolver resolver(entries);
    DirectoryChain targets(dest_->root.get());  // hard links' files, which come together too
    for (std::uint32_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      if (e.kind != Kind::Symlink && e.kind != Kind::Hardlink) continue;
      int parent = TRY(parentOf(e.path));
      if (e.kind == Kind::Symlink) {
        // The target is made as written; resolving it proves that it stays
        // inside the root through every other link of the archive. (This
        // platform does not mark directory links, so what it names is not used.)
        TRY_VOID(resolver.resolve(i));
        TRY_VOID(fs::symLink(*e.link_target, parent, lastComponent(e.path)));
      } else {
        int targetParent = TRY(targets.enter(directoryOf(*e.link_target), false));
        TRY_VOID(fs::hardLink(targetParent, lastComponent(*e.link_target), parent, lastComponent(e.path)));
      }
    }
    return {};
  }

  // Every directory after all that it holds, so that none loses its search
  // or write permission while something below it is still to be done: in
  // reverse order of paths compared component by component, each subtree is
  // one run and the chain walks the tree once.
  Status applyDirectoryModes() {
    const auto& entries = out_.recipe.entries;
    std::vector<std::uint32_t> dirs;
    for (std::uint32_t i = 0; i < entries.size(); ++i)
      if (entries[i].kind == Kind::Directory) dirs.push_back(i);
    auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
    std::sort(dirs.begin(), dirs.end(), [&](std::uint32_t a, std::uint32_t b) {
      std::string_view x = entries[a].path, y = entries[b].path;
      return std::lexicographical_compare(y.begin(), y.end(), x.begin(), x.end(),
                                          [&](char c, char d) { return key(c) < key(d); });
    });
    for (std::uint32_t i : dirs) {
      int dir = TRY(chain().enter(entries[i].path, false));
      TRY_VOID(chain().holdParent());
      TRY_VOID(fs::changeMode(dir, entries[i].mode));
    }
    return {};
  }

  StreamReader in_;
  std::optional<std::uint64_t> expected_;
  Destination* dest_;
  Owned out_;
  Overrides local_, global_;
  bool localPending_ = false;  // an "x", "L" or "K" header waits for its entry
  bool rootSet_ = false;
  bool sawEntry_ = false;
  bool hasLinks_ = false;
  std::vector<std::uint32_t> fileEntries_;  // entry index of each file, in order
  PathTree made_{kMaxEntries};              // entries and the directories they imply
  PathTree names_{kMaxEntries};             // the same, folded
  std::vector<char> taken_;                 // per folded name: an entry has it
  Arena foldScratch_;
  std::optional<DirectoryChain> chain_;
};

}  // namespace

Result<Owned> indexStream(Reader& source, std::optional<std::uint64_t> expectedSize, Destination* destination) {
  try {
    Indexing indexing(source, expectedSize, destination);
    return indexing.run();
  } catch (const std::bad_alloc&) {
    return fail(Error::OutOfMemory);
  }
}

}  // namespace archive_recipe
