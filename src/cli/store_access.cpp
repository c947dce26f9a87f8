/*
 * Chooses how a database is opened by a stat of its path, and names the file in read errors.
 */
#include "cli/store_access.h"

#include <sys/stat.h>

#include "util/text.h"

namespace quorvik::cli {

Result<std::unique_ptr<storage::Store>> OpenForReading(const std::string& path) {
  struct stat st;
  // Any stat failure, not only a missing file, leads to Open.
  if (::stat(path.c_str(), &st) == 0) return storage::Store::OpenReadOnly(path);
  return storage::Store::Open(path);
}

Status NamedDbError(const storage::Store& store, const Status& cause) {
  return Status::Wrap(util::EscapeControl(store.path()), cause);
}

}  // namespace quorvik::cli
