// The patch reader against patches written by the test patch writer: round
// trips in many shapes and read sizes, one row per format violation, and a
// real GNU tar archive patched straight into the tar indexer.
#include "extractor/prepare_update/stream_patch.h"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <functional>
#include <string>

#include "extractor/archive_recipe/indexer.h"
#include "support/bundle_builder.h"
#include "support/installer_builder.h"
#include "support/patch_writer.h"
#include "support/tar_builder.h"
#include "support/workers.h"

namespace stream_patch {
namespace {

using test_support::FrameOptions;
using test_support::PatchOptions;
using test_support::PatchParts;
using test_support::PatchTuple;
using test_support::patchInt;
using test_support::TempDir;

const auto pattern = test_support::pseudoRandomBytes;

// Text-like bytes that compress into real compressed blocks.
std::string prose(std::size_t n, unsigned seed) {
  static const char* words[] = {"patch ", "archive ", "bundle ", "stream ", "frame ", "tuple\n"};
  std::string s;
  std::uint32_t x = seed + 7;
  while (s.size() < n) {
    // Unsigned arithmetic wraps in a defined way, so a seed gives the same text in each run.
    x = x * 1103515245u + 12345u;
    // The word is picked from the upper bits, since the low bits of such a generator repeat after
    // a short period.
    s += words[(x >> 16) % 6];
  }
  // The last word usually overshoots, so the text is cut to exactly n bytes.
  s.resize(n);
  return s;
}

// Comparing names instead of enum values makes a failed expectation print something readable.
std::string name(Error e) { return std::string(extractor::errorName(e)); }

// Writes patches to real files and opens them.
class PatchFiles {
 public:
  // Each call writes a new file, p0, p1 and so on. The reader borrows both the descriptor and the
  // old image, so this object and the caller's string must outlive it.
  Result<std::unique_ptr<PatchReader>> open(const std::string& patch, std::string_view old,
                                            CancelCheck canceled = {}) {
    const std::string path = tmp_ / ("p" + std::to_string(n_++));
    test_support::writeFile(path, patch);
    fds_.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fds_.back().valid());
    return PatchReader::open(fds_.back().get(), MemorySource{old}, std::move(canceled));
  }

 private:
  TempDir tmp_;
  int n_ = 0;
  // Holds the descriptors for as long as readers may use them. Being declared after tmp_, they are
  // closed before the directory object is destroyed.
  std::vector<base::fs::Fd> fds_;
};

// Everything up to the end or the first failure; `delivered` counts the bytes
// handed out before a failure.
Result<std::string> drain(PatchReader& r, std::size_t chunk, std::size_t* delivered = nullptr) {
  std::string out, buf(chunk, '\0');
  for (;;) {
    auto n = r.read(std::span<char>(buf.data(), buf.size()));
    // Set before the result is looked at, so after a failure it holds the bytes handed out by the
    // earlier reads.
    if (delivered) *delivered = out.size();
    if (!n) return extractor::fail(n.error());
    // Zero means the end here because the buffer is not empty, so chunk must be at least 1.
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(StreamPatch, SignMagnitudeIntegers) {
  struct Row {
    std::string bytes;
    std::int64_t value;
  } rows[] = {
      {patchInt(0), 0},
      {test_support::patchNegativeZero(), 0},
      {patchInt(1), 1},
      {patchInt(-1), -1},
      {patchInt(INT64_MAX), INT64_MAX},
      {patchInt(-INT64_MAX), -INT64_MAX},
      {std::string("\x01\x02\x03\x04\x05\x06\x07\x88", 8), -0x0807060504030201LL},
  };
  // In the last row the top byte 0x88 splits into the sign bit and 0x08, which becomes the highest
  // byte of the magnitude.
  for (const auto& r : rows) EXPECT_EQ(decodeInt(r.bytes.data()), r.value) << r.value;
}

TEST(StreamPatch, MemorySourceReadsOnlyInsideTheImage) {
  const std::string image = "0123456789";
  MemorySource src{image};
  struct Row {
    std::uint64_t offset;
    std::size_t length;
    bool ok;
  } rows[] = {{0, 10, true}, {3, 4, true}, {10, 0, true}, {9, 2, false}, {11, 0, false}, {UINT64_MAX, 1, false}};
  // An empty range is accepted at offset 10, the image's very end, but not at 11. Offset
  // UINT64_MAX with length 1 would wrap to 0 if the two were simply added.
  for (const auto& r : rows) {
    std::string out(r.length, '\0');
    auto st = src.readAt(r.offset, std::span<char>(out.data(), out.size()));
    ASSERT_EQ(st.has_value(), r.ok) << r.offset << "+" << r.length;
    if (r.ok) EXPECT_EQ(out, image.substr(r.offset, r.length));
    else EXPECT_EQ(st.error(), Error::TruncatedPatchSource);
  }
}

TEST(StreamPatch, RoundTrips) {
  const std::string base = prose(300000, 1);
  std::string changed = base;
  // Flipping bits guarantees that each touched byte really differs from the old one. With a step
  // of 997 that makes 301 changes in 300000 bytes.
  for (std::size_t i = 0; i < changed.size(); i += 997) changed[i] = static_cast<char>(changed[i] ^ 0x5a);
  // About 3 MiB of repetitive text is followed by 200000 pseudo-random bytes, so the streams see
  // data that compresses well and data that hardly does.
  const std::string big = prose(3 << 20, 2) + pattern(200000, 3);

  struct Row {
    const char* name;
    std::string old, next;
    // Receives the old and the new bytes and decides how the patch is cut into tuples. The same
    // pair of images can thus be tried with few large steps or many small ones.
    std::function<std::vector<PatchTuple>(std::string_view, std::string_view)> tuples;
    PatchOptions options;
    // Left empty in most rows, so it is tested before it is called.
    std::function<void(PatchParts&)> edit;
  };
  auto simple = test_support::simpleTuples;
  auto choppy = [](std::size_t chunk) {
    return [chunk](std::string_view o, std::string_view n) { return test_support::choppyTuples(o, n, chunk); };
  };
  FrameOptions noChecksum;
  noChecksum.checksum = false;
  FrameOptions window8m;
  // 2 to the power 23 is 8 MiB, exactly kMaxWindow, so this is the largest window that must still
  // open.
  window8m.streamWindowLog = 23;
  std::vector<Row> rows = {
      {"empty_new", base, "", simple, {}, {}},
      {"empty_both", "", "", simple, {}, {}},
      {"empty_old", "", base, simple, {}, {}},
      {"identical", base, base, simple, {}, {}},
      {"appended", base, base + pattern(5000, 4), simple, {}, {}},
      {"shrunk", base, base.substr(0, 1000), simple, {}, {}},
      {"changed_bytes", base, changed, simple, {}, {}},
      {"seeks_outside_image", base, changed, choppy(1000), {}, {}},
      {"tiny_tuples", "abcdef", "xyzabcdefghij", choppy(1), {}, {}},
      {"no_checksums", base, changed, choppy(4096), {noChecksum, noChecksum, noChecksum}, {}},
      {"window_descriptors_8m", base, changed, simple, {window8m, window8m, window8m}, {}},
      {"long", big.substr(0, big.size() / 2) + pattern(1000, 9), big, choppy(300000), {}, {}},
      {"add_from_zero_old_bytes",
       "",
       "hello",
       [](std::string_view, std::string_view) { return std::vector<PatchTuple>{{5, 0, 0}}; },
       {},
       {}},
      {"trailing_empty_tuple",
       base,
       changed,
       [](std::string_view o, std::string_view n) {
         auto t = test_support::simpleTuples(o, n);
         // By now the whole size has been made, but the control stream has not ended. A tuple that
         // adds nothing is still legal there, and its seek moves a position that no longer
         // matters.
         t.push_back({0, 0, -5});
         return t;
       },
       {},
       {}},
      {"tuple_limit_reached_exactly",
       "",
       "",
       [](std::string_view, std::string_view) { return std::vector<PatchTuple>(1024); },
       {},
       {}},
      {"negative_zero_header_fields", "", "", simple, {},
       [](PatchParts& p) { p.newSize = test_support::patchNegativeZero(); }},
  };
  PatchFiles files;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PatchParts parts = test_support::patchParts(row.old, row.next, row.tuples(row.old, row.next), row.options);
    if (row.edit) row.edit(parts);
    const std::string patch = parts.bytes();
    // Sizes 1 and 7 split tuples over many reads, while 1 MiB lets a single read cross many
    // tuples. The output must be the same for each size.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{4099}, std::size_t{1} << 20}) {
      // This concerns the row "long", whose result is over 3 million bytes. The other results stay
      // near 300000 bytes or far below.
      if (chunk < 4099 && row.next.size() > 400000) continue;  // byte-wise reads of megabytes add nothing
      SCOPED_TRACE(chunk);
      // A reader goes through its patch once, so each chunk size opens a new one.
      auto r = files.open(patch, row.old);
      ASSERT_TRUE(r) << name(r.error());
      EXPECT_EQ((*r)->newSize(), row.next.size());
      auto out = drain(**r, chunk);
      ASSERT_TRUE(out) << name(out.error());
      // Compared as a bool, so a mismatch does not print hundreds of kilobytes.
      EXPECT_TRUE(*out == row.next);
      // The read that returned 0 to drain is the one that ran the closing checks and set this
      // flag.
      EXPECT_TRUE((*r)->verifiedEnd());
      EXPECT_FALSE((*r)->recordedError());
      char c;
      EXPECT_EQ((*r)->read(std::span<char>(&c, 1)), 0u);  // stays at its end
    }
  }
}

// The frame of a region built by hand: magic, header bytes, then blocks.
std::string frame(std::string_view headerAfterMagic, std::string_view blocks) {
  return std::string("\x28\xB5\x2F\xFD", 4) + std::string(headerAfterMagic) + std::string(blocks);
}
// A 3-byte block header.
std::string blockHeader(bool last, unsigned type, std::uint32_t size) {
  // The last-block flag is bit 0, the type takes bits 1 and 2, and the size the rest. A last raw
  // block of 5 bytes gives 5 * 8 + 1 = 41, stored as 29 00 00.
  std::uint32_t v = (size << 3) | (type << 1) | (last ? 1 : 0);
  return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16)};
}

// Replaces one region and fixes the header's lengths.
void replace(PatchParts& p, std::string PatchParts::*region, std::string bytes) {
  p.*region = std::move(bytes);
  // The extra region has no length field, since it runs to the end of the file, so correcting
  // these two is enough even when extra is the region replaced.
  p.controlLength = patchInt(static_cast<std::int64_t>(p.control.size()));
  p.diffLength = patchInt(static_cast<std::int64_t>(p.diff.size()));
}

TEST(StreamPatch, MalformedPatches) {
  const std::string old = prose(20000, 5);
  std::string next = old;
  for (std::size_t i = 0; i < next.size(); i += 101) next[i] = 'X';
  next += "tail bytes";
  // Builds new parts on each call, so one row's edit cannot reach another row.
  const auto good = [&] { return test_support::patchParts(old, next, test_support::simpleTuples(old, next)); };
  // Takes the streams and the new size separately, so a row can state a size that its tuples
  // contradict.
  const auto withTuples = [&](std::vector<PatchTuple> t, std::uint64_t newSize, std::string diff = {},
                              std::string extra = {}) {
    test_support::PatchStreams s{test_support::controlStream(t), std::move(diff), std::move(extra)};
    return test_support::patchParts(s, newSize);
  };
  const auto edited = [&](std::function<void(PatchParts&)> f) {
    auto p = good();
    f(p);
    return p.bytes();
  };
  // The member pointer picks which of the three frames gets the unusual options. The other two
  // keep the defaults, so the error must come from the chosen one.
  const auto withOptions = [&](FrameOptions PatchOptions::*which, FrameOptions f) {
    PatchOptions o;
    o.*which = f;
    return test_support::patchParts(old, next, test_support::simpleTuples(old, next), o).bytes();
  };
  FrameOptions dict0, dictBig, wideWindow, singleBig;
  // An id of 0 is refused as well, so it is the presence of the field that counts and not its
  // value. The id 0x12345 does not fit in two bytes and takes the four-byte form.
  dict0.dictionaryId = 0;
  dictBig.dictionaryId = 0x12345;
  // 2 to the power 24 is 16 MiB, the next window log after the largest accepted one.
  wideWindow.streamWindowLog = 24;
  singleBig.windowLog = 24;
  singleBig.level = 1;

  // A frame libzstd cannot decode though its headers pass the walk: the
  // content size says 10 but the one raw block holds 5.
  const std::string shortContent = frame(std::string("\x20\x0a", 2), blockHeader(true, 0, 5) + "12345");
  // The expected error is taken from libzstd itself at run time. The 64-byte output has ample room
  // for the 10 bytes promised, so a small buffer is not the cause.
  const Error shortContentError = extractor::zstdErrorName(
      ZSTD_decompress(std::string(64, '\0').data(), 64, shortContent.data(), shortContent.size()));

  // An Open row must be refused by open. A Read row must open without error and fail while its
  // bytes are being read, which shows where each check takes place.
  enum Phase { Open, Read };
  struct Row {
    const char* name;
    std::string patch;
    std::string oldImage;
    Phase phase;
    Error error;
  };
  // Some tuple rows need tracing. In "extra_beyond_rest" the size is 3, so after add 2 there is
  // room for 1 byte and extra 2 is refused. In "seek_overflow" the first seek brings the old
  // position to INT64_MAX, and the second, by 1, overflows before the third tuple is read. In
  // "too_many_tuples" a new size of 0 allows 1024 tuples, so the last of the 1025 is refused.
  std::vector<Row> rows = {
      {"31_bytes", good().bytes().substr(0, 31), old, Open, Error::CorruptPatch},
      {"header_only", good().bytes().substr(0, 32), old, Open, Error::CorruptPatch},
      {"wrong_magic", edited([](PatchParts& p) { p.magic = "TRDIFF11"; }), old, Open, Error::CorruptPatch},
      {"negative_control_length", edited([](PatchParts& p) { p.controlLength = patchInt(-1); }), old, Open,
       Error::CorruptPatch},
      {"negative_diff_length", edited([](PatchParts& p) { p.diffLength = patchInt(-5); }), old, Open,
       Error::CorruptPatch},
      {"negative_new_size", edited([](PatchParts& p) { p.newSize = patchInt(-1); }), old, Open,
       Error::CorruptPatch},
      {"control_length_past_end",
       edited([](PatchParts& p) {
         // One more than all the bytes after the header, the smallest control length that cannot
         // fit.
         p.controlLength = patchInt(static_cast<std::int64_t>(p.control.size() + p.diff.size() + p.extra.size() + 1));
       }),
       old, Open, Error::CorruptPatch},
      {"diff_length_past_end",
       edited([](PatchParts& p) { p.diffLength = patchInt(static_cast<std::int64_t>(p.diff.size() + p.extra.size() + 1)); }),
       old, Open, Error::CorruptPatch},
      {"empty_extra_region", edited([](PatchParts& p) {
         // The diff length now covers both regions, which leaves extra with nothing, not even the
         // one frame each region must hold.
         p.diffLength = patchInt(static_cast<std::int64_t>(p.diff.size() + p.extra.size()));
       }),
       old, Open, Error::CorruptPatch},
      {"skippable_frame",
       edited([](PatchParts& p) {
         // These eight bytes are a skippable frame of length 0. A Zstandard decoder would pass
         // over it, but a region has to begin with an ordinary frame.
         replace(p, &PatchParts::control, std::string("\x50\x2A\x4D\x18\x00\x00\x00\x00", 8) + p.control);
       }),
       old, Open, Error::CorruptPatch},
      {"frame_header_reserved_bit",
       edited([](PatchParts& p) { p.diff[4] = static_cast<char>(p.diff[4] | 0x08); }), old, Open,
       Error::CorruptPatch},
      {"dictionary_id_zero", withOptions(&PatchOptions::extra, dict0), old, Open, Error::UnsupportedPatchDictionary},
      {"dictionary_id_four_bytes", withOptions(&PatchOptions::control, dictBig), old, Open,
       Error::UnsupportedPatchDictionary},
      {"window_descriptor_16m", withOptions(&PatchOptions::diff, wideWindow), old, Open, Error::PatchWindowTooLarge},
      {"single_segment_over_8m",
       [&] {
         PatchOptions o;
         o.extra = singleBig;
         // The window of a single-segment frame is its content size, so one byte over 8 MiB is
         // enough to break the limit.
         const std::string big = pattern((8 << 20) + 1, 6);
         return test_support::patchParts("", big, test_support::simpleTuples("", big), o).bytes();
       }(),
       "", Open, Error::PatchWindowTooLarge},
      {"reserved_block_type",
       edited([](PatchParts& p) {
         auto at = test_support::firstBlockOffset(p.diff);
         // Setting both type bits gives type 3, which Zstandard reserves, whatever type the block
         // had before.
         p.diff[at] = static_cast<char>(p.diff[at] | 0x06);
       }),
       old, Open, Error::CorruptPatch},
      // Each of these blocks is skipped consistently, so only the size rule catches it.
      {"block_larger_than_window",
       edited([](PatchParts& p) {
         // The header is single-segment with a content size of 10, so the window is 10 as well and
         // a block of 11 bytes exceeds it.
         replace(p, &PatchParts::extra, frame(std::string("\x20\x0a", 2), blockHeader(true, 0, 11) + "hello world"));
       }),
       old, Open, Error::CorruptPatch},
      {"block_over_128k",
       edited([](PatchParts& p) {
         // The descriptor 0x58 announces a 2 MiB window, so the window is not what stops this
         // block. At 131073 bytes it is one over the general block limit.
         replace(p, &PatchParts::extra,
                 frame(std::string("\x00\x58", 2), blockHeader(true, 0, 131073) + std::string(131073, 'e')));
       }),
       old, Open, Error::CorruptPatch},
      {"frame_ends_before_region",
       edited([](PatchParts& p) { replace(p, &PatchParts::diff, p.diff + "x"); }), old, Open, Error::CorruptPatch},
      {"region_ends_inside_frame",
       edited([](PatchParts& p) { p.extra.pop_back(); }), old, Open, Error::CorruptPatch},
      {"region_ends_inside_checksum",
       edited([](PatchParts& p) { replace(p, &PatchParts::control, p.control.substr(0, p.control.size() - 2)); }),
       old, Open, Error::CorruptPatch},
      {"new_size_over_16g", edited([](PatchParts& p) { p.newSize = patchInt((std::int64_t{16} << 30) + 1); }), old,
       Open, Error::UpdateArchiveTooLarge},

      {"control_ends_inside_tuple",
       edited([](PatchParts& p) {
         std::string c = test_support::controlStream({{0, 0, 0}});
         // Cutting before compression leaves a well-formed frame that decodes to 23 bytes. The
         // walk accepts it, and the fault shows when the tuple is read.
         c.pop_back();
         replace(p, &PatchParts::control, test_support::zstdFrame(c));
       }),
       old, Read, Error::CorruptPatch},
      {"control_ends_before_new_size",
       edited([&](PatchParts& p) { p.newSize = patchInt(static_cast<std::int64_t>(next.size() + 1)); }), old, Read,
       Error::CorruptPatch},
      {"control_byte_left_over",
       edited([&](PatchParts& p) {
         // After the last real tuple one byte is left, which is neither a clean end nor a full
         // 24-byte tuple.
         replace(p, &PatchParts::control,
                 test_support::zstdFrame(test_support::controlStream(test_support::simpleTuples(old, next)) + "z"));
       }),
       old, Read, Error::CorruptPatch},
      {"tuple_after_the_end", withTuples({{0, 3, 0}, {1, 0, 0}}, 3, "", "abc").bytes(), old, Read,
       Error::CorruptPatch},
      {"negative_add", withTuples({{-1, 0, 0}}, 0).bytes(), old, Read, Error::CorruptPatch},
      {"negative_extra", withTuples({{0, -1, 0}}, 0).bytes(), old, Read, Error::CorruptPatch},
      {"add_beyond_new_size", withTuples({{4, 0, 0}}, 3, "abcd").bytes(), old, Read, Error::CorruptPatch},
      {"extra_beyond_rest", withTuples({{2, 2, 0}}, 3, "ab", "cd").bytes(), old, Read, Error::CorruptPatch},
      {"diff_stream_short", withTuples({{4, 0, 0}}, 4, "abc").bytes(), old, Read, Error::CorruptPatch},
      {"extra_stream_short", withTuples({{0, 4, 0}}, 4, "", "abc").bytes(), old, Read, Error::CorruptPatch},
      {"diff_byte_left_over", withTuples({{3, 0, 0}}, 3, "abcd").bytes(), old, Read, Error::CorruptPatch},
      {"extra_byte_left_over", withTuples({{0, 3, 0}}, 3, "", "abcd").bytes(), old, Read, Error::CorruptPatch},
      {"seek_overflow", withTuples({{0, 0, INT64_MAX}, {0, 0, 1}, {0, 0, 0}}, 0).bytes(), old, Read,
       Error::CorruptPatch},
      {"old_position_overflow", withTuples({{0, 0, INT64_MAX - 1}, {3, 0, 0}}, 3, "abc").bytes(), old, Read,
       Error::CorruptPatch},
      {"too_many_tuples", withTuples(std::vector<PatchTuple>(1025), 0).bytes(), "", Read, Error::CorruptPatch},
      {"control_checksum",
       edited([](PatchParts& p) { p.control.back() = static_cast<char>(p.control.back() ^ 1); }), old, Read,
       Error::PatchChecksumMismatch},
      {"diff_checksum", edited([](PatchParts& p) { p.diff.back() = static_cast<char>(p.diff.back() ^ 1); }), old,
       Read, Error::PatchChecksumMismatch},
      {"extra_checksum", edited([](PatchParts& p) { p.extra.back() = static_cast<char>(p.extra.back() ^ 1); }), old,
       Read, Error::PatchChecksumMismatch},
      {"decoder_failure", edited([&](PatchParts& p) { replace(p, &PatchParts::diff, shortContent); }), old, Read,
       shortContentError},
  };

  PatchFiles files;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = files.open(row.patch, row.oldImage);
    if (row.phase == Open) {
      ASSERT_FALSE(r) << "opened";
      EXPECT_EQ(name(r.error()), name(row.error));
      continue;
    }
    ASSERT_TRUE(r) << name(r.error());
    std::size_t delivered = 0;
    // Reading a byte at a time lets everything made before the fault be delivered and counted.
    auto out = drain(**r, 1, &delivered);
    ASSERT_FALSE(out) << "read to the end";
    // Equality is allowed because wrong checksums and leftover bytes come to light in the closing
    // checks, after the whole output has been handed out.
    EXPECT_LE(delivered, (*r)->newSize());  // never more than the patch promised
    EXPECT_EQ(name(out.error()), name(row.error));
    ASSERT_TRUE((*r)->recordedError());
    // The recorded error must be the one the read returned, since users behind the indexer see
    // this one alone.
    EXPECT_EQ(name(*(*r)->recordedError()), name(row.error));
    EXPECT_FALSE((*r)->verifiedEnd());
    char c;
    auto again = (*r)->read(std::span<char>(&c, 1));  // a failed reader stays failed
    ASSERT_FALSE(again);
    EXPECT_EQ(name(again.error()), name(row.error));
  }
}

TEST(StreamPatch, CancellationWhileOpeningAndReading) {
  const std::string old = prose(100000, 8), next = prose(120000, 9);
  const std::string patch = test_support::makePatch(old, next);
  PatchFiles files;
  // Starts as true, so the first open is stopped while it walks the frames.
  std::atomic<bool> cancel{true};
  auto check = [&] { return cancel.load(); };

  auto refused = files.open(patch, old, check);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), Error::Canceled);

  cancel = false;
  auto r = files.open(patch, old, check);
  ASSERT_TRUE(r) << name(r.error());
  // 1000 bytes out of 120000 leave the reader well before its end when the cancellation arrives.
  char buf[1000];
  ASSERT_TRUE((*r)->read(std::span<char>(buf, sizeof buf)));
  cancel = true;
  // The flag is polled before any byte is made, so this read has nothing to deliver and reports
  // the failure itself.
  auto stopped = (*r)->read(std::span<char>(buf, sizeof buf));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), Error::Canceled);
  EXPECT_EQ((*r)->recordedError(), Error::Canceled);
  EXPECT_FALSE((*r)->verifiedEnd());
}

// A read that crosses tuples polls after each of them, so a cancellation
// stops it before the buffer is filled.
TEST(StreamPatch, CancellationBetweenTuples) {
  const std::string old = prose(100000, 8), next = prose(120000, 9);
  const std::string patch =
      test_support::patchParts(old, next, test_support::choppyTuples(old, next, 1000)).bytes();
  PatchFiles files;
  int polls = -1;  // not counting while opening
  // While polls is -1 the first condition is false and nothing is counted. After the reset below,
  // the poll at the start of the read makes it 1, and the poll after the first tuple makes it 2
  // and cancels.
  auto r = files.open(patch, old, [&] { return polls >= 0 && ++polls > 1; });
  ASSERT_TRUE(r) << name(r.error());
  polls = 0;
  std::string buf(next.size(), '\0');
  auto n = (*r)->read(std::span<char>(buf.data(), buf.size()));
  // The first tuple had been loaded but none of its bytes made, so the read fails outright instead
  // of returning a short count.
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error(), Error::Canceled);
}

TEST(StreamPatch, AbandonedAndReleasedReaders) {
  const std::string old = prose(50000, 10), next = prose(60000, 11);
  PatchFiles files;
  auto r = files.open(test_support::makePatch(old, next), old);
  ASSERT_TRUE(r) << name(r.error());
  std::string buf(next.size(), '\0');
  // One byte less than the whole archive, so the buffer fills up before the control stream's end
  // is looked for.
  auto n = (*r)->read(std::span<char>(buf.data(), buf.size() - 1));
  ASSERT_TRUE(n);
  EXPECT_FALSE((*r)->verifiedEnd());  // one byte still owed
  (*r)->deinit();
  auto after = (*r)->read(std::span<char>(buf.data(), 1));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), Error::ReadFailed);
  EXPECT_FALSE((*r)->verifiedEnd());
  // ReadFailed after a release is an answer to the caller and is not recorded as a failure of the
  // patch.
  EXPECT_FALSE((*r)->recordedError());
}

// The three regions are read by position: the file's own offset is untouched
// and the patch file may be opened at any offset.
TEST(StreamPatch, IgnoresTheFileOffset) {
  const std::string old = prose(40000, 12), next = prose(45000, 13);
  TempDir tmp;
  test_support::writeFile(tmp / "p", test_support::makePatch(old, next));
  base::fs::Fd fd(::open((tmp / "p").c_str(), O_RDONLY | O_CLOEXEC));
  // Any offset other than 0 would do. A reader that used the shared offset would start in the
  // middle of the header and leave the offset moved, which the last check would show.
  ASSERT_EQ(::lseek(fd.get(), 17, SEEK_SET), 17);
  auto r = PatchReader::open(fd.get(), MemorySource{old});
  ASSERT_TRUE(r) << name(r.error());
  auto out = drain(**r, 65536);
  ASSERT_TRUE(out) << name(out.error());
  EXPECT_TRUE(*out == next);
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 17);
}

// Cancelled while the indexer consumes it: the reader is read ahead on a
// thread of its own, yet the cancellation lands after the same tuple, and the
// indexer fails with the same files made and written as in the plain run.
TEST(StreamPatch, CancellationWhileFeedingTheIndexer) {
  const std::string old = pattern(3 << 20, 40);
  test_support::TarBuilder t;
  t.dir("App/");
  // Each file has its own seed and a slightly different size, so a file that is missing, cut short
  // or swapped changes the snapshot.
  for (int i = 0; i < 6; ++i) t.file("App/f" + std::to_string(i), pattern(700000 + i, 41 + i));
  const std::string next = t.end().bytes();
  const std::string patch =
      test_support::patchParts(old, next, test_support::choppyTuples(old, next, 30000)).bytes();
  struct Seen {
    std::string outcome, recorded;
    bool verified;
    std::vector<std::string> tree;
    // The generated comparison covers all four members, so a run matches the plain one only if
    // errors, flag and files all agree.
    bool operator==(const Seen&) const = default;
  };
  auto run = [&](unsigned workers) {
    test_support::ScopedWorkers scoped(workers);
    PatchFiles files;
    // Atomic because the patch reader, and with it this check, may run on the read-ahead thread.
    std::atomic<int> polls{0};
    // The count includes the polls made while opening. The limit has to be high enough for open to
    // succeed and low enough to fall inside the 4.2 MB of file data.
    auto r = files.open(patch, old, [&] { return ++polls > 120; });
    EXPECT_TRUE(r);
    TempDir tmp;
    base::fs::Fd stage(::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    archive_recipe::Destination dest;
    dest.dir = stage.get();
    auto indexed = archive_recipe::indexStream(**r, (*r)->newSize(), &dest);
    dest.root.reset();
    // The indexer has returned by now, so the reader can be questioned from this thread.
    auto recorded = (*r)->recordedError();
    return Seen{indexed ? "ok" : name(indexed.error()), recorded ? name(*recorded) : "none", (*r)->verifiedEnd(),
                test_support::treeSnapshot(tmp.path())};
  };
  Seen plain = run(1);
  // The indexer reports a general read failure of its own. That the cause was a cancellation can
  // be learned only from the reader's recorded error.
  EXPECT_EQ(plain.outcome, "ReadFailed");
  EXPECT_EQ(plain.recorded, "Canceled");
  EXPECT_FALSE(plain.verified);
  EXPECT_GT(plain.tree.size(), 1u);  // cancelled halfway: some files made
  for (unsigned w : test_support::kThreadedWorkerCounts) EXPECT_EQ(run(w), plain) << w << " workers";
}

void makeApp(const std::string& app, unsigned seed, bool extraFile) {
  test_support::writeFile(app + "/Contents/Info.plist", "<plist/>\n");
  test_support::writeFile(app + "/Contents/MacOS/launcher", pattern(90000, seed), 0755);
  // The seed is fixed at 20, so this file is the same in both versions while the launcher and
  // version.json differ.
  test_support::writeFile(app + "/Contents/Resources/main.js", prose(150000, 20));
  test_support::writeFile(app + "/Contents/Resources/version.json", "{\"version\":\"" + std::to_string(seed) + "\"}");
  if (extraFile) test_support::writeFile(app + "/Contents/Resources/new.bin", pattern(70000, seed + 1));
  // The link target is relative to Contents, so it holds wherever the tree is unpacked. ASSERT_EQ
  // returns from the function on failure, which is why makeApp returns void.
  ASSERT_EQ(::symlink("MacOS/launcher", (app + "/Contents/link").c_str()), 0);
}

TEST(StreamPatch, FeedsTheTarIndexer) {
  TempDir tmp;
  makeApp(tmp / "v1/App.app", 1, false);
  makeApp(tmp / "v2/App.app", 2, true);
  for (const char* v : {"v1", "v2"}) {
    // Archiving from inside v1 and v2 gives both tars the same App.app paths, with no trace of the
    // version directory.
    std::string cmd = "tar --format=pax -cf '" + (tmp / v) + ".tar' -C '" + (tmp / v) + "' App.app";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  const std::string oldTar = test_support::readFile(tmp / "v1.tar"), newTar = test_support::readFile(tmp / "v2.tar");
  archive_recipe::MemoryReader direct(newTar);
  // The reference recipe comes from the new tar read directly, with no expected size and no
  // destination, so nothing is written to disk.
  auto expected = archive_recipe::indexStream(direct, std::nullopt, nullptr);
  ASSERT_TRUE(expected) << name(expected.error());

  const std::string patch =
      test_support::patchParts(oldTar, newTar, test_support::choppyTuples(oldTar, newTar, 50000)).bytes();
  PatchFiles files;
  auto r = files.open(patch, oldTar);
  ASSERT_TRUE(r) << name(r.error());
  test_support::makeDirs(tmp / "stage");
  base::fs::Fd stage(::open((tmp / "stage").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  archive_recipe::Destination dest;
  dest.dir = stage.get();
  auto indexed = archive_recipe::indexStream(**r, (*r)->newSize(), &dest);
  ASSERT_TRUE(indexed) << name(indexed.error());
  // True only if the indexer read on until the reader returned 0, because the closing checks run
  // in that last read.
  EXPECT_TRUE((*r)->verifiedEnd());
  EXPECT_EQ(indexed->recipe, expected->recipe);
  // This file exists in v2 alone, so its contents had to travel through the patch and not through
  // an unchanged file.
  EXPECT_EQ(test_support::readFile(tmp / "stage/App.app/Contents/Resources/new.bin"),
            test_support::readFile(tmp / "v2/App.app/Contents/Resources/new.bin"));
}

}  // namespace
}  // namespace stream_patch
