// A valid update request document for tests, as members that a case can vary.
#pragma once

#include <string>

#include "support/bundle_builder.h"

namespace prepare_update::test_request {

inline const std::string kTxid = "0123456789abcdef0123456789abcdef";

// Every required key of a stable-channel request for com.example.app.
inline test_support::JsonMembers requestMembers(const std::string& channelRoot, const std::string& bundle) {
  using test_support::jsonString;
  return {
      {"schema_version", "1"},
      {"transaction_id", jsonString(kTxid)},
      {"identifier", jsonString("com.example.app")},
      {"channel", jsonString("stable")},
      {"version", jsonString("2.0.0")},
      {"hash", jsonString("def456")},
      {"base_hash", jsonString("abc123")},
      {"platform", jsonString("macos")},
      {"arch", jsonString("arm64")},
      {"base_url", jsonString("https://updates.example.com/app")},
      {"channel_root", jsonString(channelRoot)},
      {"app_bundle_path", jsonString(bundle)},
      {"artifact_file", jsonString("stable-macos-arm64.tar.zst")},
  };
}

}  // namespace prepare_update::test_request
