/*
 * Writes binary patches from chosen tuples, so that tests control how the new bytes are rebuilt
 * from the old. Each tuple takes add bytes as differences from the old data, then extra bytes
 * literally, then moves the old position by seek. patchStreams turns the tuples into control, diff
 * and extra streams, patchParts compresses each into its own zstd frame and fills in the lengths,
 * and bytes() joins the parts. Until then the parts are separate strings that a caller can change
 * one by one.
 */
#include "support/patch_writer.h"

#include <zstd.h>

#include <stdexcept>

namespace test_support {

namespace {

void check(std::size_t r, const char* what) {
  // zstd returns sizes and error codes in the same size_t, so a result has to pass through here
  // before it counts as a length.
  if (ZSTD_isError(r)) throw std::runtime_error(std::string(what) + ": " + ZSTD_getErrorName(r));
}

std::string compress(std::string_view content, const FrameOptions& o) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  if (c == nullptr) throw std::runtime_error("ZSTD_createCCtx");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, o.level), "level");
  check(ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, o.checksum ? 1 : 0), "checksum");
  std::string out;
  // When streamWindowLog is set, windowLog is not looked at. This path leaves the content size
  // unknown at the start, while the one-shot path below knows it from the outset.
  if (o.streamWindowLog) {
    check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, *o.streamWindowLog), "windowLog");
    // Unknown size: the first call only continues, so nothing is shrunk to fit.
    std::string buf(ZSTD_CStreamOutSize(), '\0');
    ZSTD_inBuffer in{content.data(), content.size(), 0};
    for (ZSTD_EndDirective op : {ZSTD_e_continue, ZSTD_e_end}) {
      for (;;) {
        ZSTD_outBuffer ob{buf.data(), buf.size(), 0};
        std::size_t left = ZSTD_compressStream2(c, &ob, &in, op);
        check(left, "compressStream2");
        out.append(buf.data(), ob.pos);
        // Continuing is done once the input is consumed, even if zstd still buffers output; ending
        // is done only when zero bytes are left to flush.
        if (op == ZSTD_e_continue ? in.pos == in.size : left == 0) break;
      }
    }
  } else {
    if (o.windowLog) check(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, *o.windowLog), "windowLog");
    out.resize(ZSTD_compressBound(content.size()));
    std::size_t n = ZSTD_compress2(c, out.data(), out.size(), content.data(), content.size());
    check(n, "compress2");
    out.resize(n);
  }
  ZSTD_freeCCtx(c);
  return out;
}

}  // namespace

std::string patchInt(std::int64_t v) {
  // Sign and magnitude, not two's complement: -3 becomes 03 00 00 00 00 00 00 80 in little-endian
  // order. Subtracting in unsigned arithmetic avoids the signed overflow that negating the lowest
  // value would cause.
  std::uint64_t u = v < 0 ? (std::uint64_t{1} << 63) | (0 - static_cast<std::uint64_t>(v)) : static_cast<std::uint64_t>(v);
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(u >> (8 * i));
  return s;
}

std::string patchNegativeZero() {
  std::string s(8, '\0');
  s[7] = static_cast<char>(0x80);
  return s;
}

std::size_t firstBlockOffset(std::string_view frame) {
  if (frame.size() < 5) throw std::runtime_error("frame too short");
  auto fhd = static_cast<unsigned char>(frame[4]);
  bool single = (fhd >> 5) & 1;
  static constexpr std::size_t did[] = {0, 1, 2, 4}, fcs[] = {0, 2, 4, 8};
  // The descriptor follows the four-byte magic number. A size flag of 0 means no content size,
  // except in a single-segment frame, where it means one byte. Descriptor 0x24 thus gives 5 + 0 +
  // 0 + 1 = 6, and 0x04 gives 5 + 1 + 0 + 0 = 6, the 1 being the window byte.
  std::size_t fcsBytes = (fhd >> 6) == 0 && single ? 1 : fcs[fhd >> 6];
  return 5 + (single ? 0 : 1) + did[fhd & 3] + fcsBytes;
}

std::string zstdFrame(std::string_view content, const FrameOptions& options) {
  std::string f = compress(content, options);
  // The ID is spliced into the finished header; the content was compressed without a dictionary.
  // The frame's checksum covers only the content, so it still matches. ID 7 takes one byte, and
  // 0x12345 takes four: 45 23 01 00.
  if (options.dictionaryId) {
    auto fhd = static_cast<unsigned char>(f[4]);
    if (fhd & 3) throw std::runtime_error("frame already has a Dictionary_ID");
    bool single = (fhd >> 5) & 1;
    std::uint32_t id = *options.dictionaryId;
    std::string field;
    if (id <= 0xff) {
      field.push_back(static_cast<char>(id));
      fhd |= 1;
    } else {
      for (int i = 0; i < 4; ++i) field.push_back(static_cast<char>(id >> (8 * i)));
      fhd |= 3;
    }
    f[4] = static_cast<char>(fhd);
    f.insert(5 + (single ? 0 : 1), field);
  }
  return f;
}

// One tuple covers everything: 10 old and 14 new bytes give add 10 and extra 4, while 6 new bytes
// give add 6 and extra 0.
std::vector<PatchTuple> simpleTuples(std::string_view old, std::string_view next) {
  auto common = std::min(old.size(), next.size());
  return {PatchTuple{static_cast<std::int64_t>(common), static_cast<std::int64_t>(next.size() - common), 0}};
}

std::vector<PatchTuple> choppyTuples(std::string_view old, std::string_view next, std::size_t chunk) {
  const auto c = static_cast<std::int64_t>(chunk);
  // These jumps can carry the old position before the start or past the end. With chunk 8 and 30
  // new bytes the tuples are (8, 4, 0), (8, 5, -24) and (5, 0, 8); the second leaves the old
  // position at -8.
  const std::int64_t seeks[] = {0, -3 * c, c, static_cast<std::int64_t>(old.size()), -static_cast<std::int64_t>(old.size()) - c};
  std::vector<PatchTuple> t;
  std::int64_t left = static_cast<std::int64_t>(next.size());
  for (std::size_t i = 0; left > 0; ++i) {
    std::int64_t add = std::min(c, left);
    left -= add;
    std::int64_t extra = std::min(c / 2 + static_cast<std::int64_t>(i % 3), left);
    left -= extra;
    t.push_back({add, extra, seeks[i % 5]});
  }
  return t;
}

std::string controlStream(const std::vector<PatchTuple>& tuples) {
  std::string s;
  for (const auto& t : tuples) s += patchInt(t.add) + patchInt(t.extra) + patchInt(t.seek);
  return s;
}

PatchStreams patchStreams(std::string_view old, std::string_view next, const std::vector<PatchTuple>& tuples) {
  PatchStreams s;
  s.control = controlStream(tuples);
  std::int64_t oldPos = 0;
  std::size_t out = 0;
  for (const auto& t : tuples) {
    // Checked before the loop below, which indexes next without a test of its own.
    if (t.add < 0 || t.extra < 0 || out + t.add + t.extra > next.size())
      throw std::runtime_error("tuples do not fit the new bytes");
    for (std::int64_t i = 0; i < t.add; ++i, ++oldPos, ++out) {
      // Positions outside the old data count as zero, so the new byte goes into diff unchanged.
      // Differences wrap modulo 256: new 0x05 minus old 0x10 is stored as 0xf5.
      unsigned char o = oldPos >= 0 && oldPos < static_cast<std::int64_t>(old.size()) ? old[oldPos] : 0;
      s.diff.push_back(static_cast<char>(static_cast<unsigned char>(next[out]) - o));
    }
    s.extra.append(next.substr(out, t.extra));
    out += t.extra;
    // Only add and seek move the old position; extra bytes have no counterpart in the old data.
    oldPos += t.seek;
  }
  if (out != next.size()) throw std::runtime_error("tuples do not cover the new bytes");
  return s;
}

std::string PatchParts::bytes() const {
  return magic + controlLength + diffLength + newSize + control + diff + extra;
}

PatchParts patchParts(const PatchStreams& streams, std::uint64_t newSize, const PatchOptions& options) {
  PatchParts p;
  p.control = zstdFrame(streams.control, options.control);
  p.diff = zstdFrame(streams.diff, options.diff);
  p.extra = zstdFrame(streams.extra, options.extra);
  // The two lengths are those of the compressed frames, whereas newSize counts uncompressed
  // output. The extra frame comes last and gets no length field.
  p.controlLength = patchInt(static_cast<std::int64_t>(p.control.size()));
  p.diffLength = patchInt(static_cast<std::int64_t>(p.diff.size()));
  p.newSize = patchInt(static_cast<std::int64_t>(newSize));
  return p;
}

PatchParts patchParts(std::string_view old, std::string_view next, const std::vector<PatchTuple>& tuples,
                      const PatchOptions& options) {
  return patchParts(patchStreams(old, next, tuples), next.size(), options);
}

std::string makePatch(std::string_view old, std::string_view next, const PatchOptions& options) {
  return patchParts(old, next, simpleTuples(old, next), options).bytes();
}

}  // namespace test_support
