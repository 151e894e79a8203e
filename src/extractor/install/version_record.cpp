/*
 * Checks identity strings and decodes an app bundle's JSON version record into optional strings. A
 * bundle path is turned into a file path, the file is read whole, and parseVersionRecord walks its
 * top-level object. A table there ties each key to the caller's KeyUse and to the field it fills,
 * so one loop serves them all. The identity checks stand apart: the parser does not apply them to
 * the values it returns.
 */
#include "extractor/install/version_record.h"

#include <array>
#include <cstdint>

#include "base/fs.h"
#include "base/json_reader.h"

namespace extractor {

bool isBuildChannel(std::string_view text) {
  return text == "stable" || text == "canary" || text == "dev";
}

bool isSafeMacosComponent(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  // Unsigned matters: where char is signed, a UTF-8 byte such as 0xC3 would be negative and fail
  // the 0x20 test.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F || c == '/' || c == '\\') return false;
  }
  return true;
}

bool isPrintableName(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string channelQualifiedName(std::string_view name, std::string_view channel) {
  std::string out;
  out.reserve(name.size() + 1 + channel.size());
  out.append(name);
  out.push_back('-');
  out.append(channel);
  return out;
}

std::string versionRecordPath(std::string_view bundlePath) {
  std::string p(bundlePath);
  p.append("/Contents/Resources/version.json");
  return p;
}

Result<VersionRecord> parseVersionRecord(std::string_view document, const VersionRecordKeys& keys) {
  struct Slot {
    std::string_view name;
    KeyUse use;
    std::optional<std::string> VersionRecord::*field;
  };
  const std::array<Slot, 7> slots{{
      {"identifier", keys.identifier, &VersionRecord::identifier},
      {"channel", keys.channel, &VersionRecord::channel},
      {"version", keys.version, &VersionRecord::version},
      {"hash", keys.hash, &VersionRecord::hash},
      {"name", keys.name, &VersionRecord::name},
      {"displayName", keys.displayName, &VersionRecord::displayName},
      {"baseUrl", keys.baseUrl, &VersionRecord::baseUrl},
  }};

  VersionRecord record;
  std::uint32_t seen = 0;  // a used key seen once, even when its value was null
  base::json::Reader r(document);
  TRY_VOID(r.beginObject());
  while (auto key = TRY(r.nextKey())) {
    // A Skip slot never matches, so its key runs to slots.size() and is passed over; repeats of
    // such a key go unnoticed.
    std::size_t i = 0;
    while (i < slots.size() && (slots[i].use == KeyUse::Skip || slots[i].name != *key)) ++i;
    if (i == slots.size()) {
      TRY_VOID(r.skipValue());
      continue;
    }
    // The bit is tested, not the field, since null leaves the field empty: displayName is slot 5,
    // so null then "x" finds bit 32 set.
    if (seen & (1u << i)) return fail(Error::DuplicateField);
    seen |= 1u << i;
    // Null for a required key fails inside readString, so it is not reported as MissingField.
    if (slots[i].use == KeyUse::Required) {
      record.*slots[i].field = TRY(r.readString());
    } else {
      record.*slots[i].field = TRY(r.readOptionalString());
    }
  }
  // Runs before r.end(), so a missing key is reported ahead of trailing text.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].use == KeyUse::Required && !(record.*slots[i].field)) return fail(Error::MissingField);
  }
  TRY_VOID(r.end());
  return record;
}

Result<VersionRecord> readVersionRecordFile(std::string_view path, const VersionRecordKeys& keys) {
  // Not readDocument: only a link is refused here; a FIFO reads as empty and a
  // directory fails in the read, as the record's readers expect.
  base::fs::Fd fd = TRY(base::fs::openRead(base::fs::kCwd, path, /*noFollow=*/true));
  std::string doc = TRY(base::fs::readAll(fd.get(), kVersionRecordCap));
  return parseVersionRecord(doc, keys);
}

Result<VersionRecord> readVersionRecord(std::string_view bundlePath, const VersionRecordKeys& keys) {
  return readVersionRecordFile(versionRecordPath(bundlePath), keys);
}

}  // namespace extractor
