// JSON reading shared by every document: a pull reader that maps fields while
// it parses, so the first fault in document order decides the error, and a
// small untyped tree for the launcher's quick reads.
//
// Errors (all base::Error):
//   SyntaxError          malformed text: a bad character, escape, literal or
//                        number, a raw control byte in a string, a lone
//                        surrogate escape, a trailing comma, text after the
//                        top-level value
//   UnexpectedEndOfInput the text ends inside a value (or holds none)
//   UnexpectedToken      a well-formed value of the wrong JSON type (null too,
//                        where null is not accepted)
//   DuplicateField       a known key given a second time in one object (in
//                        the untyped tree: any key)
//   UnknownField         a key outside a closed key set
//   MissingField         a required key absent when its object closes
//   Overflow             an integer below 0 or above the field's width
//   InvalidNumber        a number with a non-zero fraction (or, with
//                        IntOptions::strict, any fraction or exponent)
//   InvalidCharacter     a string read as a number that is not number text
//   InvalidEnumTag       a tag string or ordinal outside the enumeration
//
// Strings are byte-transparent: bytes of 0x80 and above pass through
// unvalidated; \uXXXX escapes decode to UTF-8 (surrogate pairs combined).
// Nothing here recurses on nesting depth. Size caps are the caller's: read the
// document with a cap first (fs::readDocument or the Part's own reader).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace base::json {

struct IntOptions {
  // Refuse 2.0 and 2e0 (InvalidNumber); by default a number written with a
  // fraction or exponent is accepted when it is whole and in range.
  bool strict = false;
  // Also accept a JSON string holding number text ("42"); text that is not a
  // JSON number is InvalidCharacter.
  bool fromString = false;
};

struct StringOptions {
  // Also accept an array of integers 0..255 as the string's bytes.
  bool byteArray = false;
};

enum class Type : std::uint8_t { Null, Bool, Number, String, Array, Object };

// Pull reader over a whole document. The text must outlive the reader.
//
//   Reader r(text);
//   TRY_VOID(r.beginObject());
//   while (auto key = TRY(r.nextKey())) { ... read or skip one value ... }
//   TRY_VOID(r.end());
//
// Every read consumes exactly one value. A scalar of the wrong type is read
// whole before it is refused, so a malformed token is SyntaxError first. After
// an error the reader keeps returning that error; calls out of order (a value
// where a key is due, end() before the value is read) are Unexpected.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // --- containers ---
  // Next value must be an object / array; enters it.
  Status beginObject();
  Status beginArray();
  // Inside an object: the next key (escapes decoded; the view is valid until
  // the next call on this reader), or nullopt when the object closes.
  Result<std::optional<std::string_view>> nextKey();
  // Inside an array: true when another element follows (read it next), false
  // when the array closes.
  Result<bool> nextElement();

  // --- values ---
  // The JSON type of the next value, without consuming it (looks at its first
  // byte only; a byte that starts no value is SyntaxError).
  Result<Type> peek();
  // Consumes a null and returns true; returns false (consuming nothing) when
  // the next value is anything else.
  Result<bool> readNull();
  Result<std::string> readString(StringOptions opts = {});
  // null -> nullopt (null as absent); otherwise as readString.
  Result<std::optional<std::string>> readOptionalString(StringOptions opts = {});
  Result<std::uint32_t> readU32(IntOptions opts = {});
  Result<std::uint64_t> readU64(IntOptions opts = {});
  Result<bool> readBool();
  // A number's text as written (a view into the document).
  Result<std::string_view> readNumber();
  // A tag: one of `names` exactly (letter case matters) or, with `ordinal`,
  // its index as a number. Returns the index. Any other string or number is
  // InvalidEnumTag; another JSON type is UnexpectedToken.
  Result<std::size_t> readEnum(std::span<const std::string_view> names, bool ordinal = true);
  // Skips one value of any type and depth, checking its syntax.
  Status skipValue();

  // After the top-level value: only white space may remain (SyntaxError).
  Status end();

  // Byte offset of the next unread byte (for messages and tests).
  std::size_t offset() const { return pos_; }

 private:
  struct Frame {
    bool object;
    bool any;  // at least one member/element seen
  };
  Status fault(Error e);
  void skipWs();
  Result<Type> valueStart();
  void afterValue();
  Status enter(bool object);
  Status lexLiteral(std::string_view word);
  Result<std::string_view> lexNumber();
  Result<std::string_view> lexString(std::string& scratch);
  Status lexScalarOf(Type t);
  Result<std::uint64_t> readUnsigned(std::uint64_t max, IntOptions opts);
  Status readByteArray(std::string& out);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::vector<Frame> stack_;
  bool pending_ = true;  // a value is due (the top-level one at first)
  bool done_ = false;    // the top-level value has been consumed
  std::optional<Error> error_;
  std::string key_;      // decoded key with escapes
  std::string scratch_;  // decoded string values
};

// Converts JSON number text (already known to be well-formed) to an unsigned
// integer of at most `max`: Overflow, InvalidNumber as above.
Result<std::uint64_t> numberToUnsigned(std::string_view text, std::uint64_t max, bool strict = false);

// --- field sets --------------------------------------------------------------

struct Field {
  std::string_view name;
  bool required = false;
};

enum class Unknown : std::uint8_t {
  Reject,  // closed key set: UnknownField
  Skip,    // skipped with its value, however deep (also when repeated)
};

// The keys of one object: detects repeats of known keys and missing required
// keys. At most 64 fields; names must outlive the set.
class Fields {
 public:
  static constexpr std::size_t kSkip = static_cast<std::size_t>(-1);

  Fields(std::initializer_list<Field> fields, Unknown unknown);

  // Index of `key` in the field list; DuplicateField when already seen,
  // UnknownField (Reject) or kSkip (Skip) for a key outside the list.
  Result<std::size_t> match(std::string_view key);
  bool seen(std::size_t index) const { return (seen_ >> index) & 1; }
  // MissingField when a required field was not seen.
  Status finish() const;
  // Forget every seen key (to reuse the set for the next object).
  void reset() { seen_ = 0; }

 private:
  std::array<std::string_view, 64> names_{};
  std::size_t count_ = 0;
  std::uint64_t required_ = 0;
  std::uint64_t seen_ = 0;
  Unknown unknown_;
};

// Reads one object member by member: `fn(index)` is called for each known key
// and must consume its value; unknown keys are skipped or refused by the set;
// MissingField is checked when the object closes. `fields` is reset first.
// `fn` returns base::Status or a program's Status.
template <class F>
auto readObject(Reader& r, Fields& fields, F&& fn) -> std::invoke_result_t<F&, std::size_t> {
  using R = std::invoke_result_t<F&, std::size_t>;
  fields.reset();
  TRY_VOID(r.beginObject());
  while (auto key = TRY(r.nextKey())) {
    std::size_t i = TRY(fields.match(*key));
    if (i == Fields::kSkip) {
      TRY_VOID(r.skipValue());
    } else {
      R st = fn(i);
      if (!st) return st;
    }
  }
  TRY_VOID(fields.finish());
  return R{};
}

// --- untyped tree --------------------------------------------------------------

class Document;

// A borrowed view of one value of a Document.
class Value {
 public:
  Type type() const;
  bool isObject() const { return type() == Type::Object; }
  bool isArray() const { return type() == Type::Array; }
  // The decoded string, or nullptr when the value is not a string.
  const std::string* string() const;
  // The number's text as written, or nullptr when not a number.
  const std::string* numberText() const;
  // The value of a Bool (false for any other type).
  bool boolean() const;
  // Number of elements or members (0 for scalars).
  std::size_t size() const;
  // Element or member value `i` of an array or object.
  Value at(std::size_t i) const;
  // Every element or member value, in document order (one pass).
  std::vector<Value> items() const;
  // This value's key when its parent is an object ("" otherwise).
  const std::string& key() const;
  // Key of member `i` of an object.
  const std::string& keyAt(std::size_t i) const;
  // The object's member of that key, or nullopt when absent or when this is
  // not an object.
  std::optional<Value> find(std::string_view key) const;
  // Convenience: the member's string, or nullptr when absent or not a string.
  const std::string* findString(std::string_view key) const;

 private:
  friend class Document;
  Value(const Document* doc, std::size_t index) : doc_(doc), index_(index) {}
  std::size_t child(std::size_t i) const;
  const Document* doc_;
  std::size_t index_;
};

// A whole parsed document, stored flat (no recursion to build, walk or free).
class Document {
 public:
  Value root() const { return Value(this, 0); }

 private:
  friend class Value;
  friend Result<Document> parse(std::string_view text);
  struct Node {
    Type type;
    bool boolean = false;
    std::size_t count = 0;  // children
    std::size_t end = 0;    // index one past the last descendant
    std::string key;        // member key when the parent is an object
    std::string text;       // string value or number text
  };
  std::vector<Node> nodes_;
};

// Parses a whole document of any top-level type; only white space may follow.
// An object with the same key twice is DuplicateField, as in the typed reads,
// so that the two readers of one file never disagree (found when the object
// closes).
Result<Document> parse(std::string_view text);

}  // namespace base::json
