// JSON writers: compact (no white space at all) and pretty (two-space
// indentation, `"key": value`), both without a trailing newline. Key order is
// the caller's. Strings escape '"', '\' and bytes below 0x20 (\b \f \n \r \t,
// else \u00xx in lower-case hex); every other byte, '/' and 0x7F and bytes of
// 0x80 and above included, is written unchanged.
//
//   std::string out;
//   json::StringSink sink(out);
//   json::Writer w(sink, json::Style::Pretty);
//   w.beginObject();
//   w.key("schema_version"); w.u64(1);
//   w.endObject();
//   TRY_VOID(w.finish());
//
// Calls do not fail one by one: the first sink error is kept, later calls do
// nothing, and finish() returns it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base::json {

// Where the bytes go.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status write(std::string_view bytes) = 0;
  // Pushes buffered bytes on (a no-op for unbuffered sinks).
  virtual Status flush() { return {}; }
};

// Appends to a string.
class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  Status write(std::string_view bytes) override;

 private:
  std::string& out_;
};

// Counts bytes and keeps none.
class CountingSink final : public Sink {
 public:
  Status write(std::string_view bytes) override {
    count_ += bytes.size();
    return {};
  }
  std::uint64_t count() const { return count_; }

 private:
  std::uint64_t count_ = 0;
};

// Writes to an open file descriptor through a buffer of `bufferSize` bytes.
// The caller flushes (finish() does) and owns the descriptor.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd, std::size_t bufferSize = 4096);
  ~FdSink() override = default;
  Status write(std::string_view bytes) override;
  Status flush() override;

 private:
  int fd_;
  std::string buf_;
  std::size_t cap_;
};

enum class Style : std::uint8_t { Compact, Pretty };

class Writer {
 public:
  Writer(Sink& sink, Style style) : sink_(sink), style_(style) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  // Inside an object: the next member's key; its value follows.
  void key(std::string_view k);
  void string(std::string_view s);
  void u64(std::uint64_t v);
  void boolean(bool b);
  void null();
  // Number text written as given (the caller guarantees it is JSON number text).
  void rawNumber(std::string_view text);

  // Shorthands for one member.
  void field(std::string_view k, std::string_view s) {
    key(k);
    string(s);
  }
  void field(std::string_view k, const char* s) { field(k, std::string_view(s)); }
  void fieldU64(std::string_view k, std::uint64_t v) {
    key(k);
    u64(v);
  }
  void fieldBool(std::string_view k, bool b) {
    key(k);
    boolean(b);
  }
  void fieldNull(std::string_view k) {
    key(k);
    null();
  }
  // A string, or null when absent.
  void fieldOptional(std::string_view k, const std::optional<std::string>& s) {
    key(k);
    if (s) string(*s); else null();
  }

  // Flushes the sink; the first error of any call, or success.
  Status finish();

 private:
  void put(std::string_view bytes);
  void beforeValue();
  void newline(std::size_t depth);
  void open(char c);
  void close(char c);

  struct Frame {
    bool any;  // has a member/element
  };
  Sink& sink_;
  Style style_;
  std::vector<Frame> stack_;
  bool afterKey_ = false;
  std::optional<Error> error_;
};

// The escaped form of `s` with its quotes, as the writers emit it.
std::string quote(std::string_view s);

}  // namespace base::json
