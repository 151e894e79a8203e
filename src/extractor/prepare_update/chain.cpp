#include "extractor/prepare_update/chain.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <new>
#include <set>

#include "extractor/archive_recipe/indexer.h"
#include "extractor/archive_recipe/paths.h"
#include "extractor/archive_recipe/reconstruct.h"
#include "extractor/archive_recipe/verify.h"
#include "extractor/install/zstd_reader.h"
#include "extractor/prepare_update/http.h"
#include "extractor/prepare_update/stream_patch.h"
#include "extractor/recipe_file_name.h"

namespace prepare_update {

namespace fs = base::fs;

std::string patchFileName(std::string_view transactionId, unsigned step) {
  std::string name = ".patch-";
  name.append(transactionId);
  name.push_back('-');
  name.append(std::to_string(step));
  name.append(".partial");
  return name;
}

std::string patchArtifactName(const PrepareRequest& request, std::string_view fromHash) {
  std::string name = artifactPrefix(request.channel, request.platform, request.arch);
  name.push_back('-');
  name.append(fromHash);
  name.append(".patch");
  return name;
}

namespace {

// Ends the stream after `limit` bytes, so a decoded archive can never run on
// without bound; the indexer then finds it cut short.
class LimitedReader final : public archive_recipe::Reader {
 public:
  LimitedReader(archive_recipe::Reader& inner, std::uint64_t limit) : inner_(inner), left_(limit) {}
  Result<std::size_t> read(std::span<char> buf) override {
    if (left_ == 0) return 0;
    if (buf.size() > left_) buf = buf.first(static_cast<std::size_t>(left_));
    std::size_t n = TRY(inner_.read(buf));
    left_ -= n;
    return n;
  }
  void abandon() override { inner_.abandon(); }

 private:
  archive_recipe::Reader& inner_;
  std::uint64_t left_;
};

// The installed version's recipe; an install old enough to keep its archive
// instead is indexed from that archive.
Result<archive_recipe::Owned> readBaseRecipe(const Engine& e) {
  int se = e.self_extraction.get();
  auto bytes = readFile(se, recipeFileName(e.request.base_hash), kRecipeCap);
  if (bytes) return archive_recipe::parse(*bytes);
  if (bytes.error() != Error::FileNotFound) return fail(bytes.error());
  struct stat st;
  fs::Fd tar = TRY(archive_recipe::openRegularFileIn(se, e.request.base_hash + ".tar", &st));
  archive_recipe::FdReader reader(tar.get());
  return archive_recipe::indexStream(reader, static_cast<std::uint64_t>(st.st_size), nullptr);
}

// The old image of one step, read by the patch reader at any position.
struct OldImage {
  std::unique_ptr<char[]> data;
  std::uint64_t size = 0;
  std::string_view view() const { return {data.get(), static_cast<std::size_t>(size)}; }
};

// The buffer is had before the source is opened: a failure to get it decides.
Result<OldImage> allocateImage(std::uint64_t size) {
  OldImage image;
  image.size = size;
  image.data.reset(new (std::nothrow) char[image.size == 0 ? 1 : image.size]);
  if (!image.data) return fail(Error::OutOfMemory);
  return image;
}

Status rebuild(OldImage& image, const archive_recipe::Recipe& recipe, int source) {
  archive_recipe::MemoryWriter writer(image.data.get(), image.size);
  TRY_VOID(archive_recipe::reconstruct(recipe, source, writer));
  if (writer.used() != image.size) return fail(Error::ArchiveSizeMismatch);
  return {};
}

// The base recipe is kept as a recipe from now on, and a legacy archive of
// the installed version is not needed any more.
Status storeBaseRecipe(const Engine& e, const archive_recipe::Recipe& base) {
  int se = e.self_extraction.get();
  TRY_VOID(atomicJson(se, recipeFileName(e.request.base_hash), base));
  std::string legacy = e.request.base_hash + ".tar";
  auto st = fs::statNoFollow(se, legacy);
  if (!st) {
    if (st.error() == base::Error::FileNotFound) return {};
    return fail(extractor::from(st.error()));
  }
  if (!S_ISREG(st->st_mode)) return fail(Error::InvalidUpdatePath);
  auto gone = fs::unlinkFile(se, legacy);
  if (!gone && gone.error() != base::Error::FileNotFound) return fail(extractor::from(gone.error()));
  return {};
}

// The previous step's stage, once the old image has been rebuilt from it.
Status removeWorkStage(Engine& e) {
  if (!e.stage_exists) return {};
  struct stat st = TRY(fs::statNoFollow(e.bundle_parent.get(), e.stage_name));
  if (!S_ISDIR(st.st_mode)) return fail(Error::InvalidUpdateStage);
  TRY_VOID(fs::deleteTree(e.bundle_parent.get(), e.stage_name));
  e.stage_exists = false;
  return {};
}

// A downloaded patch, removed whatever happens once this step created it.
// Whatever already stood at the name when the exclusive creation failed is
// not this step's and stays.
struct PatchFile {
  int dir;
  std::string name;
  fs::Fd fd;
  ~PatchFile() {
    if (!fd) return;
    fd.reset();
    (void)fs::unlinkFile(dir, name);
  }
};

}  // namespace

Result<archive_recipe::Owned> Engine::patchChain() {
  archive_recipe::Owned current = TRY(readBaseRecipe(*this));
  std::string source = request.app_bundle_path;
  std::string from = request.base_hash;
  std::set<std::string> startedFrom;
  stream_patch::CancelCheck canceledCheck = [token = cancel] { return token.requested(); };

  for (unsigned n = 0;; ++n) {
    if (canceled()) return fail(Error::Canceled);
    if (!startedFrom.insert(from).second) return fail(Error::UpdatePatchCycle);
    if (current.recipe.archive_size > kMaxArchiveBytes) return fail(Error::UpdateArchiveTooLarge);

    // The patch first: without one nothing is rebuilt, and the full archive
    // is fetched at once.
    PatchFile patch{self_extraction.get(), patchFileName(request.transaction_id, n), {}};
    patch.fd = TRY(detail::openReadWrite(self_extraction.get(), patch.name, O_CREAT | O_EXCL, 0600));
    if (!patch.fd) return fail(Error::Unexpected);

    prepare_update_http::FetchOptions options;
    options.max_bytes = kMaxArchiveBytes;
    options.installation_id = request.installation_id;
    options.timeout_ms = kDownloadTimeoutMs;
    std::string url = artifactUrl(request.artifactBaseUrl(), patchArtifactName(request, from), request.transaction_id);
    prepare_update_http::download::Context sink{patch.fd.get()};
    TRY_VOID(prepare_update_http::fetch(
        url, [&sink](archive_recipe::Reader& body) { return sink.consume(body); }, options, cancel));

    OldImage image = TRY(allocateImage(current.recipe.archive_size));
    {
      // The first source is the installed bundle, every later one the root
      // bundle of the previous step's stage.
      fs::Fd dir = n == 0 ? TRY(fs::openDir(fs::kCwd, source)) : TRY(fs::openDirPath(bundle_parent.get(), source));
      TRY_VOID(rebuild(image, current.recipe, dir.get()));
    }
    if (n == 0) TRY_VOID(storeBaseRecipe(*this, current.recipe));
    TRY_VOID(removeWorkStage(*this));

    auto reader = TRY(stream_patch::PatchReader::open(patch.fd.get(), stream_patch::MemorySource{image.view()},
                                                      canceledCheck));
    TRY_VOID(fs::makeDir(bundle_parent.get(), stage_name, 0700));
    stage_exists = true;

    archive_recipe::Owned next;
    {
      archive_recipe::Destination dest;
      fs::Fd stage = TRY(fs::openDir(bundle_parent.get(), stage_name));
      dest.dir = stage.get();
      auto indexed = archive_recipe::indexStream(*reader, reader->newSize(), &dest);
      // The reader runs ahead of the indexer: its error counts only when the
      // indexer got as far as needing the bytes it could not give.
      if (!indexed) {
        if (indexed.error() == Error::ReadFailed && reader->recordedError()) return fail(*reader->recordedError());
        return fail(indexed.error());
      }
      next = std::move(*indexed);
    }
    if (!reader->verifiedEnd()) return fail(Error::IncompleteUpdatePatch);
    reader->deinit();

    Identity staged = TRY(stageIdentityAt(stage_name, next.recipe, false));
    if (staged.hash == request.hash) {
      TRY_VOID(checkTarget(staged, next.recipe));
      return next;
    }
    from = staged.hash;
    source = stage_name + "/" + std::string(next.recipe.root);
    current = std::move(next);
    if (n + 1 == kMaxPatches) return fail(Error::UpdatePatchChainTooLong);
  }
}

Result<Identity> Engine::stageIdentityAt(std::string_view stageName, const archive_recipe::Recipe& recipe,
                                         bool verifyTree) {
  fs::Fd stage = TRY(fs::openDir(bundle_parent.get(), stageName));
  auto entries = TRY(fs::listDir(stage.get()));
  if (entries.size() != 1 || entries[0].kind != fs::Kind::Directory || entries[0].name != recipe.root)
    return fail(Error::InvalidUpdateStage);
  fs::Fd root = TRY(fs::openDir(stage.get(), recipe.root));
  if (verifyTree) TRY_VOID(archive_recipe::verifyTree(recipe, root.get()));
  Identity staged = TRY(readIdentity(root.get()));
  if (staged.identifier != request.identifier || staged.channel != request.channel ||
      !validVersionHash(staged.hash) || !validVersion(staged.version))
    return fail(Error::InvalidUpdateIdentity);
  TRY(archive_recipe::openRegularFile(root.get(), "Contents/MacOS/launcher"));
  return staged;
}

Status Engine::FullDownloadContext::consume(archive_recipe::Reader& body) {
  // Frames that carry a content checksum are checked; the window stays 8 MiB.
  extractor::ZstdReader decoder(body, true);
  LimitedReader limited(decoder, kMaxArchiveBytes + 1);
  archive_recipe::Destination dest;
  dest.dir = stage;
  auto indexed = archive_recipe::indexStream(limited, engine.request.tar_size, &dest);
  if (!indexed) return fail(indexed.error() == Error::ReadFailed && decoder.failure() ? *decoder.failure()
                                                                                     : indexed.error());
  recipe = std::move(*indexed);
  if (recipe->recipe.archive_size > kMaxArchiveBytes) return fail(Error::UpdateArchiveTooLarge);
  return {};
}

}  // namespace prepare_update
