// The retained-archive reader: unpacks an uncompressed tar of an installed
// version (a schema-1 update's payload) into an empty staging directory.
// It records and verifies nothing and knows only plain files, directories and
// symbolic links; extended headers are skipped, not interpreted.
#pragma once

#include "extractor/error.h"

namespace extractor {

// Unpacks the archive open at `archiveFd` (a regular file, else Streaming)
// under the directory open at `stagingDirFd`. Entries are created without
// following symbolic links: a parent that exists and is not a directory is
// NotDir, a link at a file's own name SymLinkLoop. Malformed archives fail with
// PathTraversal, TarUnsupportedFileType, TarHeadersTooBig,
// UnexpectedEndOfStream, or the size field's InvalidCharacter or Overflow; a
// failed read is ReadFailed; file-system errors come back unchanged. A link
// that cannot be created even after its name was removed is only a warning.
// Neither handle is closed, and nothing written is removed on failure.
Status extractRetainedUpdateTar(int archiveFd, int stagingDirFd);

}  // namespace extractor
