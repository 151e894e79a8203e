// How far an update apply got. The transaction advances it, the result
// document names it, and the failure recovery decides from it what to undo.
#pragma once

#include <cstdint>
#include <string_view>

namespace extractor {

// Numbered in this order; the transaction passes through them as extracting,
// validating_payload, waiting_for_parent, swapping, integrating, launching.
enum class ApplyUpdatePhase : std::uint8_t {
  Validating,
  WaitingForParent,
  Extracting,
  ValidatingPayload,
  Swapping,
  Integrating,
  Launching,
  Complete,
};

// The name written into the result document ("validating", "waiting_for_parent", ...).
constexpr std::string_view applyUpdatePhaseName(ApplyUpdatePhase phase) {
  switch (phase) {
    case ApplyUpdatePhase::Validating: return "validating";
    case ApplyUpdatePhase::WaitingForParent: return "waiting_for_parent";
    case ApplyUpdatePhase::Extracting: return "extracting";
    case ApplyUpdatePhase::ValidatingPayload: return "validating_payload";
    case ApplyUpdatePhase::Swapping: return "swapping";
    case ApplyUpdatePhase::Integrating: return "integrating";
    case ApplyUpdatePhase::Launching: return "launching";
    case ApplyUpdatePhase::Complete: return "complete";
  }
  return "validating";
}

}  // namespace extractor
