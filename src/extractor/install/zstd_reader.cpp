/*
 * Turns a compressed byte source into decoded bytes on demand. Each read runs decode, which feeds
 * buffered input to zstd and calls fill when more is needed. The input position and the open-frame
 * flag persist between calls, so a frame may span many reads, and frames that follow one another
 * decode as one stream.
 */
#include "extractor/install/zstd_reader.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdlib>

namespace extractor {

// Takes the raw return value of a zstd call; codes without a case become CorruptedData.
Error zstdErrorName(std::size_t r) {
  switch (ZSTD_getErrorCode(r)) {
    case ZSTD_error_prefix_unknown:
    case ZSTD_error_frameParameter_unsupported:
    case ZSTD_error_srcSize_wrong:
      return Error::MalformedFrame;
    case ZSTD_error_frameParameter_windowTooLarge:
      return Error::WindowTooLarge;
    case ZSTD_error_checksum_wrong:
      return Error::ChecksumFailure;
    case ZSTD_error_dictionary_corrupted:
    case ZSTD_error_dictionary_wrong:
      return Error::DictionaryMismatch;
    case ZSTD_error_corruption_detected:
    case ZSTD_error_literals_headerWrong:
    case ZSTD_error_tableLog_tooLarge:
    case ZSTD_error_maxSymbolValue_tooLarge:
    case ZSTD_error_maxSymbolValue_tooSmall:
      return Error::MalformedBlock;
    case ZSTD_error_memory_allocation:
      return Error::OutOfMemory;
    default:
      return Error::CorruptedData;
  }
}

ZstdReader::ZstdReader(archive_recipe::Reader& source, bool verifyChecksum)
    : source_(source), dctx_(ZSTD_createDCtx()), in_(kInputBuffer) {
  if (dctx_ == nullptr) std::abort();
  auto* d = static_cast<ZSTD_DCtx*>(dctx_);
  ZSTD_DCtx_setParameter(d, ZSTD_d_windowLogMax, kWindowLogMax);
  if (!verifyChecksum) ZSTD_DCtx_setParameter(d, ZSTD_d_forceIgnoreChecksum, ZSTD_d_ignoreChecksum);
}

ZstdReader::~ZstdReader() { ZSTD_freeDCtx(static_cast<ZSTD_DCtx*>(dctx_)); }

// Overwrites the buffer from its start, so decode must have used up the old input first.
Status ZstdReader::fill() {
  auto n = TRY(source_.read(std::span<char>(in_.data(), in_.size())));
  inPos_ = 0;
  inEnd_ = n;
  if (n == 0) sourceDone_ = true;
  return {};
}

Result<std::size_t> ZstdReader::read(std::span<char> buf) {
  auto r = decode(buf);
  // Stays set: a later successful read does not clear it.
  if (!r) failure_ = r.error();
  return r;
}

Result<std::size_t> ZstdReader::decode(std::span<char> buf) {
  // This 0 does not mean end of data, unlike the one below.
  if (buf.empty()) return 0;
  auto* d = static_cast<ZSTD_DCtx*>(dctx_);
  ZSTD_outBuffer out{buf.data(), buf.size(), 0};
  for (;;) {
    // An open frame is decoded even without new input, because zstd may still hold output that did
    // not fit the last caller's buffer.
    if (inPos_ < inEnd_ || inFrame_) {
      ZSTD_inBuffer in{in_.data(), inEnd_, inPos_};
      std::size_t r = ZSTD_decompressStream(d, &out, &in);
      if (ZSTD_isError(r)) return fail(zstdErrorName(r));
      bool consumed = in.pos != inPos_;
      inPos_ = in.pos;
      inFrame_ = r != 0;  // 0: a frame was completely decoded and flushed
      if (out.pos > 0) return out.pos;
      // Input such as a frame header can be consumed without yielding output, so try again before
      // refilling.
      if (consumed) continue;
    }
    if (sourceDone_) {
      if (inFrame_) return fail(Error::UnexpectedEndOfStream);
      return 0;
    }
    TRY_VOID(fill());
  }
}

}  // namespace extractor
