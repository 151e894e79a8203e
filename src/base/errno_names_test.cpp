/*
 * Checks errno values against their printed names by running each through errorFromErrno and
 * errorName, including two values that share a name and one that falls to the default.
 */
#include "base/errno_names.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace base {
namespace {

// The names both programs print for what the system reports.
TEST(ErrnoNames, OneNamePerCondition) {
  struct Case {
    int err;
    const char* name;
  } cases[] = {
      {ENOENT, "FileNotFound"},        {ENOTDIR, "NotDir"},         {ELOOP, "SymLinkLoop"},
      {EEXIST, "PathAlreadyExists"},   {EACCES, "AccessDenied"},    {EPERM, "AccessDenied"},
      {ENOSPC, "NoSpaceLeft"},         {EXDEV, "RenameAcrossMountPoints"},
      {EMLINK, "TooManyLinks"},        {EDQUOT, "DiskQuota"},       {EOVERFLOW, "Unexpected"},
  };
  // The errno number is printed on a mismatch, to identify the failing row.
  for (const auto& c : cases) EXPECT_EQ(std::string(errorName(errorFromErrno(c.err))), c.name) << c.err;
}

}  // namespace
}  // namespace base
