#include "base/json_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/json_reader.h"
#include "support/bundle_builder.h"

namespace base::json {
namespace {

// Runs `body` on a writer over a string and returns the text. finish() is checked with EXPECT, so
// the text is still returned and compared after a failure.
std::string written(Style style, const std::function<void(Writer&)>& body) {
  std::string out;
  StringSink sink(out);
  Writer w(sink, style);
  body(w);
  EXPECT_TRUE(w.finish());
  return out;
}

// One document with every kind of value, nesting and empty containers.
void sample(Writer& w) {
  w.beginObject();
  w.fieldU64("schema_version", 1);
  w.field("name", "a\"b\\c/d");
  w.fieldBool("ok", false);
  w.fieldNull("none");
  w.key("list");
  w.beginArray();
  // The largest 64-bit value, 20 digits long, exercises the full width of the number buffer.
  w.u64(18446744073709551615u);
  w.beginObject();
  w.fieldBool("t", true);
  w.endObject();
  w.beginArray();
  w.endArray();
  w.endArray();
  w.key("empty");
  w.beginObject();
  w.endObject();
  w.endObject();
}

TEST(JsonWriter, Golden) {
  EXPECT_EQ(written(Style::Compact, sample),
            R"({"schema_version":1,"name":"a\"b\\c/d","ok":false,"none":null,)"
            R"("list":[18446744073709551615,{"t":true},[]],"empty":{}})");
  EXPECT_EQ(written(Style::Pretty, sample),
            "{\n"
            "  \"schema_version\": 1,\n"
            "  \"name\": \"a\\\"b\\\\c/d\",\n"
            "  \"ok\": false,\n"
            "  \"none\": null,\n"
            "  \"list\": [\n"
            "    18446744073709551615,\n"
            "    {\n"
            "      \"t\": true\n"
            "    },\n"
            "    []\n"
            "  ],\n"
            "  \"empty\": {}\n"
            "}");
  // The install manifest's array shape.
  EXPECT_EQ(written(Style::Pretty,
                    [](Writer& w) {
                      w.beginObject();
                      w.key("data_path_versions");
                      w.beginArray();
                      w.u64(1);
                      w.endArray();
                      w.fieldOptional("install_root_name", std::nullopt);
                      w.endObject();
                    }),
            "{\n  \"data_path_versions\": [\n    1\n  ],\n  \"install_root_name\": null\n}");
  EXPECT_EQ(written(Style::Pretty, [](Writer& w) { w.string("x"); }), "\"x\"");
  // An empty container gets no line break even in pretty style, because close() breaks the line
  // only when the frame has a member.
  EXPECT_EQ(written(Style::Pretty, [](Writer& w) { w.beginObject(), w.endObject(); }), "{}");
}

TEST(JsonWriter, Escaping) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", R"("plain")"},
      {"\"\\/", R"("\"\\/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f\x80\xff\xc3\xa9", "\"\x7f\x80\xff\xc3\xa9\""},
      {"", R"("")"},
  };
  // Each input is checked on three paths, quote(), a string value and a key, which have to agree
  // on the escaping.
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(quote(in), want);
    EXPECT_EQ(written(Style::Compact, [&](Writer& w) { w.string(in); }), want);
    // Keys are escaped the same way.
    EXPECT_EQ(written(Style::Compact, [&](Writer& w) { w.beginObject(), w.fieldNull(in), w.endObject(); }),
              "{" + want + ":null}");
  }
}

TEST(JsonWriter, EveryByteReadsBack) {
  std::string all;
  // The loop counter is an int, since an 8-bit one could never reach 256 and end the loop.
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  for (Style style : {Style::Compact, Style::Pretty}) {
    std::string doc = written(style, [&](Writer& w) {
      w.beginObject();
      // The same 256 bytes serve as key and value, so both reader paths meet every byte, NUL and
      // invalid UTF-8 included.
      w.field(all, all);
      w.endObject();
    });
    Reader r(doc);
    ASSERT_TRUE(r.beginObject());
    auto key = r.nextKey();
    ASSERT_TRUE(key && *key);
    EXPECT_EQ(**key, all);
    auto value = r.readString();
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, all);
    ASSERT_TRUE(r.nextKey());
    EXPECT_TRUE(r.end());
  }
}

TEST(JsonWriter, CountingAndFdSinks) {
  std::string text = written(Style::Pretty, sample);

  CountingSink counter;
  Writer cw(counter, Style::Pretty);
  sample(cw);
  ASSERT_TRUE(cw.finish());
  EXPECT_EQ(counter.count(), text.size());

  std::string name = test_support::tempParent() + "/json_writer_test.XXXXXX";
  int fd = mkstemp(name.data());
  ASSERT_GE(fd, 0);
  unlink(name.c_str());
  {
    FdSink sink(fd, 7);  // smaller than many single writes
    Writer w(sink, Style::Pretty);
    sample(w);
    ASSERT_TRUE(w.finish());
  }
  std::string back(text.size() + 1, '\0');
  ssize_t n = pread(fd, back.data(), back.size(), 0);
  close(fd);
  ASSERT_GE(n, 0);
  back.resize(static_cast<std::size_t>(n));
  EXPECT_EQ(back, text);
}

// A sink that fails after its first write: the error reaches finish().
class FailingSink final : public Sink {
 public:
  Status write(std::string_view) override {
    if (writes_++ > 0) return fail(Error::NoSpaceLeft);
    return {};
  }
  int writes_ = 0;
};

TEST(JsonWriter, FirstSinkErrorIsKept) {
  FailingSink sink;
  Writer w(sink, Style::Compact);
  // The opening brace is the first write and succeeds; the quote that starts the first key is the
  // second and fails.
  sample(w);
  auto st = w.finish();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error(), Error::NoSpaceLeft);
  EXPECT_EQ(sink.writes_, 2);  // nothing written after the failure
}

}  // namespace
}  // namespace base::json
