// Things that stall a blocking read, to put in place of a document: a FIFO
// whose writer stays open but writes nothing, and a terminal that nobody types
// into. Both stay in that state while the holder lives.
#pragma once

#include <string>
#include <vector>

namespace test_support {

class StallingFiles {
 public:
  StallingFiles() = default;
  StallingFiles(const StallingFiles&) = delete;
  StallingFiles& operator=(const StallingFiles&) = delete;
  ~StallingFiles();

  // Replaces `path` (if present) with a FIFO and holds a writer on it.
  void fifoWithWriter(const std::string& path);
  // Replaces `path` (if present) with a symbolic link to a new terminal
  // (the device side of a pseudo-terminal whose other side is held open).
  void linkToTerminal(const std::string& path);

 private:
  std::vector<int> held_;
};

}  // namespace test_support
