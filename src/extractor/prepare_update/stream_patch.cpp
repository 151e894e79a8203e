/*
 * Applies a binary patch to an old image in memory and hands out the new archive piece by piece.
 * PatchReader::open checks the header and region bounds, then each Block walks its frame once and
 * sets up a decoder on a fresh RegionReader. A read runs produce, which pays out the current
 * tuple's add bytes, then its extra bytes, applies the seek and fetches the next tuple. What is
 * still owed lives in members, so one tuple may span many reads. When the control stream ends at
 * the promised size, endChecks must pass before the end counts as verified.
 */
#include "extractor/prepare_update/stream_patch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/errno_names.h"
#include "extractor/prepare_update/zstd_frame.h"

namespace stream_patch {

using extractor::fail;

namespace {

constexpr std::size_t kWalkBuffer = 4096;
constexpr std::size_t kDecodeBuffer = 16384;
// One control tuple is three 8-byte integers.
constexpr std::size_t kTupleBytes = 24;

// May return fewer bytes than asked, and 0 at the end of the file, so callers that need an exact
// count must loop. An interrupted call is repeated.
Result<std::size_t> preadSome(int fd, char* out, std::size_t n, std::uint64_t at) {
  for (;;) {
    ssize_t r = ::pread(fd, out, n, static_cast<off_t>(at));
    if (r >= 0) return static_cast<std::size_t>(r);
    if (errno != EINTR) return fail(extractor::from(base::lastError()));
  }
}

}  // namespace

std::int64_t decodeInt(const char* bytes) {
  std::uint64_t u = 0;
  // The highest byte is stored last, hence the walk from 7 down. Bytes 01 00 00 00 00 00 00 80
  // give sign 1 and magnitude 1, so -1. The magnitude is at most INT64_MAX, so negating it cannot
  // overflow.
  for (int i = 7; i >= 0; --i) u = (u << 8) | static_cast<unsigned char>(bytes[i]);
  const auto magnitude = static_cast<std::int64_t>(u & 0x7fffffffffffffffULL);
  return (u >> 63) ? -magnitude : magnitude;
}

Status MemorySource::readAt(std::uint64_t offset, std::span<char> dest) const {
  // Comparing with the remaining size avoids forming offset + size, which could wrap round for a
  // huge offset.
  if (offset > image.size() || dest.size() > image.size() - offset) return fail(Error::TruncatedPatchSource);
  std::memcpy(dest.data(), image.data() + offset, dest.size());
  return {};
}

// --- RegionReader ------------------------------------------------------------

RegionReader::RegionReader(int fd, std::uint64_t offset, std::uint64_t length, std::size_t bufferBytes)
    : fd_(fd), next_(offset), left_(length), buf_(new char[bufferBytes]), size_(bufferBytes) {}

Result<std::size_t> RegionReader::read(std::span<char> buf) {
  if (buf.empty()) return 0;
  if (pos_ == end_) {
    if (left_ == 0) return 0;
    // This path is reached only with the buffer drained, so going straight to the file cannot
    // overtake buffered bytes.
    if (buf.size() >= size_) {  // large reads skip the buffer
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buf.size()));
      auto n = TRY(preadSome(fd_, buf.data(), want, next_));
      if (n == 0) left_ = 0;  // the file ended before the region did
      next_ += n;
      left_ -= n;
      return n;
    }
    // Capping by left_ keeps the read from running into the next region of the file.
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, size_));
    auto n = TRY(preadSome(fd_, buf_.get(), want, next_));
    if (n == 0) {
      left_ = 0;
      return 0;
    }
    next_ += n;
    left_ -= n;
    pos_ = 0;
    end_ = n;
  }
  std::size_t n = std::min(buf.size(), end_ - pos_);
  std::memcpy(buf.data(), buf_.get() + pos_, n);
  pos_ += n;
  return n;
}

// --- Block -------------------------------------------------------------------

Status Block::init(int patchFd, std::uint64_t offset, std::uint64_t length, const CancelCheck& canceled) {
  release();
  {
    // The walk uses up its reader, so the decoder below gets a second one that starts at the
    // region's beginning again.
    RegionReader walk(patchFd, offset, length, kWalkBuffer);
    auto shape = TRY(walkFrame(walk, length, canceled));
    windowSize_ = shape.windowSize;
    checksum_ = shape.checksum;
  }
  region_.reset(new (std::nothrow) RegionReader(patchFd, offset, length, kDecodeBuffer));
  if (!region_) return fail(Error::OutOfMemory);
  // Checksums are compared here, under this format's own error name.
  decoder_.reset(new (std::nothrow) extractor::ZstdReader(*region_, /*verifyChecksum=*/false));
  hash_.reset(new (std::nothrow) base::Xxh64());
  if (!decoder_ || !hash_) {
    release();
    return fail(Error::OutOfMemory);
  }
  return {};
}

Status Block::readInto(std::span<char> dest, std::size_t& got) {
  got = 0;
  if (!decoder_) return fail(Error::ReadFailed);
  Status st;
  while (got < dest.size()) {
    auto r = decoder_->read(dest.subspan(got));
    if (!r) {
      auto e = decoder_->failure();
      // Leaves the loop instead of returning, so that the bytes decoded before the failure still
      // enter the hash and are counted in got.
      st = fail(e ? *e : Error::CorruptPatch);
      break;
    }
    if (*r == 0) break;
    got += *r;
  }
  hash_->update(dest.data(), got);
  return st;
}

Result<std::size_t> Block::read(std::span<char> dest) {
  std::size_t got;
  TRY_VOID(readInto(dest, got));
  return got;
}

Status Block::finish() {
  char c;
  // Asking for one more byte both finds leftover data and drives the decoder to the end of its
  // frame.
  auto n = TRY(read(std::span<char>(&c, 1)));
  if (n != 0) return fail(Error::CorruptPatch);
  // A Zstandard frame stores just the low 32 bits of the XXH64 value, hence the cast.
  if (checksum_ && static_cast<std::uint32_t>(hash_->finish()) != *checksum_)
    return fail(Error::PatchChecksumMismatch);
  return {};
}

void Block::release() {
  // The decoder was built on a reference to the region reader, so it goes first.
  decoder_.reset();
  region_.reset();
  hash_.reset();
}

// --- PatchReader -------------------------------------------------------------

Result<std::unique_ptr<PatchReader>> PatchReader::open(int patchFd, MemorySource old, CancelCheck canceled) {
  struct stat st;
  if (::fstat(patchFd, &st) != 0) return fail(extractor::from(base::lastError()));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kHeaderBytes) return fail(Error::CorruptPatch);

  char header[kHeaderBytes];
  for (std::size_t got = 0; got < kHeaderBytes;) {
    auto n = TRY(preadSome(patchFd, header + got, kHeaderBytes - got, got));
    if (n == 0) return fail(Error::CorruptPatch);
    got += n;
  }
  if (std::memcmp(header, "TRDIFF10", 8) != 0) return fail(Error::CorruptPatch);
  const std::int64_t control = decodeInt(header + 8), diff = decodeInt(header + 16),
                     newSize = decodeInt(header + 24);
  // Signs are checked before the casts below, where -1 would become a huge unsigned length.
  if (control < 0 || diff < 0 || newSize < 0) return fail(Error::CorruptPatch);
  const std::uint64_t room = size - kHeaderBytes;
  const auto controlLen = static_cast<std::uint64_t>(control), diffLen = static_cast<std::uint64_t>(diff);
  // With 100 bytes of room, control 60 and diff 50 fail because 50 exceeds the 40 left. The first
  // test keeps the subtraction from wrapping.
  if (controlLen > room || diffLen > room - controlLen) return fail(Error::CorruptPatch);

  std::unique_ptr<PatchReader> p(new (std::nothrow) PatchReader());
  if (!p) return fail(Error::OutOfMemory);
  p->old_ = old;
  p->canceled_ = std::move(canceled);
  p->controlLength_ = controlLen;
  p->diffLength_ = diffLen;
  p->newSize_ = static_cast<std::uint64_t>(newSize);
  p->patchSize_ = size;

  const std::uint64_t diffAt = kHeaderBytes + controlLen, extraAt = diffAt + diffLen;
  TRY_VOID(p->control_.init(patchFd, kHeaderBytes, controlLen, p->canceled_));
  TRY_VOID(p->diff_.init(patchFd, diffAt, diffLen, p->canceled_));
  TRY_VOID(p->extra_.init(patchFd, extraAt, size - extraAt, p->canceled_));
  if (p->newSize_ > kMaxNewSize) return fail(Error::UpdateArchiveTooLarge);  // windows freed with p
  return p;
}

PatchReader::~PatchReader() = default;

void PatchReader::deinit() {
  control_.release();
  diff_.release();
  extra_.release();
  released_ = true;
}

Status PatchReader::checkCanceled() const {
  if (canceled_ && canceled_()) return fail(Error::Canceled);
  return {};
}

Result<std::size_t> PatchReader::read(std::span<char> buf) {
  // Checked ahead of error_, so a released reader answers ReadFailed even if another failure was
  // recorded before.
  if (released_) return fail(Error::ReadFailed);
  if (error_) return fail(*error_);
  if (verified_ || buf.empty()) return 0;
  // The bytes made before a failure are given first; the failure is this
  // read's only when there are none, and every later read's.
  std::size_t got = 0;
  Status st = produce(buf, got);
  if (!st) error_ = st.error();
  if (got == 0 && error_) return fail(*error_);
  return got;
}

Status PatchReader::produce(std::span<char> buf, std::size_t& got) {
  TRY_VOID(checkCanceled());
  got = 0;
  // A buffer filled exactly by the last byte ends the loop before the closing checks. One more
  // non-empty read is needed to reach the verified end.
  while (got < buf.size()) {
    std::span<char> room = buf.subspan(got);
    if (addOwed_ > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(addOwed_, room.size()));
      std::size_t d;
      Status decoded = diff_.readInto(room.first(n), d);
      if (decoded && d != n) decoded = fail(Error::CorruptPatch);
      // Bytes decoded before a failure are completed and counted before the failure is returned,
      // so read can still deliver them.
      addBytes(room.first(d));
      if (__builtin_add_overflow(oldPos_, static_cast<std::int64_t>(d), &oldPos_)) return fail(Error::CorruptPatch);
      addOwed_ -= d;
      produced_ += d;
      got += d;
      TRY_VOID(decoded);
      continue;
    }
    if (extraOwed_ > 0) {
      const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(extraOwed_, room.size()));
      std::size_t d;
      Status decoded = extra_.readInto(room.first(n), d);
      if (decoded && d != n) decoded = fail(Error::CorruptPatch);
      extraOwed_ -= d;
      produced_ += d;
      got += d;
      TRY_VOID(decoded);
      continue;
    }
    // The seek waits until the tuple's add and extra bytes are paid out, because add bytes still
    // need the old position.
    if (seekPending_) {
      if (__builtin_add_overflow(oldPos_, seek_, &oldPos_)) return fail(Error::CorruptPatch);
      seekPending_ = false;
    }
    bool ended = false;
    TRY_VOID(nextTuple(ended));
    if (ended) {
      TRY_VOID(endChecks());
      verified_ = true;
      break;
    }
  }
  return {};
}

void PatchReader::addBytes(std::span<char> out) const {
  // Old bytes outside the image count as 0: only the overlap is added.
  const __int128 from = oldPos_, to = from + static_cast<__int128>(out.size());
  const __int128 lo = std::max<__int128>(from, 0), hi = std::min<__int128>(to, static_cast<__int128>(old_.length()));
  if (lo >= hi) return;
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + static_cast<std::size_t>(lo - from);
  const auto* src = reinterpret_cast<const unsigned char*>(old_.image.data()) + static_cast<std::size_t>(lo);
  const auto count = static_cast<std::size_t>(hi - lo);
  for (std::size_t i = 0; i < count; ++i) dst[i] = static_cast<unsigned char>(dst[i] + src[i]);
}

Status PatchReader::nextTuple(bool& ended) {
  char t[kTupleBytes];
  auto n = TRY(control_.read(std::span<char>(t, kTupleBytes)));
  // The stream may end only between tuples and with the whole size made. Any other short read
  // falls through to CorruptPatch.
  if (n == 0 && produced_ == newSize_) {
    ended = true;
    return {};
  }
  if (n != kTupleBytes) return fail(Error::CorruptPatch);
  // Bounds the work of empty tuples.
  std::uint64_t limit;
  // A new size of 10 allows 1044 tuples, and a size of 0 allows 1024.
  if (__builtin_mul_overflow(newSize_, std::uint64_t{2}, &limit) ||
      __builtin_add_overflow(limit, std::uint64_t{1024}, &limit))
    limit = UINT64_MAX;
  if (tuples_ >= limit) return fail(Error::CorruptPatch);
  ++tuples_;
  const std::int64_t add = decodeInt(t), extra = decodeInt(t + 8), seek = decodeInt(t + 16);
  if (add < 0 || extra < 0) return fail(Error::CorruptPatch);
  const std::uint64_t rest = newSize_ - produced_;
  const auto addLen = static_cast<std::uint64_t>(add), extraLen = static_cast<std::uint64_t>(extra);
  // With 3 bytes left, add 2 and extra 2 fail because just 1 remains after the add. This bound
  // keeps produced_ from passing newSize_.
  if (addLen > rest || extraLen > rest - addLen) return fail(Error::CorruptPatch);
  addOwed_ = addLen;
  extraOwed_ = extraLen;
  seek_ = seek;
  seekPending_ = true;
  return checkCanceled();
}

Status PatchReader::endChecks() {
  TRY_VOID(control_.finish());
  TRY_VOID(diff_.finish());
  TRY_VOID(extra_.finish());
  return {};
}

}  // namespace stream_patch
