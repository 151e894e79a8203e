// The extractor's closed set of error names, printed exactly as spelled here.
#pragma once

#include "base/error.h"

// The list takes a macro X and applies it to each name, so one list can produce the enumerators
// and anything else that needs the same names. Every line but the last must end in a backslash,
// and a "//" comment inside would swallow the lines after it. Names used elsewhere but absent
// here, such as FileNotFound and OutOfMemory, come from the base list; repeating one of those
// would not compile, since both lists fill one enum.
#define VELMORA_EXTRACTOR_ERRORS(X)                                          \
  X(InvalidArguments) X(InvalidExePath) X(InvalidInstallerUiPreview)         \
  X(InvalidArchivePath) X(InvalidLinkTarget) X(InvalidRecipe)                \
  X(RecipeTooLarge) X(DuplicateArchivePath) X(InvalidArchiveRoot)            \
  X(MultipleArchiveRoots) X(NonDirectoryArchiveAncestor) X(PathTraversal)    \
  X(InvalidTarChecksum) X(InvalidTarNumber) X(InvalidTarSize)                \
  X(InvalidTarTrailer) X(InvalidPaxRecord) X(TarExtensionTooLarge)           \
  X(TarHeadersTooBig) X(TarUnsupportedFileType) X(UnsupportedTarType)        \
  X(TooManyArchiveEntries) X(TruncatedTar) X(SymlinkCycle)                   \
  X(ArchiveHashMismatch) X(ArchiveSizeMismatch) X(InvalidArchiveHash)        \
  X(FileHashMismatch) X(FileSizeMismatch) X(UnexpectedEndOfStream)           \
  X(MissingStagedPath) X(UnexpectedStagedPath) X(StagedEntryTypeMismatch)    \
  X(StagedHardlinkTargetMismatch) X(StagedLinkTargetMismatch)                \
  X(InvalidInstaller) X(InvalidInstallIdentity) X(InvalidInstallLocation)    \
  X(InvalidUninstallLocation) X(InvalidUninstallManager)                     \
  X(InvalidUninstallManifest) X(BootstrapInstallFailed)                      \
  X(InvalidUpdatePlan) X(InvalidUpdateHelper) X(InvalidUpdateIdentity)       \
  X(InvalidUpdatePath) X(InvalidUpdateStage) X(InvalidUpdateArchive)         \
  X(InvalidUpdateLock) X(InvalidParentProcess) X(ParentProcessWaitTimedOut)  \
  X(UpdateRollbackFailed) X(UpdateTargetMissing) X(UpdateDocumentTooLarge)   \
  X(UpdateRecipeHashMismatch) X(PreparedRecipeHashMismatch)                  \
  X(InvalidPreparedUpdate) X(InvalidPrepareRequest) X(InvalidInstalledIdentity) \
  X(InvalidManagedUpdateIdentity) X(InvalidInstallationId) X(MissingUpdateHome) \
  X(InvalidInterruptedUpdateStage) X(InvalidOrphanedUpdateStage)             \
  X(UpdatePreparationBusy) X(UpdateStageAlreadyExists) X(InvalidUpdateUrl)   \
  X(InsecureUpdateUrl) X(InvalidUpdateRedirect) X(UnsafeUpdateRedirect)      \
  X(UpdateRedirectDowngrade) X(UpdateRedirectLocationMissing)                \
  X(TooManyUpdateRedirects) X(UpdateHttpStatus) X(UpdateArtifactNotFound)    \
  X(UpdateDownloadTimeout) X(UpdateDownloadTooLarge) X(UpdateArchiveTooLarge) \
  X(EmptyUpdateDownload) X(TruncatedUpdateDownload) X(UpdatePatchChainTooLong) \
  X(UpdatePatchCycle) X(IncompleteUpdatePatch) X(CorruptPatch)               \
  X(PatchChecksumMismatch) X(PatchWindowTooLarge) X(TruncatedPatchSource)    \
  X(UnsupportedPatchDictionary) X(ConcurrencyUnavailable) X(Canceled)        \
  X(MalformedFrame) X(MalformedBlock) X(ReservedBitSet) X(ChecksumFailure)   \
  X(WindowTooLarge) X(DictionaryMismatch) X(CorruptedData) \
  X(Streaming) \
  X(UnknownHostName) X(ConnectionRefused) X(NetworkUnreachable) \
  X(ConnectionTimedOut) X(ConnectionResetByPeer) X(TlsFailure) \
  X(CertificateVerificationFailed) X(HttpHeadersInvalid)

namespace extractor {

// The base names come first so that they keep the numbers from() relies on. New extractor names
// belong in the second list, because anything placed ahead of the base names would shift them.
enum class Error : std::uint16_t {
  VELMORA_BASE_ERRORS(VELMORA_ENUM_ITEM) VELMORA_EXTRACTOR_ERRORS(VELMORA_ENUM_ITEM)
};

// Holds either a value or an Error. Status has no value to carry, so "return {}" means success.
template <class T>
using Result = tl::expected<T, Error>;
using Status = Result<void>;

// The result does not name a value type, so the same call can be returned from a function giving
// Result<std::uint64_t>, such as tarNumber, and from one giving Status.
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(e); }
// Converts by number alone, without a lookup or a range check, so it is right only while both
// enums number the base names alike. checkLinkText uses it to pass on a failed system call as an
// extractor error.
constexpr Error from(base::Error e) { return static_cast<Error>(static_cast<std::uint16_t>(e)); }

std::string_view errorName(Error e);

}  // namespace extractor
