// Arbitrary bytes as a patch file over a small fixed old image, read to the
// end, and as a single frame region for the frame walk. Invariants: no crash,
// no allocation beyond the three bounded decoder windows, never more output
// than the header's new size, and an end reported only after verification.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "extractor/prepare_update/stream_patch.h"
#include "extractor/prepare_update/zstd_frame.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

// Seeds are patches of this image (see fuzz/seeds/patch_reader_fuzz).
const std::string& oldImage() {
  static const std::string image = [] {
    std::string s;
    for (int i = 0; s.size() < 4096; ++i) s += "line " + std::to_string(i) + " of the old image\n";
    s.resize(4096);
    return s;
  }();
  return image;
}

// An unnamed file, on a memory file system when there is one.
int patchFile() {
  static const int fd = [] {
    std::string name = std::string(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                       "/patch-reader-fuzz-XXXXXX";
    int f = ::mkstemp(name.data());
    if (f < 0) die("mkstemp");
    ::unlink(name.c_str());
    return f;
  }();
  return fd;
}

// Decompression can multiply a small input many times over; reading stops
// here to keep each run short.
constexpr std::uint64_t kReadCap = std::uint64_t{16} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  archive_recipe::MemoryReader region(bytes);
  (void)stream_patch::walkFrame(region, size, {});

  const int fd = patchFile();
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(size))
    die("pwrite");
  auto reader = stream_patch::PatchReader::open(fd, stream_patch::MemorySource{oldImage()});
  if (!reader) return 0;
  auto& r = **reader;
  static char buf[70000];
  std::uint64_t total = 0;
  for (std::size_t chunk = 1 + size % 997;; chunk = chunk * 7 % sizeof buf + 1) {
    auto n = r.read(std::span<char>(buf, chunk));
    if (!n) {
      if (!r.recordedError() || *r.recordedError() != n.error()) die("failure not recorded");
      if (r.verifiedEnd()) die("verified and failed");
      break;
    }
    total += *n;
    if (total > r.newSize()) die("more output than the new size");
    if (*n == 0) {
      if (!r.verifiedEnd() || total != r.newSize()) die("end without verification");
      break;
    }
    if (total > kReadCap) break;
  }
  r.deinit();
  return 0;
}
