/*
 * Stores, checks, writes and reads recipes. parse copies each string it reads into the arena of
 * the result and runs validate once the whole text has been read. The rules run in a fixed order
 * and finish by measuring the serialized form, which one emitter template produces for two sinks:
 * one counts bytes, the other buffers them for a ByteWriter. A parsed Recipe holds views into the
 * Arena beside it in Owned, so the two have to be kept and released together.
 */
#include "extractor/archive_recipe/recipe.h"

#include <charconv>
#include <cstring>
#include <new>
#include <unordered_map>

#include "base/digest.h"
#include "base/json_reader.h"
#include "extractor/archive_recipe/fold.h"
#include "extractor/archive_recipe/path_tree.h"
#include "extractor/archive_recipe/paths.h"

namespace archive_recipe {

// --- arena -------------------------------------------------------------------

namespace {
// A request of a quarter of this, 16384 bytes, or more gets its own block if it does not fit, so
// fewer than 16384 bytes are left behind when a shared chunk is given up.
constexpr std::size_t kChunk = 64 * 1024;
}

// The bytes are uninitialised and unaligned, fit for character data only. A block stays at its
// address until release, because a full chunk is kept and a new one added instead of growing it.
char* Arena::allocate(std::size_t n) {
  if (n > left_) {
    if (n >= kChunk / 4) {  // big blocks get their own chunk, keeping the current one
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(n));
      return chunks_.back().get();
    }
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(kChunk));
    cur_ = chunks_.back().get();
    left_ = kChunk;
  }
  char* p = cur_;
  cur_ += n;
  left_ -= n;
  return p;
}

std::string_view Arena::copy(std::string_view s) {
  // No storage is taken, but the view still gets a non-null data pointer, and memcpy is not
  // reached with a possibly null source.
  if (s.empty()) return std::string_view(cur_ != nullptr ? cur_ : "", 0);
  char* p = allocate(s.size());
  std::memcpy(p, s.data(), s.size());
  return {p, s.size()};
}

// Each string sits behind its own pointer: a short one keeps its characters inside the object, so
// holding strings directly in the vector would move them when it grows and break the views.
std::string_view Arena::adopt(std::string&& s) {
  adopted_.push_back(std::make_unique<std::string>(std::move(s)));
  return *adopted_.back();
}

void Arena::release() {
  chunks_.clear();
  adopted_.clear();
  // Without this reset the next allocate would hand out memory of a chunk just freed.
  cur_ = nullptr;
  left_ = 0;
}

void Owned::deinit() {
  recipe = Recipe{};
  arena.release();
}

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::File: return "file";
    case Kind::Directory: return "directory";
    case Kind::Symlink: return "symlink";
    case Kind::Hardlink: return "hardlink";
  }
  return "file";
}

// --- validation --------------------------------------------------------------

namespace {

tl::unexpected<Error> invalid() { return extractor::fail(Error::InvalidRecipe); }

// The first broken rule returns, so the order of the statements is part of the behaviour: moving
// one can change the error callers see. spanEntry may be null; its contents count only on success.
// std::bad_alloc passes through to the callers, which turn it into a Status.
Status validateImpl(const Recipe& r, std::vector<std::uint32_t>* spanEntry) {
  // Header.
  if (r.schema_version != 1) return invalid();
  if (r.archive_size < 1024) return invalid();
  if (r.archive_size % 512 != 0) return invalid();
  if (r.archive_sha256.size() != 64) return invalid();
  if (!base::isDigestText(r.archive_sha256)) return invalid();
  TRY_VOID(validatePathFor(r.root));
  if (r.root.find('/') != std::string_view::npos) return invalid();
  if (r.root_mode > 0777) return invalid();
  if (r.entries.size() > kMaxEntries) return invalid();
  if (r.spans.size() > kMaxSpans) return invalid();
  {
    // Extraction makes every directory an entry implies: they count too.
    PathTree made(kMaxEntries);
    // The tree is capped at kMaxEntries nodes and insert reports a full tree with kNone. A lone
    // x/y/z uses up three nodes. The paths have not been validated at this point.
    for (const Entry& e : r.entries)
      if (made.insert(e.path) == PathTree::kNone) return invalid();
  }

  const std::size_t n = r.entries.size();
  Arena scratch;  // folded copies; released on every return
  // Folded names, as the product's file system sees them: kinds[node] is
  // the kind of the entry of that name plus one, 0 for a directory that is
  // only implied.
  PathTree names(kMaxEntries);
  std::vector<std::uint8_t> kinds(1, 0);
  std::vector<std::uint32_t> nodeOf(n);
  // Keyed by exact spelling, unlike names: a hard link or span that says contents/a does not find
  // Contents/a.
  std::unordered_map<std::string_view, std::uint32_t> byPath;
  byPath.reserve(n);

  // Pass 1: each entry on its own.
  for (std::size_t i = 0; i < n; ++i) {
    const Entry& e = r.entries[i];
    TRY_VOID(validatePathFor(e.path));
    if (e.mode > 0777) return invalid();
    if (e.tar_offset > r.archive_size) return invalid();
    // Subtracting avoids the overflow that tar_offset + size could have, and the line above keeps
    // the difference from wrapping. In an archive of 2048 bytes, offset 1536 allows size 512 but
    // not 513.
    if (e.size > r.archive_size - e.tar_offset) return invalid();
    std::uint32_t node = names.insert(foldedName(e.path, scratch));
    if (node == PathTree::kNone) return invalid();  // no more names than unfolded ones
    kinds.resize(names.size(), 0);
    // A slot still at 0 may belong to an ancestor implied by an earlier entry, so a directory can
    // be listed after its contents.
    if (kinds[node] != 0) return extractor::fail(Error::DuplicateArchivePath);
    kinds[node] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(e.kind) + 1);
    nodeOf[i] = node;
    byPath.emplace(e.path, static_cast<std::uint32_t>(i));
    switch (e.kind) {
      case Kind::File:
        if (!e.sha256 || !base::isDigestText(*e.sha256) || e.link_target) return invalid();
        break;
      case Kind::Directory:
        if (e.size != 0 || e.sha256 || e.link_target) return invalid();
        break;
      case Kind::Symlink:
        if (e.size != 0 || e.sha256 || !e.link_target) return invalid();
        TRY_VOID(validateLinkTargetFor(e.path, *e.link_target));
        break;
      case Kind::Hardlink:
        if (e.size != 0 || e.sha256 || !e.link_target) return invalid();
        TRY_VOID(validatePathFor(*e.link_target));
        break;
      default:
        return invalid();
    }
  }

  // Pass 2: relations between entries. Ancestors are walked from the nearest
  // up to one already proved, so each directory is proved once.
  constexpr auto kDirectory = static_cast<std::uint8_t>(static_cast<std::uint8_t>(Kind::Directory) + 1);
  std::vector<char> proved(names.size(), 0);
  // Stops every upward walk at the top of the tree.
  proved[PathTree::kTop] = 1;
  for (std::size_t i = 0; i < n; ++i) {
    const Entry& e = r.entries[i];
    // For a/b/c and then a/b/d, the first walk proves b and a, and the second ends at b at once. A
    // proved node has proved ancestors, which is what allows the early stop.
    for (std::uint32_t a = names.parent(nodeOf[i]); !proved[a]; a = names.parent(a)) {
      if (kinds[a] != 0 && kinds[a] != kDirectory) return extractor::fail(Error::NonDirectoryArchiveAncestor);
      proved[a] = 1;
    }
    if (e.kind == Kind::Hardlink) {
      auto it = byPath.find(*e.link_target);
      // Requiring a file also rules out links to other hard links, so there are no chains to
      // follow.
      if (it == byPath.end() || r.entries[it->second].kind != Kind::File)
        return extractor::fail(Error::InvalidLinkTarget);
    }
  }

  // Pass 3: the spans tile the archive.
  if (r.spans.empty()) return invalid();
  if (spanEntry != nullptr) spanEntry->assign(r.spans.size(), UINT32_MAX);
  std::vector<char> used(n, 0);
  std::uint64_t offset = 0, literalTotal = 0;
  for (std::size_t s = 0; s < r.spans.size(); ++s) {
    const Span& sp = r.spans[s];
    if (sp.literal.has_value() == sp.path.has_value()) return invalid();
    if (sp.literal) {
      // A single span over the cap is InvalidRecipe, while spans that exceed it together are
      // RecipeTooLarge: two of 40 MiB pass here and the second fails on the sum. Both terms of
      // that sum are at most 64 MiB, so it cannot overflow.
      if (sp.size > kMaxLiteralBytes) return invalid();
      if (sp.literal_malformed || sp.literal->size() != sp.size) return invalid();
      if (literalTotal + sp.size > kMaxLiteralBytes) return extractor::fail(Error::RecipeTooLarge);
      literalTotal += sp.size;
    } else {
      auto it = byPath.find(*sp.path);
      if (it == byPath.end()) return invalid();
      const Entry& e = r.entries[it->second];
      // used matters for empty files: a second span of size 0 would match size and offset again,
      // as offset has not moved.
      if (e.kind != Kind::File || e.size != sp.size || e.tar_offset != offset || used[it->second]) return invalid();
      used[it->second] = 1;
      if (spanEntry != nullptr) (*spanEntry)[s] = it->second;
    }
    if (sp.size > UINT64_MAX - offset) return invalid();
    offset += sp.size;
  }

  // Closing checks.
  if (offset != r.archive_size) return invalid();
  for (std::size_t i = 0; i < n; ++i)
    if (r.entries[i].kind == Kind::File && !used[i]) return invalid();
  return checkSerializedSize(r);
}

}  // namespace

Status validate(const Recipe& recipe) {
  try {
    return validateImpl(recipe, nullptr);
  } catch (const std::bad_alloc&) {
    return extractor::fail(Error::OutOfMemory);
  }
}

namespace detail {
Status validateResolved(const Recipe& recipe, std::vector<std::uint32_t>& spanEntry) {
  try {
    return validateImpl(recipe, &spanEntry);
  } catch (const std::bad_alloc&) {
    return extractor::fail(Error::OutOfMemory);
  }
}
}  // namespace detail

// --- serialized form ---------------------------------------------------------

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Escaped body of a JSON string (without the quotes). Quotation mark and
// reverse solidus get a backslash, control bytes an escape; everything else,
// the solidus and bytes of 0x80 and above included, is written unchanged.
template <class Out>
void putEscaped(Out& out, std::string_view s) {
  // Start of the stretch not yet written. For a"b the stretch a goes out at the quote, then the
  // escape, and b after the loop.
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // With a signed char, bytes of 0x80 and above would be negative and count as control bytes.
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.put(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"': out.put("\\\""); break;
      case '\\': out.put("\\\\"); break;
      case '\b': out.put("\\b"); break;
      case '\f': out.put("\\f"); break;
      case '\n': out.put("\\n"); break;
      case '\r': out.put("\\r"); break;
      case '\t': out.put("\\t"); break;
      default: {
        char u[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 15]};
        out.put(std::string_view(u, 6));
      }
    }
  }
  out.put(s.substr(run));
}

template <class Out>
void putString(Out& out, std::string_view s) {
  out.put("\"");
  putEscaped(out, s);
  out.put("\"");
}

template <class Out>
void putOptString(Out& out, const std::optional<std::string_view>& s) {
  if (s)
    putString(out, *s);
  else
    out.put("null");
}

template <class Out>
void putNumber(Out& out, std::uint64_t v) {
  // The largest 64-bit value has 20 digits, so to_chars cannot run out of room.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.put(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

// One emitter serves both the real writer and the counting sink, so the size
// check counts exactly what stringify writes.
template <class Out>
void emit(Out& out, const Recipe& r) {
  out.put("{\"schema_version\":");
  putNumber(out, r.schema_version);
  out.put(",\"root\":");
  putString(out, r.root);
  out.put(",\"root_mode\":");
  putNumber(out, r.root_mode);
  out.put(",\"archive_size\":");
  putNumber(out, r.archive_size);
  out.put(",\"archive_sha256\":");
  putString(out, r.archive_sha256);
  out.put(",\"entries\":[");
  for (std::size_t i = 0; i < r.entries.size(); ++i) {
    const Entry& e = r.entries[i];
    out.put(i == 0 ? "{\"path\":" : ",{\"path\":");
    putString(out, e.path);
    out.put(",\"kind\":\"");
    out.put(kindName(e.kind));
    out.put("\",\"mode\":");
    putNumber(out, e.mode);
    out.put(",\"size\":");
    putNumber(out, e.size);
    out.put(",\"sha256\":");
    putOptString(out, e.sha256);
    out.put(",\"link_target\":");
    putOptString(out, e.link_target);
    out.put(",\"tar_offset\":");
    putNumber(out, e.tar_offset);
    out.put("}");
    if (out.failed()) return;
  }
  out.put("],\"spans\":[");
  for (std::size_t i = 0; i < r.spans.size(); ++i) {
    const Span& s = r.spans[i];
    out.put(i == 0 ? "{\"literal_hex\":" : ",{\"literal_hex\":");
    if (s.literal) {
      out.put("\"");
      out.putHex(*s.literal);
      out.put("\"");
    } else {
      out.put("null");
    }
    out.put(",\"path\":");
    putOptString(out, s.path);
    out.put(",\"size\":");
    putNumber(out, s.size);
    out.put("}");
    if (out.failed()) return;
  }
  out.put("]}");
}

struct CountingSink {
  std::uint64_t count = 0;
  void put(std::string_view s) { count += s.size(); }
  void putHex(std::string_view bytes) { count += 2 * static_cast<std::uint64_t>(bytes.size()); }
  bool failed() const { return false; }
};

// Buffers small pieces and hands the writer large blocks.
class BufferedSink {
 public:
  // The writer is held by reference and must outlive the sink. There is no flush on destruction:
  // without finish the buffered tail is lost.
  explicit BufferedSink(ByteWriter& w) : w_(w), buf_(std::make_unique_for_overwrite<char[]>(kSize)) {}

  void put(std::string_view s) {
    if (!status_) return;
    // With 44 bytes free, a piece of 100 causes a flush and is then copied to the start; one
    // larger than the whole buffer goes straight to the writer.
    if (s.size() > kSize - len_) {
      flush();
      if (s.size() > kSize) {
        if (status_) status_ = w_.write(s);
        return;
      }
    }
    std::memcpy(buf_.get() + len_, s.data(), s.size());
    len_ += s.size();
  }

  void putHex(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t left = bytes.size();
    while (left > 0 && status_) {
      // A digit pair is not split across blocks, so one free byte counts as full. With at least
      // two free, n is 1 or more and the loop advances.
      if (kSize - len_ < 2) flush();
      std::size_t n = std::min(left, (kSize - len_) / 2);
      char* o = buf_.get() + len_;
      for (std::size_t i = 0; i < n; ++i) {
        o[2 * i] = kHexDigits[p[i] >> 4];
        o[2 * i + 1] = kHexDigits[p[i] & 15];
      }
      len_ += 2 * n;
      p += n;
      left -= n;
    }
  }

  bool failed() const { return !status_; }

  Status finish() {
    flush();
    return status_;
  }

 private:
  static constexpr std::size_t kSize = 256 * 1024;

  void flush() {
    if (status_ && len_ > 0) status_ = w_.write(std::string_view(buf_.get(), len_));
    // Cleared even after an error, so that callers find an empty buffer and do not write past its
    // end.
    len_ = 0;
  }

  ByteWriter& w_;
  std::unique_ptr<char[]> buf_;
  std::size_t len_ = 0;
  Status status_;
};

}  // namespace

// The recipe is not validated here. On an error the writer may already have taken part of the
// text.
Status stringify(const Recipe& recipe, ByteWriter& writer) {
  BufferedSink sink(writer);
  emit(sink, recipe);
  return sink.finish();
}

std::string stringifyToString(const Recipe& recipe) {
  StringWriter w;
  w.out.reserve(static_cast<std::size_t>(serializedSize(recipe)));
  (void)stringify(recipe, w);  // a string writer cannot fail
  // out is a member, not a local variable, so without the move it would be copied.
  return std::move(w.out);
}

std::uint64_t serializedSize(const Recipe& recipe) {
  CountingSink sink;
  emit(sink, recipe);
  return sink.count;
}

Status checkSerializedSize(const Recipe& recipe) {
  if (serializedSize(recipe) > kMaxRecipeBytes) return extractor::fail(Error::RecipeTooLarge);
  return {};
}

// --- reading -----------------------------------------------------------------

namespace {

namespace json = base::json;

int hexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes hex digits of either case into the arena; text that is not pairs of
// digits marks the span malformed, which validation then refuses in its turn.
void setLiteral(Span& s, std::string_view hex, Arena& arena) {
  if (hex.size() % 2 != 0) {
    // The literal is set though empty, so the span counts as a literal one and reaches the rule on
    // literal_malformed.
    s.literal = std::string_view();
    s.literal_malformed = true;
    return;
  }
  std::size_t n = hex.size() / 2;
  char* out = n == 0 ? nullptr : arena.allocate(n);
  for (std::size_t i = 0; i < n; ++i) {
    int hi = hexNibble(hex[2 * i]), lo = hexNibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      s.literal = std::string_view();
      s.literal_malformed = true;
      return;
    }
    out[i] = static_cast<char>((hi << 4) | lo);
  }
  s.literal = std::string_view(out, n);
}

// Position equals the ordinal in Kind, since readEntries casts the index found here.
constexpr std::string_view kKindNames[] = {"file", "directory", "symlink", "hardlink"};

std::optional<std::string_view> copyOptional(std::optional<std::string>&& s, Arena& arena) {
  if (!s) return std::nullopt;
  return arena.copy(*s);
}

Status readEntries(json::Reader& r, Arena& arena, std::vector<Entry>& out) {
  // The switch below uses positions in this list, so both must change together. true marks a
  // required key; a missing optional one leaves the default of Entry, such as size 0.
  json::Fields fields({{"path", true},
                       {"kind", true},
                       {"mode", true},
                       {"size"},
                       {"sha256"},
                       {"link_target"},
                       {"tar_offset"}},
                      json::Unknown::Reject);
  TRY_VOID(r.beginArray());
  while (TRY(r.nextElement())) {
    Entry e;
    TRY_VOID(json::readObject(r, fields, [&](std::size_t i) -> Status {
      switch (i) {
        case 0: e.path = arena.copy(TRY(r.readString())); break;
        case 1: e.kind = static_cast<Kind>(TRY(r.readEnum(kKindNames, /*ordinal=*/true))); break;
        case 2: e.mode = TRY(r.readU32()); break;
        case 3: e.size = TRY(r.readU64()); break;
        case 4: e.sha256 = copyOptional(TRY(r.readOptionalString()), arena); break;
        case 5: e.link_target = copyOptional(TRY(r.readOptionalString()), arena); break;
        case 6: e.tar_offset = TRY(r.readU64()); break;
      }
      return {};
    }));
    out.push_back(e);
  }
  return {};
}

Status readSpans(json::Reader& r, Arena& arena, std::vector<Span>& out) {
  json::Fields fields({{"literal_hex"}, {"path"}, {"size", true}}, json::Unknown::Reject);
  TRY_VOID(r.beginArray());
  while (TRY(r.nextElement())) {
    Span s;
    TRY_VOID(json::readObject(r, fields, [&](std::size_t i) -> Status {
      switch (i) {
        case 0: {
          std::optional<std::string> hex = TRY(r.readOptionalString());
          s.literal.reset();
          s.literal_malformed = false;
          // Bad digits are no reading error: reading goes on, so a syntax error further on is
          // reported instead.
          if (hex) setLiteral(s, *hex, arena);
          break;
        }
        case 1: s.path = copyOptional(TRY(r.readOptionalString()), arena); break;
        case 2: s.size = TRY(r.readU64()); break;
      }
      return {};
    }));
    out.push_back(s);
  }
  return {};
}

Result<Owned> parseImpl(std::string_view document) {
  Owned o;
  Recipe& rec = o.recipe;
  json::Reader r(document);
  json::Fields fields({{"schema_version"},
                       {"root", true},
                       {"root_mode"},
                       {"archive_size", true},
                       {"archive_sha256", true},
                       {"entries", true},
                       {"spans", true}},
                      json::Unknown::Reject);
  TRY_VOID(json::readObject(r, fields, [&](std::size_t i) -> Status {
    switch (i) {
      case 0: rec.schema_version = TRY(r.readU32()); break;
      case 1: rec.root = o.arena.copy(TRY(r.readString())); break;
      case 2: rec.root_mode = TRY(r.readU32()); break;
      case 3: rec.archive_size = TRY(r.readU64()); break;
      case 4: rec.archive_sha256 = o.arena.copy(TRY(r.readString())); break;
      case 5: return readEntries(r, o.arena, rec.entries);
      case 6: return readSpans(r, o.arena, rec.spans);
    }
    return {};
  }));
  TRY_VOID(r.end());
  TRY_VOID(validate(rec));
  // Moving o into the result leaves the arena's blocks in place, so the views in recipe stay good.
  return o;
}

}  // namespace

Result<Owned> parse(std::string_view document) {
  if (document.size() > kMaxRecipeBytes) return extractor::fail(Error::RecipeTooLarge);
  try {
    return parseImpl(document);
  } catch (const std::bad_alloc&) {
    return extractor::fail(Error::OutOfMemory);
  }
}

}  // namespace archive_recipe
