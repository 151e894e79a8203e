/*
 * Creates an application's install root below HOME, unpacks the application archive together with
 * a recipe of its contents, and swaps finished state into its published place by renames. Both the
 * self-extraction preparation and the uninstall manager installation go through
 * ensureMacosInstallRoot before they use the root. That root is built level by level from open
 * handles, while publishing works on full paths.
 */
#include "extractor/install/install_root.h"

#include <fcntl.h>

#include "extractor/install/install_records.h"
#include "extractor/install/zstd_reader.h"
#include "extractor/recipe_file_name.h"

namespace extractor {

namespace fs = base::fs;

namespace {

// Accepts one path level, so an identifier or channel can neither add nor climb levels:
// "com.example.demo" passes, "a/b" and ".." fail. Bytes from 0x80 up pass; read as signed char
// they would be negative and fail the control-byte test.
bool isRootComponent(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (unsigned char c : s)
    if (c == '/' || c == '\\' || c == 0x7f || c < 0x20) return false;
  return true;
}

// Creates `name` under `dir` (an existing one is fine) and opens it without
// following a link.
Result<fs::Fd> ensureDir(int dir, std::string_view name) {
  // An existing entry of whatever kind is tolerated here because the open below judges it: a file
  // or a link there ends as InvalidUninstallLocation.
  if (auto r = fs::makeDir(dir, name, 0777); !r && r.error() != base::Error::PathAlreadyExists)
    return fail(from(r.error()));
  auto d = fs::openDir(dir, name);
  if (!d) {
    if (d.error() == base::Error::NotDir || d.error() == base::Error::SymLinkLoop)
      return fail(Error::InvalidUninstallLocation);
    return fail(from(d.error()));
  }
  return std::move(*d);
}

// Absent is fine; present must be a directory (a link is not).
Status requireAbsentOrDirectory(int dir, std::string_view name) {
  auto st = fs::statNoFollow(dir, name);
  if (!st) {
    if (st.error() == base::Error::FileNotFound) return {};
    return fail(from(st.error()));
  }
  if (!S_ISDIR(st->st_mode)) return fail(Error::InvalidUninstallLocation);
  return {};
}

// true when the path exists (no link followed), false when it is absent.
Result<bool> exists(std::string_view path) {
  // Only FileNotFound means absent. Other failures go up, so an unreadable parent is not mistaken
  // for a missing path.
  auto st = fs::statNoFollow(fs::kCwd, path);
  if (st) return true;
  if (st.error() == base::Error::FileNotFound) return false;
  return fail(from(st.error()));
}

// Removes a tree; a missing one counts as removed.
Status deleteTreeIfPresent(std::string_view path) {
  auto r = fs::deleteTree(fs::kCwd, path);
  if (!r && r.error() != base::Error::FileNotFound) return fail(from(r.error()));
  return {};
}

// Writes through a 64 KiB buffer.
class BufferedFdWriter final : public archive_recipe::ByteWriter {
 public:
  explicit BufferedFdWriter(int fd) : fd_(fd) { buf_.reserve(kSize); }
  Status write(std::string_view bytes) override {
    // Flushing first keeps the byte order and the 65536-byte limit: 65000 buffered bytes plus 1000
    // new ones would make 66000, so the 65000 go out first. It also means the buffer is empty
    // whenever a large piece is written directly below.
    if (buf_.size() + bytes.size() > kSize) TRY_VOID(flush());
    if (bytes.size() >= kSize) {
      TRY_VOID(fs::writeAll(fd_, bytes));
      return {};
    }
    buf_.append(bytes);
    return {};
  }
  // Must be called after the last write; destroying the writer drops what is still buffered.
  Status flush() {
    if (!buf_.empty()) TRY_VOID(fs::writeAll(fd_, buf_));
    buf_.clear();
    return {};
  }

 private:
  static constexpr std::size_t kSize = 64 * 1024;
  int fd_;
  std::string buf_;
};

}  // namespace

// An empty HOME counts as set and is returned as it is; ensureMacosInstallRoot rejects it later.
Result<std::string> getEnvOwned(const base::platform::EnvMap& env) {
  const std::string* home = base::platform::lookup(env, "HOME");
  if (home == nullptr) return fail(Error::EnvironmentVariableNotFound);
  return *home;
}

Result<fs::Fd> ensureMacosInstallRoot(std::string_view home, std::string_view identifier,
                                      std::string_view channel) {
  // A HOME that is "/" however written ("/.", "//", "/tmp/..") would put the
  // install root at the top of the file system.
  if (home.empty() || home[0] != '/' || resolvePathLexically(home) == "/")
    return fail(Error::InvalidUninstallLocation);
  // Both names are checked before the first directory is made, so a bad one leaves the disk
  // untouched.
  if (!isRootComponent(identifier) || !isRootComponent(channel))
    return fail(Error::InvalidUninstallLocation);

  if (auto r = fs::makeDir(fs::kCwd, home, 0777); !r && r.error() != base::Error::PathAlreadyExists)
    return fail(from(r.error()));
  fs::Fd current = TRY(fs::openDir(fs::kCwd, home));
  for (std::string_view name : {std::string_view("Library"), std::string_view("Application Support"),
                                identifier, channel}) {
    // The child is opened through the parent's handle before the assignment replaces that handle,
    // so each level is looked up in the directory just checked.
    current = TRY(ensureDir(current.get(), name));
  }
  return current;
}

Result<std::string> prepareMacosSelfExtractionRoot(std::string_view home, std::string_view identifier,
                                                   std::string_view channel) {
  fs::Fd root = TRY(ensureMacosInstallRoot(home, identifier, channel));
  // A file or link at either name stops the run here, before the old partial tree is deleted.
  TRY_VOID(requireAbsentOrDirectory(root.get(), "self-extraction"));
  TRY_VOID(requireAbsentOrDirectory(root.get(), "self-extraction.previous"));

  auto st = fs::statNoFollow(root.get(), "self-extraction.partial");
  if (st) {
    if (!S_ISDIR(st->st_mode)) return fail(Error::InvalidUninstallLocation);
    TRY_VOID(fs::deleteTree(root.get(), "self-extraction.partial"));
  } else if (st.error() != base::Error::FileNotFound) {
    return fail(from(st.error()));
  }
  TRY(ensureDir(root.get(), "self-extraction.partial"));

  // The returned path need not exist yet: only its ".partial" sibling was created above.
  std::string path(home);
  for (std::string_view c : {std::string_view("Library"), std::string_view("Application Support"),
                             identifier, channel, std::string_view("self-extraction")})
    path = fs::joinPath(path, c);
  return path;
}

Result<std::string> installRecipeFileName(std::string_view hash) {
  if (hash.empty()) return std::string("current.recipe.json");
  for (unsigned char c : hash) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-';
    if (!ok) return fail(Error::InvalidArchiveHash);
  }
  return prepare_update::recipeFileName(hash);
}

Status extractInstallArchive(std::string_view archivePath, std::string_view targetPath,
                             std::string_view hash) {
  auto file = fs::openRead(fs::kCwd, archivePath, /*noFollow=*/true);
  if (!file) return fail(from(file.error()));
  // The kind is checked on the open handle, so it is that of the file actually read, even if the
  // path is replaced meanwhile.
  auto st = TRY(fs::statFd(file->get()));
  if (!S_ISREG(st.st_mode)) return fail(Error::InvalidInstaller);
  archive_recipe::FdReader reader(file->get());
  return extractInstallArchiveReader(reader, targetPath, hash);
}

Status extractInstallArchiveReader(archive_recipe::Reader& compressed, std::string_view targetPath,
                                   std::string_view hash) {
  // Comes first so that a bad hash fails before the target's mode or contents change.
  std::string recipeName = TRY(installRecipeFileName(hash));
  fs::Fd target = TRY(fs::openDir(fs::kCwd, targetPath));
  TRY_VOID(fs::changeMode(target.get(), 0700));

  ZstdReader decoder(compressed);
  archive_recipe::Destination dest;
  dest.dir = target.get();
  auto indexed = archive_recipe::indexStream(decoder, std::nullopt, &dest);
  if (!indexed) {
    // The indexer names every source failure ReadFailed; the decoder's own
    // name says what was wrong with the archive.
    if (indexed.error() == Error::ReadFailed && decoder.failure()) return fail(*decoder.failure());
    return fail(indexed.error());
  }
  archive_recipe::Owned owned = std::move(*indexed);

  // The recipe is created after unpacking and exclusively, so an archive entry that already took
  // its name causes a failure instead of being overwritten.
  fs::Fd out = TRY(fs::createFile(target.get(), recipeName, 0600, fs::Create::Exclusive));
  TRY_VOID(archive_recipe::checkSerializedSize(owned.recipe));
  BufferedFdWriter writer(out.get());
  TRY_VOID(archive_recipe::stringify(owned.recipe, writer));
  // The sync below covers only bytes handed to the file, so the writer's buffer has to be emptied
  // first.
  TRY_VOID(writer.flush());
  TRY_VOID(fs::syncFd(out.get()));
  return {};
}

Status publishExtractionState(std::string_view workPath, std::string_view publishedPath) {
  std::string backup(publishedPath);
  backup.append(".previous");

  bool published = TRY(exists(publishedPath));
  bool haveBackup = TRY(exists(backup));
  // A backup without a published state means an earlier run stopped between its two renames, so
  // the old state is put back. If both exist, that run stopped before its cleanup; the backup is
  // stale and must go, since the no-replace rename below would fail on it.
  if (!published && haveBackup) {
    TRY_VOID(fs::renameNoReplace(fs::kCwd, backup, fs::kCwd, publishedPath));
    published = true;
    haveBackup = false;
  }
  if (haveBackup) TRY_VOID(fs::deleteTree(fs::kCwd, backup));

  bool backedUp = false;
  if (published) {
    TRY_VOID(fs::renameNoReplace(fs::kCwd, publishedPath, fs::kCwd, backup));
    backedUp = true;
  }
  if (auto r = fs::renameNoReplace(fs::kCwd, workPath, fs::kCwd, publishedPath); !r) {
    // Best effort to restore the old state; the caller gets the error of the failed publication
    // either way.
    if (backedUp) (void)fs::renameNoReplace(fs::kCwd, backup, fs::kCwd, publishedPath);
    return fail(from(r.error()));
  }
  // The old state goes only once the new one's name is on disk; a later run
  // removes it otherwise.
  if (backedUp && fs::flushDirAt(fs::kCwd, fs::dirName(publishedPath))) (void)deleteTreeIfPresent(backup);
  return {};
}

Status installMacosUninstallManager(const base::platform::EnvMap& env, std::string_view sourceApp,
                                    std::string_view recordedApp, const MacosInstallIdentity& identity) {
  std::string home = TRY(getEnvOwned(env));
  // Must name the same levels that ensureMacosInstallRoot creates, because the next step receives
  // the root as a path, not as a handle.
  std::string root = home;
  for (std::string_view c : {std::string_view("Library"), std::string_view("Application Support"),
                             std::string_view(identity.identifier), std::string_view(identity.channel)})
    root = fs::joinPath(root, c);
  { TRY(ensureMacosInstallRoot(home, identity.identifier, identity.channel)); }
  return installMacosUninstallManagerAtRoot(root, sourceApp, recordedApp, identity);
}

}  // namespace extractor
