// indexStream with a destination on arbitrary bytes. Invariants: nothing
// appears outside the destination and no link leads out of it, every handle
// is closed, and on success the extracted tree rebuilds the input exactly.
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "extractor/archive_recipe/indexer.h"
#include "extractor/archive_recipe/reconstruct.h"

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "invariant broken: %s\n", what);
  std::abort();
}

int openFds() {
  int n = 0;
  DIR* d = ::opendir("/dev/fd");
  if (d == nullptr) return -1;
  while (auto* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

// A sandbox on a memory file system when there is one: extraction ends with
// a file-system flush, which costs nothing there.
const std::string& sandbox() {
  // Never destroyed, so the exit handler that removes it can still read it.
  static const std::string* path = [] {
    std::string base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    auto* templ = new std::string(base + "/index-stream-fuzz-XXXXXX");
    if (::mkdtemp(templ->data()) == nullptr) die("mkdtemp");
    std::atexit([] { ::rmdir(sandbox().c_str()); });
    return templ;
  }();
  return *path;
}

const std::string* linkRoot;
bool linkEscapes;

int checkLink(const char* path, const struct stat*, int type, struct FTW*) {
  if (type != FTW_SL && type != FTW_SLN) return 0;
  char real[PATH_MAX];
  if (::realpath(path, real) == nullptr) return 0;
  std::string_view r(real);
  if (r != *linkRoot && !(r.starts_with(*linkRoot) && r[linkRoot->size()] == '/')) linkEscapes = true;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& box = sandbox();
  const std::string dest = box + "/dest";
  if (::mkdir(dest.c_str(), 0700) != 0) die("mkdir dest");
  std::string_view input(reinterpret_cast<const char*>(data), size);

  int before = openFds();
  {
    base::fs::Fd dir(::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    archive_recipe::Destination d;
    d.dir = dir.get();
    archive_recipe::MemoryReader reader(input);
    auto r = archive_recipe::indexStream(reader, std::nullopt, &d);
    if (r) {
      if (!d.rootOpened()) die("success without a root handle");
      archive_recipe::StringWriter out;
      if (!archive_recipe::reconstruct(r->recipe, d.root.get(), out)) die("extracted tree does not rebuild");
      if (out.out != input) die("rebuilt archive differs from the input");
    }
  }
  if (openFds() != before) die("handle leaked");

  DIR* d = ::opendir(box.c_str());
  if (d == nullptr) die("opendir sandbox");
  while (auto* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 && std::strcmp(e->d_name, "dest") != 0)
      die("something was written outside the destination");
  }
  ::closedir(d);
  linkRoot = &dest;
  linkEscapes = false;
  ::nftw(dest.c_str(), checkLink, 16, FTW_PHYS);
  if (linkEscapes) die("a link leads out of the destination");

  if (!base::fs::deleteTree(base::fs::kCwd, dest)) die("cleanup");
  return 0;
}
