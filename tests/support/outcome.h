// "ok", or the name of the error a Result or Status holds: one string that a
// table of cases compares, and that a failed expectation prints.
#pragma once

#include <string>

namespace test_support {

// Works for the result types of every error set: errorName is found through
// the error type's own namespace.
template <class Expected>
std::string outcome(const Expected& r) {
  return r ? std::string("ok") : std::string(errorName(r.error()));
}

}  // namespace test_support
