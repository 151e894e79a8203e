#include "base/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base::json {
namespace {

// Results are rendered as text: the value, or "!" and the error name.
template <class T>
std::string show(const Result<T>& r) {
  // The "!" prefix lets one string column hold both outcomes, so no wanted value in the tables may
  // itself start with "!".
  if (!r) return "!" + std::string(errorName(r.error()));
  // This has to be `if constexpr`: std::to_string has no overload for strings, so the last branch
  // must be discarded for them, not merely skipped at run time.
  if constexpr (std::is_same_v<T, std::string>) {
    return *r;
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    // The first `*` opens the Result and the second the optional. The marker keeps null apart from
    // an empty string, which renders as "".
    return r->has_value() ? **r : "<absent>";
  } else {
    // A bool is promoted to int here, so true prints as "1" and false as "0".
    return std::to_string(*r);
  }
}

std::string show(const Status& s) { return s ? "ok" : "!" + std::string(errorName(s.error())); }

// Reads one value with `read`, then requires the end of the document.
template <class F>
auto whole(std::string_view doc, F read) {
  Reader r(doc);
  auto v = read(r);
  if (v) {
    // The error is rewrapped in the type of `v` because both returns must agree for the deduced
    // return type. For "{}{}" the skip itself succeeds on the first object and this check supplies
    // the SyntaxError.
    if (Status e = r.end(); !e) return decltype(v)(fail(e.error()));
  }
  return v;
}

// Owning strings rather than views: some documents are built from temporaries, and some values
// hold a NUL byte.
struct Case {
  std::string doc;
  std::string want;
};

TEST(JsonReader, Integers) {
  struct IntCase {
    std::string doc;
    int width;  // 32 or 64
    IntOptions opts;
    std::string want;
  };
  const IntOptions strict{.strict = true};
  const IntOptions str{.fromString = true};
  // Results must be exact. 184467440737095516150e-1 has one digit too many for 64 bits, yet
  // shifting by the exponent leaves 18446744073709551615, which fits. 1.0000000000000000000001
  // would round to 1 as a double but must still count as a fraction. Zero stays zero even when the
  // exponent's own digits overflow. Near the end, "1.e3" meets a wrong character and is
  // SyntaxError, while "1." merely stops too soon and is UnexpectedEndOfInput.
  const std::vector<IntCase> cases = {
      {"0", 32, {}, "0"},
      {"4294967295", 32, {}, "4294967295"},
      {"4294967296", 32, {}, "!Overflow"},
      {"4294967296", 64, {}, "4294967296"},
      {"18446744073709551615", 64, {}, "18446744073709551615"},
      {"18446744073709551616", 64, {}, "!Overflow"},
      {"99999999999999999999999", 64, {}, "!Overflow"},
      {"-1", 32, {}, "!Overflow"},
      {"-0", 32, {}, "0"},
      {"1.5", 32, {}, "!InvalidNumber"},
      {"-0.5", 32, {}, "!InvalidNumber"},
      {"2.0", 32, {}, "2"},
      {"1e3", 32, {}, "1000"},
      {"1.5E+1", 32, {}, "15"},
      {"1500e-2", 32, {}, "15"},
      {"1e-1", 32, {}, "!InvalidNumber"},
      {"1.0000000000000000000001", 64, {}, "!InvalidNumber"},
      {"184467440737095516150e-1", 64, {}, "18446744073709551615"},
      {"1e400", 64, {}, "!Overflow"},
      {"0.000e99999999999999999999", 64, {}, "0"},
      {"2.0", 32, strict, "!InvalidNumber"},
      {"1e0", 32, strict, "!InvalidNumber"},
      {"7", 32, strict, "7"},
      {"\"42\"", 32, str, "42"},
      {"\"2.0\"", 32, str, "2"},
      {"\"4294967296\"", 32, str, "!Overflow"},
      {"\"1.5\"", 32, str, "!InvalidNumber"},
      {"\"abc\"", 32, str, "!InvalidCharacter"},
      {"\" 1\"", 32, str, "!InvalidCharacter"},
      {"\"\"", 32, str, "!InvalidCharacter"},
      {"\"01\"", 32, str, "!InvalidCharacter"},
      {"\"42\"", 32, {}, "!UnexpectedToken"},
      {"true", 32, {}, "!UnexpectedToken"},
      {"null", 32, {}, "!UnexpectedToken"},
      {"[1]", 32, {}, "!UnexpectedToken"},
      {"01", 32, {}, "!SyntaxError"},
      {"+1", 32, {}, "!SyntaxError"},
      {".5", 32, {}, "!SyntaxError"},
      {"1.e3", 32, {}, "!SyntaxError"},
      {"1.", 32, {}, "!UnexpectedEndOfInput"},
      {"-", 32, {}, "!UnexpectedEndOfInput"},
      {"1e", 32, {}, "!UnexpectedEndOfInput"},
  };
  for (const auto& c : cases) {
    // `show` is applied inside each arm because the two reads return different Result types, which
    // the conditional operator could not join.
    std::string got = c.width == 32 ? show(whole(c.doc, [&](Reader& r) { return r.readU32(c.opts); }))
                                    : show(whole(c.doc, [&](Reader& r) { return r.readU64(c.opts); }));
    EXPECT_EQ(got, c.want) << c.doc;
  }
}

TEST(JsonReader, Strings) {
  const std::vector<Case> cases = {
      {R"("abc")", "abc"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"\xff\xc3(\x7f\"", "\xff\xc3(\x7f"},  // bytes pass through unvalidated
      {R"("\ud83d")", "!SyntaxError"},
      {R"("\ud83d\n")", "!SyntaxError"},
      {R"("\ud83d\u0041")", "!SyntaxError"},
      {R"("\ude00")", "!SyntaxError"},
      {"\"a\x01\"", "!SyntaxError"},
      {"\"a\nb\"", "!SyntaxError"},
      {R"("\x")", "!SyntaxError"},
      {R"("\u12g4")", "!SyntaxError"},
      {R"("abc)", "!UnexpectedEndOfInput"},
      {R"("ab\)", "!UnexpectedEndOfInput"},
      {R"("\u12)", "!UnexpectedEndOfInput"},
      {R"("\ud83d\)", "!UnexpectedEndOfInput"},
      {"5", "!UnexpectedToken"},
      {"null", "!UnexpectedToken"},
      {"{}", "!UnexpectedToken"},
      {"[104]", "!UnexpectedToken"},
      {"nul", "!UnexpectedEndOfInput"},  // the token is read before its type is judged
  };
  for (const auto& c : cases) EXPECT_EQ(show(whole(c.doc, [](Reader& r) { return r.readString(); })), c.want) << c.doc;

  // Elements are held to 255, so 256 and -1 are both Overflow. The two-byte result is given an
  // explicit length because its first byte is NUL and would otherwise end the literal.
  const std::vector<Case> bytes = {
      {"[104, 105]", "hi"},
      {"[]", ""},
      {"[0,255]", std::string("\0\xff", 2)},
      {R"("plain")", "plain"},
      {"[256]", "!Overflow"},
      {"[-1]", "!Overflow"},
      {"[1.5]", "!InvalidNumber"},
      {R"(["a"])", "!UnexpectedToken"},
      {"[104,]", "!SyntaxError"},
      {"[104", "!UnexpectedEndOfInput"},
  };
  for (const auto& c : bytes)
    EXPECT_EQ(show(whole(c.doc, [](Reader& r) { return r.readString({.byteArray = true}); })), c.want) << c.doc;

  EXPECT_EQ(show(whole("null", [](Reader& r) { return r.readOptionalString(); })), "<absent>");
  EXPECT_EQ(show(whole(R"("")", [](Reader& r) { return r.readOptionalString(); })), "");
}

TEST(JsonReader, EnumsAndBools) {
  // Static storage lets the captureless lambda below name the array.
  static constexpr std::string_view kinds[] = {"file", "directory", "symlink", "hardlink"};
  // With four names the ordinals run from 0 to 3, so 4 is the first one refused. Range and
  // fraction faults in an ordinal surface as InvalidEnumTag, not as the Overflow or InvalidNumber
  // of a plain integer read. 1.0 is whole and so selects index 1.
  const std::vector<Case> cases = {
      {R"("file")", "0"},      {R"("hardlink")", "3"},        {"3", "3"},
      {"1.0", "1"},            {R"("File")", "!InvalidEnumTag"}, {R"("")", "!InvalidEnumTag"},
      {"4", "!InvalidEnumTag"}, {"-1", "!InvalidEnumTag"},     {"1.5", "!InvalidEnumTag"},
      {"true", "!UnexpectedToken"}, {"null", "!UnexpectedToken"}, {"[]", "!UnexpectedToken"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(whole(c.doc, [](Reader& r) { return r.readEnum(kinds); })), c.want) << c.doc;

  // Nothing is coerced: neither the number 1 nor the string "true" passes as a bool.
  const std::vector<Case> bools = {
      {"true", "1"}, {"false", "0"}, {"1", "!UnexpectedToken"}, {R"("true")", "!UnexpectedToken"}, {"fals", "!UnexpectedEndOfInput"},
  };
  for (const auto& c : bools) EXPECT_EQ(show(whole(c.doc, [](Reader& r) { return r.readBool(); })), c.want) << c.doc;
}

TEST(JsonReader, SyntaxThroughSkip) {
  // Nesting this deep would risk exhausting the call stack if skipping used one call per level.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Objects get their own deep case because each level goes through a key as well as a value. The
  // lambda is called on the spot so that the string can be const.
  const std::string deepObjects = [] {
    std::string s;
    for (int i = 0; i < 50000; ++i) s += R"({"a":)";
    s += "1";
    for (int i = 0; i < 50000; ++i) s += "}";
    return s;
  }();
  // The split between the two errors depends on whether more text could have mended the document:
  // {"a":1, is cut short, but {"a":1,} has a comma before its close. In the same way "tru" is
  // unfinished and "trux" is wrong. A byte order mark and a form feed do not count as white space.
  const std::vector<Case> cases = {
      {R"([1,{"a":[true,false,null,"x\u0041",-1.5e3,{}]},[]])", "ok"},
      {"{\"a\":1}\n \t\r", "ok"},
      {"0", "ok"},
      {deep, "ok"},
      {deepObjects, "ok"},
      {std::string(100000, '['), "!UnexpectedEndOfInput"},
      {"", "!UnexpectedEndOfInput"},
      {"   ", "!UnexpectedEndOfInput"},
      {"{", "!UnexpectedEndOfInput"},
      {R"({"a")", "!UnexpectedEndOfInput"},
      {R"({"a":)", "!UnexpectedEndOfInput"},
      {R"({"a":1)", "!UnexpectedEndOfInput"},
      {R"({"a":1,)", "!UnexpectedEndOfInput"},
      {"tru", "!UnexpectedEndOfInput"},
      {R"({"a":1,})", "!SyntaxError"},
      {"[1,]", "!SyntaxError"},
      {"[,1]", "!SyntaxError"},
      {"[1 2]", "!SyntaxError"},
      {R"({"a" 1})", "!SyntaxError"},
      {R"({"a":1 "b":2})", "!SyntaxError"},
      {"{1:2}", "!SyntaxError"},
      {"{'a':1}", "!SyntaxError"},
      {"[}", "!SyntaxError"},
      {"{]", "!SyntaxError"},
      {"]", "!SyntaxError"},
      {"trux", "!SyntaxError"},
      {"True", "!SyntaxError"},
      {"[1]x", "!SyntaxError"},
      {"{}{}", "!SyntaxError"},
      {"\xef\xbb\xbf{}", "!SyntaxError"},
      {R"(["\ud800"])", "!SyntaxError"},
      {"[\"\t\"]", "!SyntaxError"},
      {"[01]", "!SyntaxError"},
      {"[1,\f2]", "!SyntaxError"},
  };
  // The message is cut to 40 bytes so that a failing deep case does not print its whole document.
  for (const auto& c : cases)
    EXPECT_EQ(show(whole(c.doc, [](Reader& r) { return r.skipValue(); })), c.want) << c.doc.substr(0, 40);
}

// A version-record-like reader: required identifier and channel, optional
// nullable name, every other key skipped.
Result<std::string> readIdentity(std::string_view doc) {
  Reader r(doc);
  // A field's position in this list is the index handed to the lambda, so reordering the list
  // means renumbering the switch below.
  Fields f({{"identifier", true}, {"channel", true}, {"name"}}, Unknown::Skip);
  std::string id, channel;
  std::optional<std::string> name;
  // The return type must be spelled out: `return {}` gives nothing to deduce from, and readObject
  // takes its own return type from it.
  TRY_VOID(readObject(r, f, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: id = TRY(r.readString()); break;
      case 1: channel = TRY(r.readString()); break;
      // A null name and a missing name give the same result, yet null still marks the key as seen,
      // so a second "name" after it is DuplicateField.
      default: name = TRY(r.readOptionalString()); break;
    }
    return {};
  }));
  // This runs after readObject has checked for required keys, so {"identifier":"a"} x reports
  // MissingField and not the stray text.
  TRY_VOID(r.end());
  return id + "/" + channel + "/" + name.value_or("<absent>");
}

TEST(JsonReader, OpenKeySet) {
  const std::vector<Case> cases = {
      {R"({"identifier":"a","channel":"b","name":"n"})", "a/b/n"},
      {R"( { "channel" : "b" , "identifier" : "a" } )", "a/b/<absent>"},
      {R"({"identifier":"a","channel":"b","name":null})", "a/b/<absent>"},
      {R"({"\u0069dentifier":"a","channel":"b"})", "a/b/<absent>"},
      {R"({"x":{"y":[1,{"z":2}]},"x":3,"identifier":"a","x":null,"channel":"b"})", "a/b/<absent>"},
      {R"({"identifier":"a"})", "!MissingField"},
      {R"({"identifier":"a","identifier":"a","channel":"b"})", "!DuplicateField"},
      {R"({"identifier":"a","\u0069dentifier":"b","channel":"b"})", "!DuplicateField"},
      {R"({"name":null,"name":"n","identifier":"a","channel":"b"})", "!DuplicateField"},
      {R"({"identifier":5,"channel":"b"})", "!UnexpectedToken"},
      {R"({"identifier":null,"channel":"b"})", "!UnexpectedToken"},
      {R"({"identifier":"a","channel":"b","name":[]})", "!UnexpectedToken"},
      {"[]", "!UnexpectedToken"},
      {R"("x")", "!UnexpectedToken"},
      {"", "!UnexpectedEndOfInput"},
      // Document order decides.
      {R"({"identifier":"a","identifier":@)", "!DuplicateField"},
      {R"({"identifier":5,@)", "!UnexpectedToken"},
      {R"({"identifier":"a",@)", "!SyntaxError"},
      {R"({"x":[1,@],"identifier":"a","identifier":"a"})", "!SyntaxError"},
      {R"({"identifier":"a"} x)", "!MissingField"},
      {R"({"identifier":"a","channel":"b"} x)", "!SyntaxError"},
      {R"({"identifier":"a","channel":"b"})", "a/b/<absent>"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(readIdentity(c.doc)), c.want) << c.doc;
}

// A closed reader with a nested array of closed objects, like the recipe.
Result<std::string> readClosed(std::string_view doc) {
  Reader r(doc);
  // The two levels need separate sets. readObject resets the set it is given, so sharing one would
  // forget the outer keys already seen while an entry is read.
  Fields top({{"schema_version", true}, {"id", true}, {"size"}, {"entries"}}, Unknown::Reject);
  Fields entry({{"path", true}, {"mode"}}, Unknown::Reject);
  std::string out;
  TRY_VOID(readObject(r, top, [&](std::size_t i) -> Status {
    switch (i) {
      // Pieces are appended as members arrive, so the output also shows document order: with id
      // first, the text becomes " id=xv1".
      case 0: out += "v" + std::to_string(TRY(r.readU32())); break;
      case 1: out += " id=" + TRY(r.readString()); break;
      case 2: out += " size=" + std::to_string(TRY(r.readU64())); break;
      case 3:
        TRY_VOID(r.beginArray());
        // The loop ends when nextElement has consumed the closing bracket, which leaves the array
        // as the one value this case must consume.
        while (TRY(r.nextElement())) {
          // Reusing `entry` works because it is reset for each element, so "path" in two entries
          // is no repeat. A TRY inside the inner lambda leaves just that lambda; the outer
          // TRY_VOID carries the error further.
          TRY_VOID(readObject(r, entry, [&](std::size_t j) -> Status {
            if (j == 0) out += " " + TRY(r.readString());
            else out += ":" + std::to_string(TRY(r.readU32()));
            return {};
          }));
        }
        break;
    }
    return {};
  }));
  TRY_VOID(r.end());
  return out;
}

TEST(JsonReader, ClosedKeySet) {
  // An unknown key is refused before its value is looked at, so {"zzz":@ is UnknownField. An
  // entry's missing path is reported when that entry closes, ahead of the bad byte after it; when
  // the entry is complete, that same byte is SyntaxError.
  const std::vector<Case> cases = {
      {R"({"schema_version":1,"id":"x","entries":[{"path":"a","mode":493},{"path":"b"}]})", "v1 id=x a:493 b"},
      {R"({"id":"x","schema_version":1.0,"size":18446744073709551615})", " id=xv1 size=18446744073709551615"},
      {R"({"schema_version":1,"id":"x","extra":null})", "!UnknownField"},
      {R"({"zzz":1})", "!UnknownField"},
      {R"({"zzz":@)", "!UnknownField"},
      {R"({"schema_version":1})", "!MissingField"},
      {R"({"schema_version":1,"id":"x","entries":[{"path":"a","path":"b"}]})", "!DuplicateField"},
      {R"({"schema_version":1,"id":"x","entries":[{"path":"a","other":1}]})", "!UnknownField"},
      {R"({"schema_version":1,"id":"x","entries":[{"mode":1}]})", "!MissingField"},
      {R"({"schema_version":1,"id":"x","entries":[{"mode":1},@]})", "!MissingField"},
      {R"({"schema_version":1,"id":"x","entries":[{"path":"a"},@]})", "!SyntaxError"},
      {R"({"schema_version":1,"id":"x","entries":[5]})", "!UnexpectedToken"},
      {R"({"schema_version":1,"id":"x","entries":{}})", "!UnexpectedToken"},
      {R"({"schema_version":-1,"id":"x"})", "!Overflow"},
      {R"({"schema_version":4294967296,"id":"x"})", "!Overflow"},
      {R"({"schema_version":1.5,"id":"x"})", "!InvalidNumber"},
      {R"({"schema_version":"1","id":"x"})", "!UnexpectedToken"},
  };
  for (const auto& c : cases) EXPECT_EQ(show(readClosed(c.doc)), c.want) << c.doc;
}

TEST(JsonReader, ErrorsStick) {
  // The fault sits at the first value, with a well-formed member after it, to show that the reader
  // does not recover and carry on.
  Reader r(R"({"a":@,"b":1})");
  ASSERT_TRUE(r.beginObject());
  ASSERT_TRUE(r.nextKey());
  EXPECT_EQ(show(r.readU32()), "!SyntaxError");
  auto key = r.nextKey();
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error(), Error::SyntaxError);
  // Without the kept error, end() in the middle of an object would be a call out of order and give
  // a different error.
  EXPECT_EQ(show(r.end()), "!SyntaxError");
}

TEST(JsonReader, UntypedTree) {
  auto doc = parse(R"( {"list":[1,-2.5e3,{"y":null}],"flag":true,"k\u0065y":"v","mainProcess":"go"} )");
  ASSERT_TRUE(doc) << errorName(doc.error());
  Value root = doc->root();
  ASSERT_TRUE(root.isObject());
  EXPECT_EQ(root.size(), 4u);
  ASSERT_TRUE(root.findString("mainProcess"));
  EXPECT_EQ(*root.findString("mainProcess"), "go");
  EXPECT_EQ(*root.findString("key"), "v");
  EXPECT_FALSE(root.find("missing"));
  EXPECT_EQ(root.findString("flag"), nullptr);
  EXPECT_TRUE(root.find("flag")->boolean());
  Value list = *root.find("list");
  ASSERT_TRUE(list.isArray());
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(*list.at(1).numberText(), "-2.5e3");
  EXPECT_EQ(list.at(2).keyAt(0), "y");
  EXPECT_EQ(list.at(2).at(0).type(), Type::Null);
  EXPECT_EQ(root.keyAt(3), "mainProcess");
  EXPECT_EQ(root.items().size(), 4u);

  auto array = parse("[\"a\"]");
  ASSERT_TRUE(array);
  EXPECT_FALSE(array->root().find("a"));
  EXPECT_EQ(array->root().findString("a"), nullptr);

  auto scalar = parse(" \"s\" ");
  ASSERT_TRUE(scalar);
  EXPECT_EQ(*scalar->root().string(), "s");

  const std::vector<Case> errors = {
      {"", "!UnexpectedEndOfInput"},
      {R"({"a":1} x)", "!SyntaxError"},
      {R"({"a":[1,2)", "!UnexpectedEndOfInput"},
      {std::string(200000, '[') + std::string(200000, ']'), "ok"},
      // A repeated key refuses the document, as the typed reads refuse it.
      {R"({"channel":"stable","name":"x","channel":"dev"})", "!DuplicateField"},
      {R"({"key":1,"k\u0065y":2})", "!DuplicateField"},
      {R"({"o":{"a":[],"b":{},"a":null}})", "!DuplicateField"},
      {R"([{"a":1},{"a":2}])", "ok"},
      {R"({"a":{"a":{"a":1}}})", "ok"},
  };
  for (const auto& c : errors) {
    auto d = parse(c.doc);
    EXPECT_EQ(d ? "ok" : "!" + std::string(errorName(d.error())), c.want) << c.doc.substr(0, 40);
  }
}

}  // namespace
}  // namespace base::json
