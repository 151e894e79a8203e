// Arbitrary bytes through the JSON reader: the skipping walk, a typed walk and
// the untyped tree must not crash, must agree on every error, and a parsed tree
// written back (compact and pretty) must read back as the same tree.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace json = base::json;

namespace {

// Aborts by itself instead of using assert, so the check also holds in builds with NDEBUG and the
// fuzzer sees a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

// Writes the tree with an explicit stack, so deep nesting cannot exhaust the call stack here. For
// [1,[2]] emit opens the outer array and pushes it, the loop writes 1, opens and pushes the inner
// array, writes 2 and closes both as their items run out.
std::string write(json::Value root, json::Style style) {
  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink, style);
  struct Open {
    std::vector<json::Value> items;
    std::size_t next;
    bool object;
  };
  std::vector<Open> stack;
  auto emit = [&](json::Value v) {
    switch (v.type()) {
      case json::Type::Null: w.null(); break;
      case json::Type::Bool: w.boolean(v.boolean()); break;
      // The number goes out as its own text, so no rounding can make the later comparison in
      // same() fail.
      case json::Type::Number: w.rawNumber(*v.numberText()); break;
      case json::Type::String: w.string(*v.string()); break;
      case json::Type::Array:
        w.beginArray();
        stack.push_back({v.items(), 0, false});
        break;
      case json::Type::Object:
        w.beginObject();
        stack.push_back({v.items(), 0, true});
        break;
    }
  };
  emit(root);
  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.next == top.items.size()) {
      if (top.object) w.endObject(); else w.endArray();
      stack.pop_back();
      continue;
    }
    // `next` moves on before emit, so the parent continues with the following item once the child
    // is done.
    json::Value child = top.items[top.next++];
    if (top.object) w.key(child.key());
    emit(child);  // may grow the stack; `top` is not used after this
  }
  check(w.finish().has_value());
  return out;
}

// Compares pairs from a work list, again without recursion. Arrays and objects match item by item
// in order, so the same members in another order count as different.
bool same(json::Value a, json::Value b) {
  std::vector<std::pair<json::Value, json::Value>> todo{{a, b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    // Equal sizes are checked here, which keeps ys[i] in range below.
    if (x.type() != y.type() || x.key() != y.key() || x.size() != y.size()) return false;
    switch (x.type()) {
      case json::Type::Bool:
        if (x.boolean() != y.boolean()) return false;
        break;
      case json::Type::Number:
        if (*x.numberText() != *y.numberText()) return false;
        break;
      case json::Type::String:
        if (*x.string() != *y.string()) return false;
        break;
      case json::Type::Array:
      case json::Type::Object: {
        auto xs = x.items(), ys = y.items();
        for (std::size_t i = 0; i < xs.size(); ++i) todo.push_back({xs[i], ys[i]});
        break;
      }
      case json::Type::Null: break;
    }
  }
  return true;
}

// Typed reading the way the documents' readers do it, for coverage of the
// conversions; any outcome is fine.
void typed(std::string_view text) {
  static constexpr std::string_view kinds[] = {"file", "directory", "symlink", "hardlink"};
  json::Reader r(text);
  json::Fields f({{"s", true}, {"n"}, {"k"}, {"o"}, {"list"}}, json::Unknown::Skip);
  auto st = json::readObject(r, f, [&](std::size_t i) -> base::Status {
    // The index follows the order of the field list: 0 is "s", and 4, "list", lands in the default
    // case.
    switch (i) {
      case 0: (void)TRY(r.readOptionalString({.byteArray = true})); break;
      case 1: (void)TRY(r.readU32({.fromString = true})); break;
      case 2: (void)TRY(r.readEnum(kinds)); break;
      case 3: {
        json::Fields inner({{"x", true}}, json::Unknown::Reject);
        // A null is accepted in place of the object; only when there is none is the object read.
        if (!TRY(r.readNull()))
          TRY_VOID(json::readObject(r, inner, [&](std::size_t) { return r.readU64().map([](std::uint64_t) {}); }));
        break;
      }
      default:
        TRY_VOID(r.beginArray());
        while (TRY(r.nextElement())) TRY_VOID(r.skipValue());
        break;
    }
    return {};
  });
  if (st) (void)r.end();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  json::Reader skipper(text);
  base::Status skipped = skipper.skipValue();
  if (skipped) skipped = skipper.end();

  auto doc = json::parse(text);
  if (doc) {
    check(skipped.has_value());
    for (json::Style style : {json::Style::Compact, json::Style::Pretty}) {
      auto again = json::parse(write(doc->root(), style));
      check(again.has_value() && same(doc->root(), again->root()));
    }
  } else if (doc.error() != base::Error::DuplicateField) {
    // The tree also refuses a repeated key, which skipping does not look at
    // (it is found when its object closes, before any later fault of the text).
    check(!skipped && doc.error() == skipped.error());
  }

  typed(text);
  return 0;
}
