// Opening the database for the commands that only report. They never
// change the file, so they open it read-only: they then work where the data
// directory cannot be written (an operator reading a root agent's database,
// a read-only mount). Runs on the main thread.
#pragma once

#include <memory>
#include <string>

#include "storage/sqlite.h"
#include "util/status.h"

namespace quorvik::cli {

// The store at `path`, read-only when the file exists. A missing file is
// created with its schema, as every command has always done (the data
// directory must exist). Errors come back as the store's open errors, each
// naming the path.
Result<std::unique_ptr<storage::Store>> OpenForReading(const std::string& path);

// A failed read of `store`, naming its file: "<db path>: <cause>".
Status NamedDbError(const storage::Store& store, const Status& cause);

}  // namespace quorvik::cli
