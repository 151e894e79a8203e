/*
 * Builds log text in which an error's name follows the caller's words, and writes it out.
 */
#include "extractor/messages.h"

#include "base/log.h"

namespace extractor {

std::string withError(std::string_view text, Error e) {
  std::string s(text);
  s.append("error.");
  s.append(errorName(e));
  return s;
}

void warnWithError(std::string_view text, Error e) { base::log::line(withError(text, e)); }

}  // namespace extractor
