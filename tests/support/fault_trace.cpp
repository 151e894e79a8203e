#include "support/fault_trace.h"

#include <sstream>

#include "support/bundle_builder.h"

namespace test_support {

std::vector<TracedOp> readFaultTrace(const std::string& path) {
  std::vector<TracedOp> ops;
  std::istringstream in(readFile(path));
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    TracedOp t;
    fields >> t.op >> t.n >> t.any;
    fields.get();  // the one space before the detail
    std::getline(fields, t.detail);
    std::istringstream rest(t.detail);
    std::getline(rest, t.detail, '\t');
    for (std::string path; std::getline(rest, path, '\t');) t.paths.push_back(std::move(path));
    if (!t.paths.empty() && t.paths.back() == "exchange") {
      t.paths.pop_back();
      t.exchange = true;
    }
    ops.push_back(std::move(t));
  }
  return ops;
}

std::string faultKillAt(const TracedOp& at, std::string_view when) {
  return at.op + ":" + std::to_string(at.n) + ":" + std::string(when);
}

}  // namespace test_support
