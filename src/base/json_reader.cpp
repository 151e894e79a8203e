/*
 * Turns JSON text into typed values or a flat tree in one forward pass, with an explicit stack in
 * place of recursion. Reader's calls share a cursor, a stack of open containers, a flag that a
 * value is due, and the first error. nextKey and nextElement set that flag, valueStart checks it
 * before a value is lexed, and afterValue clears it, so keys and values must be read in turn.
 * Lexers only move the cursor and check syntax; range checks come later in numberToUnsigned. parse
 * drives the same Reader to fill a Document's node array, which Value then walks by index.
 */
#include "base/json_reader.h"

#include <algorithm>
#include <cstdlib>

namespace base::json {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is no hex digit, which lexString turns into SyntaxError.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Expects a code point of at most 0x10FFFF that is not a surrogate; lexString has settled both
// before calling. For example, 0x20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Scans one JSON number starting at `pos`. On success `pos` is one past it.
// Returns Error only for UnexpectedEndOfInput or SyntaxError.
std::optional<Error> scanNumber(std::string_view t, std::size_t& pos) {
  // Works on a copy, so `pos` stays where it was when the scan fails.
  std::size_t p = pos;
  // Demands at least one digit, so "1." and "2e" end as UnexpectedEndOfInput while "1.x" is a
  // SyntaxError.
  auto digitsRun = [&]() -> std::optional<Error> {
    if (p >= t.size()) return Error::UnexpectedEndOfInput;
    if (!isDigit(t[p])) return Error::SyntaxError;
    while (p < t.size() && isDigit(t[p])) ++p;
    return std::nullopt;
  };
  if (p < t.size() && t[p] == '-') ++p;
  if (p >= t.size()) return Error::UnexpectedEndOfInput;
  // A leading zero stands alone. For "01" the scan succeeds after the "0", and the left-over "1"
  // is refused by whoever looks at the next byte, or by the length check in isNumberText.
  if (t[p] == '0') {
    ++p;
  } else if (auto e = digitsRun()) {
    return e;
  }
  if (p < t.size() && t[p] == '.') {
    ++p;
    if (auto e = digitsRun()) return e;
  }
  if (p < t.size() && (t[p] == 'e' || t[p] == 'E')) {
    ++p;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) ++p;
    if (auto e = digitsRun()) return e;
  }
  pos = p;
  return std::nullopt;
}

// The whole string must be one number: "42" passes, while "42 ", "01" and an empty string do not.
bool isNumberText(std::string_view s) {
  std::size_t p = 0;
  return !scanNumber(s, p) && p == s.size();
}

}  // namespace

// Works on the decimal digits rather than a double, so 64-bit values stay exact. The exponent
// merely moves the decimal point: "1.5e1" has digits 15 and point 1 + 1 = 2, which gives 15.
Result<std::uint64_t> numberToUnsigned(std::string_view text, std::uint64_t max, bool strict) {
  std::size_t p = 0;
  bool negative = false;
  if (p < text.size() && text[p] == '-') {
    negative = true;
    ++p;
  }
  std::size_t intBegin = p;
  while (p < text.size() && isDigit(text[p])) ++p;
  std::string_view intPart = text.substr(intBegin, p - intBegin);
  std::string_view fracPart;
  std::int64_t exponent = 0;
  bool written = false;  // fraction or exponent present
  if (p < text.size() && text[p] == '.') {
    written = true;
    std::size_t b = ++p;
    while (p < text.size() && isDigit(text[p])) ++p;
    fracPart = text.substr(b, p - b);
  }
  if (p < text.size() && (text[p] == 'e' || text[p] == 'E')) {
    written = true;
    ++p;
    bool negExp = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) negExp = text[p++] == '-';
    // Saturates far beyond any digit count a document can hold.
    constexpr std::int64_t kCap = std::int64_t{1} << 50;
    while (p < text.size() && isDigit(text[p])) {
      // Checking before the multiplication keeps the largest result just above ten times kCap,
      // well inside 64 bits, however many exponent digits follow.
      if (exponent < kCap) exponent = exponent * 10 + (text[p] - '0');
      ++p;
    }
    if (negExp) exponent = -exponent;
  }
  // Strict mode goes by how the number is written, so even "0.0" is refused here, ahead of the
  // zero shortcut below.
  if (strict && written) return fail(Error::InvalidNumber);

  // Digits of intPart then fracPart; the decimal point sits before index `point`.
  auto digit = [&](std::size_t i) -> char {
    return i < intPart.size() ? intPart[i] : fracPart[i - intPart.size()];
  };
  std::size_t total = intPart.size() + fracPart.size();
  // May be negative or lie past the last digit: "5e-3" gives -2 and "2e3" gives 4. It is signed
  // for that reason, and so are the comparisons with it.
  std::int64_t point = static_cast<std::int64_t>(intPart.size()) + exponent;
  std::size_t first = total, last = 0;
  // Finds the outermost non-zero digits, so zeros at either end affect neither the fraction test
  // nor the digit count. In "0.050e2" both are index 2, the 5.
  for (std::size_t i = 0; i < total; ++i) {
    if (digit(i) != '0') {
      if (first == total) first = i;
      last = i;
    }
  }
  // Must come before the sign and range tests, so that "-0" and "0e999" are plain zero.
  if (first == total) return 0;  // zero, whatever its sign or form
  // A non-zero digit at or after the point is a real fraction: "1.5" has last 1 and point 1. This
  // precedes the sign test, so "-1.5" is InvalidNumber while "-1" is Overflow.
  if (static_cast<std::int64_t>(last) >= point) return fail(Error::InvalidNumber);
  if (negative) return fail(Error::Overflow);
  std::int64_t intDigits = point - static_cast<std::int64_t>(first);
  // The largest 64-bit value has 20 digits. This also bounds the loop below, which would otherwise
  // run once per place of a huge exponent such as "1e999999".
  if (intDigits > 20) return fail(Error::Overflow);
  std::uint64_t v = 0;
  for (std::int64_t k = 0; k < intDigits; ++k) {
    std::size_t i = first + static_cast<std::size_t>(k);
    // Places past the written digits are zeros supplied by the exponent, as in "2e3".
    unsigned d = i < total ? static_cast<unsigned>(digit(i) - '0') : 0;
    // Tests v * 10 + d <= max without computing it, so nothing wraps. With max 255 and v 25, a 5
    // passes because 250 / 10 is 25, but a 6 fails because 249 / 10 is 24. The first test keeps
    // max - d from wrapping when max is a single digit.
    if (d > max || v > (max - d) / 10) return fail(Error::Overflow);
    v = v * 10 + d;
  }
  return v;
}

// --- Reader --------------------------------------------------------------------

Status Reader::fault(Error e) {
  // The first error sticks; later calls report it again rather than a consequence of it.
  if (!error_) error_ = e;
  return fail(*error_);
}

void Reader::skipWs() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
}

// Gate in front of value reads: checks the state, skips white space and classifies by the first
// byte. It does not consume the value or clear `pending_`, so peek can be followed by a read of
// the same value.
Result<Type> Reader::valueStart() {
  if (error_) return fail(*error_);
  if (!pending_ || done_) return fail(*(error_ = Error::Unexpected));
  skipWs();
  if (pos_ >= text_.size()) return fail(*(error_ = Error::UnexpectedEndOfInput));
  switch (text_[pos_]) {
    case '"': return Type::String;
    case '{': return Type::Object;
    case '[': return Type::Array;
    case 't':
    case 'f': return Type::Bool;
    case 'n': return Type::Null;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Type::Number;
    default: return fail(*(error_ = Error::SyntaxError));
  }
}

// To be called once a value is complete. For a container that means after its frame is popped,
// since an empty stack is what marks the top-level value as finished.
void Reader::afterValue() {
  pending_ = false;
  if (stack_.empty()) done_ = true;
}

// Expects the cursor on the opening bracket, as valueStart leaves it. Clearing `pending_` makes
// nextKey or nextElement the next legal call; the container counts as a finished value only when
// it closes.
Status Reader::enter(bool object) {
  ++pos_;
  stack_.push_back({object, false});
  pending_ = false;
  return {};
}

Status Reader::lexLiteral(std::string_view word) {
  // Compares byte by byte so that a cut-off "tru" is UnexpectedEndOfInput and "trux" is
  // SyntaxError. It does not look past the word; a stray byte there fails at the next call that
  // expects a separator or the end.
  for (char c : word) {
    if (pos_ >= text_.size()) return fault(Error::UnexpectedEndOfInput);
    if (text_[pos_] != c) return fault(Error::SyntaxError);
    ++pos_;
  }
  return {};
}

Result<std::string_view> Reader::lexNumber() {
  std::size_t start = pos_;
  if (auto e = scanNumber(text_, pos_)) return fail(*(error_ = *e));
  return text_.substr(start, pos_ - start);
}

// Starts on the opening quote and ends past the closing one. The result views the document when
// there are no escapes, otherwise `scratch`, so it lasts only until that buffer is used again.
Result<std::string_view> Reader::lexString(std::string& scratch) {
  const std::size_t n = text_.size();
  std::size_t start = ++pos_;
  while (pos_ < n) {
    // Unsigned, because where char is signed a byte of 0x80 or above would be negative and fail
    // the control byte test below.
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    // The post-increment steps over the closing quote while the length still excludes it.
    if (c == '"') return text_.substr(start, pos_++ - start);
    if (c == '\\') break;
    if (c < 0x20) return fail(*(error_ = Error::SyntaxError));
    ++pos_;
  }
  if (pos_ >= n) return fail(*(error_ = Error::UnexpectedEndOfInput));

  // The first escape ends the zero-copy path: what was scanned so far is copied, and decoding goes
  // on from the backslash.
  scratch.assign(text_.substr(start, pos_ - start));
  // Reads exactly four hex digits, the highest first: "00e9" gives 0xE9.
  auto hex4 = [&](std::uint32_t& out) -> Status {
    out = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ >= n) return fault(Error::UnexpectedEndOfInput);
      int h = hexValue(text_[pos_++]);
      if (h < 0) return fault(Error::SyntaxError);
      out = out << 4 | static_cast<std::uint32_t>(h);
    }
    return {};
  };
  while (pos_ < n) {
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return std::string_view(scratch);
    }
    if (c < 0x20) return fail(*(error_ = Error::SyntaxError));
    if (c != '\\') {
      // Copy the run up to the next quote, escape or control byte at once.
      std::size_t b = pos_;
      while (pos_ < n) {
        unsigned char d = static_cast<unsigned char>(text_[pos_]);
        if (d == '"' || d == '\\' || d < 0x20) break;
        ++pos_;
      }
      scratch.append(text_.substr(b, pos_ - b));
      continue;
    }
    if (++pos_ >= n) return fail(*(error_ = Error::UnexpectedEndOfInput));
    char e = text_[pos_++];
    switch (e) {
      case '"': scratch.push_back('"'); break;
      case '\\': scratch.push_back('\\'); break;
      case '/': scratch.push_back('/'); break;
      case 'b': scratch.push_back('\b'); break;
      case 'f': scratch.push_back('\f'); break;
      case 'n': scratch.push_back('\n'); break;
      case 'r': scratch.push_back('\r'); break;
      case 't': scratch.push_back('\t'); break;
      case 'u': {
        std::uint32_t cp;
        TRY_VOID(hex4(cp));
        // A low surrogate is valid only as the second half of a pair, which is consumed below, so
        // one met here stands alone.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(*(error_ = Error::SyntaxError));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // A high surrogate must be followed by the escape of a low one.
          if (pos_ >= n || (text_[pos_] == '\\' && pos_ + 1 >= n)) return fail(*(error_ = Error::UnexpectedEndOfInput));
          if (text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return fail(*(error_ = Error::SyntaxError));
          pos_ += 2;
          std::uint32_t lo;
          TRY_VOID(hex4(lo));
          if (lo < 0xDC00 || lo > 0xDFFF) return fail(*(error_ = Error::SyntaxError));
          // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        }
        appendUtf8(scratch, cp);
        break;
      }
      default: return fail(*(error_ = Error::SyntaxError));
    }
  }
  return fail(*(error_ = Error::UnexpectedEndOfInput));
}

// Used mostly to read a scalar whose type the caller will refuse, so that its syntax errors come
// first. Containers are left untouched, and the caller then reports UnexpectedToken at the opening
// bracket. The cursor must be where valueStart left it.
Status Reader::lexScalarOf(Type t) {
  switch (t) {
    case Type::String: return lexString(scratch_).map([](std::string_view) {});
    case Type::Number: return lexNumber().map([](std::string_view) {});
    case Type::Bool: return lexLiteral(text_[pos_] == 't' ? "true" : "false");
    case Type::Null: return lexLiteral("null");
    case Type::Array:
    case Type::Object: break;
  }
  return {};
}

Status Reader::beginObject() {
  Type t = TRY(valueStart());
  if (t == Type::Object) return enter(true);
  TRY_VOID(lexScalarOf(t));
  return fault(Error::UnexpectedToken);
}

Status Reader::beginArray() {
  Type t = TRY(valueStart());
  if (t == Type::Array) return enter(false);
  TRY_VOID(lexScalarOf(t));
  return fault(Error::UnexpectedToken);
}

Result<std::optional<std::string_view>> Reader::nextKey() {
  if (error_) return fail(*error_);
  // `pending_` here means the previous key's value was never read or skipped.
  if (stack_.empty() || !stack_.back().object || pending_) return fail(*(error_ = Error::Unexpected));
  // Stays valid through the key's lexing, which does not touch the stack. It must not be used once
  // the frame is popped.
  Frame& f = stack_.back();
  skipWs();
  if (pos_ >= text_.size()) return fail(*(error_ = Error::UnexpectedEndOfInput));
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    stack_.pop_back();
    afterValue();
    return std::optional<std::string_view>();
  }
  // From the second member on a comma is required, and after it only a quote will do, so
  // `{"a":1,}` fails at the brace.
  if (f.any) {
    if (c != ',') return fail(*(error_ = Error::SyntaxError));
    ++pos_;
    skipWs();
    if (pos_ >= text_.size()) return fail(*(error_ = Error::UnexpectedEndOfInput));
    c = text_[pos_];
  }
  if (c != '"') return fail(*(error_ = Error::SyntaxError));
  // Keys decode into their own buffer, apart from the one for string values.
  std::string_view key = TRY(lexString(key_));
  skipWs();
  if (pos_ >= text_.size()) return fail(*(error_ = Error::UnexpectedEndOfInput));
  if (text_[pos_] != ':') return fail(*(error_ = Error::SyntaxError));
  ++pos_;
  f.any = true;
  pending_ = true;
  return std::optional<std::string_view>(key);
}

Result<bool> Reader::nextElement() {
  if (error_) return fail(*error_);
  if (stack_.empty() || stack_.back().object || pending_) return fail(*(error_ = Error::Unexpected));
  Frame& f = stack_.back();
  skipWs();
  if (pos_ >= text_.size()) return fail(*(error_ = Error::UnexpectedEndOfInput));
  char c = text_[pos_];
  if (c == ']' ) {
    // "[1,]" never gets here: after a comma an element is due.
    ++pos_;
    stack_.pop_back();
    afterValue();
    return false;
  }
  if (f.any) {
    if (c != ',') return fail(*(error_ = Error::SyntaxError));
    ++pos_;
  }
  f.any = true;
  // Only announces the element; its first byte is checked when it is read. Asking again before
  // reading it is Unexpected.
  pending_ = true;
  return true;
}

Result<Type> Reader::peek() { return valueStart(); }

Result<bool> Reader::readNull() {
  Type t = TRY(valueStart());
  if (t != Type::Null) return false;
  TRY_VOID(lexLiteral("null"));
  afterValue();
  return true;
}

// Expects valueStart to have just reported an array. Elements go through numberToUnsigned without
// strict, so 65 and 6.5e1 both append the byte 65, while 256 is Overflow.
Status Reader::readByteArray(std::string& out) {
  TRY_VOID(enter(false));
  out.clear();
  while (TRY(nextElement())) {
    Type t = TRY(valueStart());
    if (t != Type::Number) {
      TRY_VOID(lexScalarOf(t));
      return fault(Error::UnexpectedToken);
    }
    std::string_view num = TRY(lexNumber());
    afterValue();
    auto b = numberToUnsigned(num, 255);
    if (!b) return fault(b.error());
    out.push_back(static_cast<char>(*b));
  }
  return {};
}

Result<std::string> Reader::readString(StringOptions opts) {
  Type t = TRY(valueStart());
  if (t == Type::String) {
    std::string_view s = TRY(lexString(scratch_));
    afterValue();
    return std::string(s);
  }
  if (t == Type::Array && opts.byteArray) {
    std::string out;
    TRY_VOID(readByteArray(out));
    return out;
  }
  TRY_VOID(lexScalarOf(t));
  return fail(*(error_ = Error::UnexpectedToken));
}

Result<std::optional<std::string>> Reader::readOptionalString(StringOptions opts) {
  // readNull consumes nothing unless it finds a null, so readString then meets the same value.
  if (TRY(readNull())) return std::optional<std::string>();
  return std::optional<std::string>(TRY(readString(opts)));
}

// The value is consumed before its range is judged, so the cursor is already past it when Overflow
// or InvalidNumber is reported.
Result<std::uint64_t> Reader::readUnsigned(std::uint64_t max, IntOptions opts) {
  Type t = TRY(valueStart());
  std::string_view num;
  if (t == Type::Number) {
    num = TRY(lexNumber());
  } else if (t == Type::String && opts.fromString) {
    num = TRY(lexString(scratch_));
    if (!isNumberText(num)) return fail(*(error_ = Error::InvalidCharacter));
  } else {
    TRY_VOID(lexScalarOf(t));
    return fail(*(error_ = Error::UnexpectedToken));
  }
  afterValue();
  auto v = numberToUnsigned(num, max, opts.strict);
  if (!v) error_ = v.error();
  return v;
}

Result<std::uint32_t> Reader::readU32(IntOptions opts) {
  return readUnsigned(UINT32_MAX, opts).map([](std::uint64_t v) { return static_cast<std::uint32_t>(v); });
}

Result<std::uint64_t> Reader::readU64(IntOptions opts) { return readUnsigned(UINT64_MAX, opts); }

Result<bool> Reader::readBool() {
  Type t = TRY(valueStart());
  if (t == Type::Bool) {
    // Taken before lexLiteral moves the cursor off the first letter.
    bool v = text_[pos_] == 't';
    TRY_VOID(lexLiteral(v ? "true" : "false"));
    afterValue();
    return v;
  }
  TRY_VOID(lexScalarOf(t));
  return fail(*(error_ = Error::UnexpectedToken));
}

Result<std::string_view> Reader::readNumber() {
  Type t = TRY(valueStart());
  if (t == Type::Number) {
    std::string_view num = TRY(lexNumber());
    afterValue();
    return num;
  }
  TRY_VOID(lexScalarOf(t));
  return fail(*(error_ = Error::UnexpectedToken));
}

Result<std::size_t> Reader::readEnum(std::span<const std::string_view> names, bool ordinal) {
  Type t = TRY(valueStart());
  if (t == Type::String) {
    std::string_view s = TRY(lexString(scratch_));
    afterValue();
    for (std::size_t i = 0; i < names.size(); ++i)
      if (names[i] == s) return i;
    return fail(*(error_ = Error::InvalidEnumTag));
  }
  if (t == Type::Number && ordinal) {
    std::string_view num = TRY(lexNumber());
    afterValue();
    // An empty list needs its own case because names.size() - 1 would wrap to the largest value
    // and let any ordinal through. Each conversion failure, such as -1, 1.5 or an index too large,
    // becomes InvalidEnumTag below.
    auto v = names.empty() ? Result<std::uint64_t>(fail(Error::InvalidEnumTag)) : numberToUnsigned(num, names.size() - 1);
    if (!v) return fail(*(error_ = Error::InvalidEnumTag));
    return static_cast<std::size_t>(*v);
  }
  TRY_VOID(lexScalarOf(t));
  return fail(*(error_ = Error::UnexpectedToken));
}

Status Reader::skipValue() {
  Type t = TRY(valueStart());
  if (t != Type::Object && t != Type::Array) {
    TRY_VOID(lexScalarOf(t));
    afterValue();
    return {};
  }
  // Depth before entering; the loop ends once the container opened here is popped again. Nested
  // ones only grow `stack_`, so deep input costs heap rather than call stack.
  const std::size_t base = stack_.size();
  TRY_VOID(enter(t == Type::Object));
  while (stack_.size() > base) {
    // False means a container has just closed and been popped, so the depth is tested again before
    // anything else is read.
    bool more = stack_.back().object ? TRY(nextKey()).has_value() : TRY(nextElement());
    if (!more) continue;
    Type u = TRY(valueStart());
    if (u == Type::Object || u == Type::Array) {
      TRY_VOID(enter(u == Type::Object));
    } else {
      TRY_VOID(lexScalarOf(u));
      afterValue();
    }
  }
  return {};
}

Status Reader::end() {
  if (error_) return fail(*error_);
  if (!done_) return fault(Error::Unexpected);
  skipWs();
  if (pos_ != text_.size()) return fault(Error::SyntaxError);
  return {};
}

// --- Fields --------------------------------------------------------------------

Fields::Fields(std::initializer_list<Field> fields, Unknown unknown) : unknown_(unknown) {
  // Each field owns one bit of a 64-bit mask, so a longer list could be neither stored nor
  // tracked.
  if (fields.size() > names_.size()) std::abort();
  for (const Field& f : fields) {
    if (f.required) required_ |= std::uint64_t{1} << count_;
    names_[count_++] = f.name;
  }
}

// Marks the key as seen at once, before its value is read. Unknown keys leave no mark, which is
// why repeats of them go unnoticed under Skip.
Result<std::size_t> Fields::match(std::string_view key) {
  for (std::size_t i = 0; i < count_; ++i) {
    if (names_[i] != key) continue;
    if (seen(i)) return fail(Error::DuplicateField);
    seen_ |= std::uint64_t{1} << i;
    return i;
  }
  if (unknown_ == Unknown::Reject) return fail(Error::UnknownField);
  return kSkip;
}

Status Fields::finish() const {
  // Bits required but not seen: with fields 0 and 2 required (101) and only field 0 seen (001),
  // 100 is left.
  if ((required_ & ~seen_) != 0) return fail(Error::MissingField);
  return {};
}

// --- untyped tree -------------------------------------------------------------

Type Value::type() const { return doc_->nodes_[index_].type; }

const std::string* Value::string() const {
  const auto& n = doc_->nodes_[index_];
  return n.type == Type::String ? &n.text : nullptr;
}

const std::string* Value::numberText() const {
  const auto& n = doc_->nodes_[index_];
  return n.type == Type::Number ? &n.text : nullptr;
}

bool Value::boolean() const { return doc_->nodes_[index_].boolean; }

std::size_t Value::size() const { return doc_->nodes_[index_].count; }

// A container's first child is the node right after it, and each node's `end` is the index of its
// next sibling. In [1,[2,3],4] the nodes are 0 to 5, and child(2) goes 1, 2, 5, skipping the inner
// array in one hop. `i` must be below size(); the cost grows with `i`, so items() suits a full
// walk better.
std::size_t Value::child(std::size_t i) const {
  std::size_t c = index_ + 1;
  while (i-- > 0) c = doc_->nodes_[c].end;
  return c;
}

Value Value::at(std::size_t i) const { return Value(doc_, child(i)); }

std::vector<Value> Value::items() const {
  std::vector<Value> out;
  const auto& n = doc_->nodes_[index_];
  out.reserve(n.count);
  std::size_t c = index_ + 1;
  for (std::size_t i = 0; i < n.count; ++i) {
    out.push_back(Value(doc_, c));
    c = doc_->nodes_[c].end;
  }
  return out;
}

const std::string& Value::key() const { return doc_->nodes_[index_].key; }

const std::string& Value::keyAt(std::size_t i) const { return doc_->nodes_[child(i)].key; }

// Linear in the number of direct members; nested objects are hopped over through `end`. parse
// refuses repeated keys, so at most one member can match.
std::optional<Value> Value::find(std::string_view key) const {
  const auto& n = doc_->nodes_[index_];
  if (n.type != Type::Object) return std::nullopt;
  std::optional<Value> found;
  std::size_t c = index_ + 1;
  for (std::size_t i = 0; i < n.count; ++i) {
    if (doc_->nodes_[c].key == key) found = Value(doc_, c);
    c = doc_->nodes_[c].end;
  }
  return found;
}

const std::string* Value::findString(std::string_view key) const {
  auto v = find(key);
  return v ? v->string() : nullptr;
}

Result<Document> parse(std::string_view text) {
  Document doc;
  auto& nodes = doc.nodes_;
  Reader r(text);
  std::vector<std::size_t> open;  // indices of the containers being read
  // Whether two members of the closed object at `index` share a key.
  std::vector<std::string_view> keys;
  // Runs after the object's `end` is set and its members are complete. Sorting puts equal keys
  // side by side, which avoids comparing each pair. The views point into the nodes' own strings,
  // so no node may be added while they are in use.
  auto repeatsKey = [&](std::size_t index) {
    const std::size_t count = nodes[index].count;
    if (count < 2) return false;
    keys.clear();
    for (std::size_t c = index + 1, i = 0; i < count; ++i, c = nodes[c].end) keys.push_back(nodes[c].key);
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) != keys.end();
  };
  // Each turn either closes the innermost open container or adds one node. Nodes are appended
  // before their children, which gives the parent-first order that Value relies on.
  while (true) {
    std::string key;
    if (!open.empty()) {
      std::size_t parent = open.back();
      bool more;
      if (nodes[parent].type == Type::Object) {
        auto k = TRY(r.nextKey());
        more = k.has_value();
        // Copied because the view from nextKey does not outlast the next reader call.
        if (more) key.assign(*k);
      } else {
        more = TRY(r.nextElement());
      }
      if (!more) {
        // All descendants have been appended by now, so the array's size is the index just past
        // the last one.
        nodes[parent].end = nodes.size();
        if (nodes[parent].type == Type::Object && repeatsKey(parent)) {
          return fail(Error::DuplicateField);
        }
        open.pop_back();
        // The top-level container has closed; a top-level scalar leaves through the break at the
        // bottom.
        if (open.empty()) break;
        continue;
      }
      ++nodes[parent].count;
    }
    Type t = TRY(r.peek());
    std::size_t index = nodes.size();
    nodes.push_back({t});
    // Nodes are reached by index because push_back may move the array and leave references
    // dangling.
    nodes[index].key = std::move(key);
    switch (t) {
      case Type::Null: TRY(r.readNull()); break;
      case Type::Bool: nodes[index].boolean = TRY(r.readBool()); break;
      case Type::Number: nodes[index].text.assign(TRY(r.readNumber())); break;
      case Type::String: nodes[index].text = TRY(r.readString()); break;
      case Type::Object: TRY_VOID(r.beginObject()); break;
      case Type::Array: TRY_VOID(r.beginArray()); break;
    }
    if (t == Type::Object || t == Type::Array) {
      open.push_back(index);
    } else {
      // A scalar has no descendants, so its next sibling follows directly.
      nodes[index].end = index + 1;
      if (open.empty()) break;
    }
  }
  TRY_VOID(r.end());
  return doc;
}

}  // namespace base::json
