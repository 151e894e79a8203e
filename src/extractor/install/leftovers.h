// What killed runs leave in an install root and beside the application
// bundle, and the preparation lock that tells when it is safe to remove it.
#pragma once

#include <string_view>

#include "base/fs.h"
#include "extractor/error.h"

namespace extractor {

inline constexpr std::string_view kPreparationLockName = ".velmora-prepare.lock";

// The install root's preparation lock: `.velmora-prepare.lock` created 0o600
// or opened as it is (never through a link), a regular file
// (InvalidUpdateLock), flock'ed without waiting (UpdatePreparationBusy when
// another process holds it). Held until the returned handle closes.
Result<base::fs::Fd> takePreparationLock(int root);

// Removes the temporary files of atomic writes left in the install root and
// in its `self-extraction` by killed runs. The caller holds the preparation
// lock, so no preparer and no other sweeping role is writing there; nothing is
// removed while an applier is live (it holds its plan's lock), and a file
// whose writer holds its lock stays in any case. Best effort: what cannot be
// removed stays for a later run.
void sweepTempFiles(int root);

// takePreparationLock and, when it was had, sweepTempFiles. Returns the lock
// for the caller to hold while it writes its own files into the root, or an
// empty handle when another process has it (nothing is swept then). The lock
// file stays, as the preparer's does: removing a lock file that another
// process may have opened would let two holders in.
base::fs::Fd lockAndSweepInstallRoot(int root);

// Removes the system's own staged copies of the bundle from its parent:
// "<bundle>.prepared-<hash>", "<bundle>.prepare-<transaction id>",
// "<bundle>.previous" and what uninstalls left ("<bundle>.removed-<32 hex>"),
// each only when it is a real directory (looked up without following a
// link). The first deletion error is returned.
Status removeStagedCopies(int parent, std::string_view bundleName);
// Only the "<bundle>.removed-<32 hex>" copies of removeStagedCopies.
Status removeUninstalledBundles(int parent, std::string_view bundleName);

// Deletes the bundle `bundleName` under `parent` so that it is complete at its
// path or gone from it at every instant, through a kill or a power cut: one
// rename to "<bundle>.removed-<32 hex>", flushed, then the tree deleted there.
// A missing bundle is fine.
Status moveOutAndDeleteBundle(int parent, std::string_view bundleName);

// Finishes what an installer killed after its switch left: when the root has
// no `self-extraction` but a `self-extraction.partial` that holds only the
// installed bundle's recipe ("<hash>.recipe.json", the bundle's tree proved
// against it), the partial folder is published; and "<bundle>.previous" (the
// installer bundle kept aside) is deleted when no update plan stands. The
// caller holds the preparation lock. Failures leave things as they were.
void finishKilledInstall(int root, std::string_view bundlePath, std::string_view hash);

// Deletes the tree `name` under `dir`, leaving only its preparation lock,
// which a running preparation holds (the directory itself then stays).
Status deleteTreeExceptLock(int dir, std::string_view name);

}  // namespace extractor
