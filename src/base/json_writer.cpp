/*
 * Turns a sequence of calls into JSON text and hands it to a Sink piece by piece. Value calls
 * first pass through beforeValue(), which places the comma and line break according to the stack
 * of open containers. The writer's bytes all go through put(), which keeps the first sink error
 * and then drops later output. Strings, keys and the free function quote() share one escaping
 * routine. A caller ends with finish(), which flushes the sink and reports the kept error.
 */
#include "base/json_writer.h"

#include <charconv>

#include "base/fs.h"

namespace base::json {

namespace {

// Writes `s` escaped, without quotes, in runs of unchanged bytes.
template <class Put>
void escapeInto(std::string_view s, Put&& put) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Sends the unchanged bytes before this one; for a"b the pieces are a, the escaped quote, and
    // b from the put after the loop.
    if (i > run) put(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': put("\\\""); break;
      case '\\': put("\\\\"); break;
      case '\b': put("\\b"); break;
      case '\f': put("\\f"); break;
      case '\n': put("\\n"); break;
      case '\r': put("\\r"); break;
      case '\t': put("\\t"); break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        put(std::string_view(u, 6));
      }
    }
  }
  if (run < s.size()) put(s.substr(run));
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  escapeInto(s, [&](std::string_view b) { out.append(b); });
  out.push_back('"');
  return out;
}

Status StringSink::write(std::string_view bytes) {
  out_.append(bytes);
  return {};
}

FdSink::FdSink(int fd, std::size_t bufferSize) : fd_(fd), cap_(bufferSize ? bufferSize : 1) {
  buf_.reserve(cap_);
}

Status FdSink::write(std::string_view bytes) {
  // Flushing first keeps the byte order, also when the next line bypasses the buffer. With cap_ 7
  // and 5 bytes held, 3 more bytes cause a flush and are then buffered.
  if (buf_.size() + bytes.size() > cap_) TRY_VOID(flush());
  if (bytes.size() >= cap_) return fs::writeAll(fd_, bytes);
  buf_.append(bytes);
  return {};
}

Status FdSink::flush() {
  if (buf_.empty()) return {};
  Status st = fs::writeAll(fd_, buf_);
  // Cleared after a failed write too, so a later flush does not send these bytes again.
  buf_.clear();
  return st;
}

void Writer::put(std::string_view bytes) {
  if (error_) return;
  if (Status st = sink_.write(bytes); !st) error_ = st.error();
}

void Writer::newline(std::size_t depth) {
  if (style_ != Style::Pretty) return;
  static constexpr std::string_view kSpaces = "                                ";
  put("\n");
  for (std::size_t n = depth * 2; n > 0;) {
    std::size_t k = n < kSpaces.size() ? n : kSpaces.size();
    put(kSpaces.substr(0, k));
    n -= k;
  }
}

void Writer::beforeValue() {
  // The value stays on its key's line; key() has already placed the comma and marked the frame.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (f.any) put(",");
  f.any = true;
  newline(stack_.size());
}

void Writer::key(std::string_view k) {
  if (!stack_.empty()) {
    Frame& f = stack_.back();
    if (f.any) put(",");
    f.any = true;
  }
  newline(stack_.size());
  put("\"");
  escapeInto(k, [&](std::string_view b) { put(b); });
  put(style_ == Style::Pretty ? "\": " : "\":");
  afterKey_ = true;
}

void Writer::open(char c) {
  beforeValue();
  put(std::string_view(&c, 1));
  stack_.push_back({false});
}

void Writer::close(char c) {
  // Read before the pop: an empty container closes on the same line, as {} or [].
  bool any = !stack_.empty() && stack_.back().any;
  if (!stack_.empty()) stack_.pop_back();
  if (any) newline(stack_.size());
  put(std::string_view(&c, 1));
}

void Writer::beginObject() { open('{'); }
void Writer::endObject() { close('}'); }
void Writer::beginArray() { open('['); }
void Writer::endArray() { close(']'); }

void Writer::string(std::string_view s) {
  beforeValue();
  put("\"");
  escapeInto(s, [&](std::string_view b) { put(b); });
  put("\"");
}

void Writer::u64(std::uint64_t v) {
  beforeValue();
  // The largest value has 20 digits, so to_chars has room enough.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  put(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void Writer::boolean(bool b) {
  beforeValue();
  put(b ? "true" : "false");
}

void Writer::null() {
  beforeValue();
  put("null");
}

void Writer::rawNumber(std::string_view text) {
  beforeValue();
  put(text);
}

Status Writer::finish() {
  if (!error_) {
    if (Status st = sink_.flush(); !st) error_ = st.error();
  }
  if (error_) return fail(*error_);
  return {};
}

}  // namespace base::json
