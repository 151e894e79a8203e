#include "support/persistence_order.h"

#include <map>
#include <set>
#include <string_view>

namespace test_support {

namespace {

bool isUnder(std::string_view path, std::string_view tree) {
  return path == tree || (path.size() > tree.size() && path.starts_with(tree) && path[tree.size()] == '/');
}

std::string parentOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

// Renames every path under `from` to the same place under `to`.
std::set<std::string> moved(const std::set<std::string>& paths, const std::string& from, const std::string& to,
                            const std::string* back) {
  std::set<std::string> out;
  for (const std::string& p : paths) {
    if (isUnder(p, from)) out.insert(to + p.substr(from.size()));
    else if (back != nullptr && isUnder(p, to)) out.insert(*back + p.substr(to.size()));
    else out.insert(p);
  }
  return out;
}

}  // namespace

std::vector<std::string> persistenceFaults(const std::vector<TracedOp>& ops) {
  std::vector<std::string> faults;
  std::set<std::string> unflushedData;                 // files written since their flush
  std::map<std::string, std::string> unflushedRenames;  // directory -> the first rename into it since its flush
  auto where = [](const TracedOp& t) { return t.op + " " + std::to_string(t.n) + " (" + t.detail + ")"; };

  for (const TracedOp& t : ops) {
    if (t.op == "syncfs") {
      unflushedData.clear();
      unflushedRenames.clear();
    } else if (t.paths.empty()) {
      continue;
    } else if (t.op == "write") {
      unflushedData.insert(t.paths[0]);
    } else if (t.op == "fsync") {
      unflushedData.erase(t.paths[0]);
    } else if (t.op == "dirsync") {
      unflushedRenames.erase(t.paths[0]);
    } else if (t.op == "rename" && t.paths.size() == 2) {
      const std::string &from = t.paths[0], &to = t.paths[1];
      for (const std::string& p : unflushedData) {
        if (isUnder(p, from) || (t.exchange && isUnder(p, to)))
          faults.push_back(where(t) + " publishes " + p + ", written since its last flush");
      }
      unflushedData = moved(unflushedData, from, to, t.exchange ? &from : nullptr);
      unflushedRenames.try_emplace(parentOf(to), where(t) + " " + from + " -> " + to);
      if (t.exchange) unflushedRenames.try_emplace(parentOf(from), where(t) + " " + to + " -> " + from);
    } else if (t.op == "unlink") {
      // Each rename is reported at the first deletion that could outlive it.
      std::erase_if(unflushedRenames, [&](const auto& entry) {
        if (!isUnder(t.paths[0], entry.first)) return false;
        faults.push_back(where(t) + " deletes " + t.paths[0] + " before " + entry.first + " is flushed after " +
                         entry.second);
        return true;
      });
      std::erase_if(unflushedData, [&](const std::string& p) { return isUnder(p, t.paths[0]); });
    }
  }
  return faults;
}

}  // namespace test_support
