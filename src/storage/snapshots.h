// The snapshots table: one row per collector per scan, the raw JSON text of
// what the collector saw. Rows are read back byte for byte, oldest first by
// id. Every operation runs on the store's one connection, one at a time
// (see storage/connection.h), so any thread may call them; the object
// belongs to its Store and lives as long as it does.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/status.h"
#include "util/timeutil.h"

namespace quorvik::storage {

class Connection;

struct Snapshot {
  int64_t id = 0;
  std::string collector;
  std::string data;         // raw JSON text, byte for byte
  util::Time collected_at;  // read back per the time-text rules (UTC for column defaults)
};

class Snapshots {
 public:
  explicit Snapshots(Connection& conn) : conn_(conn) {}

  // Stores one snapshot; the database assigns id and collected_at.
  Status Save(const std::string& collector, const std::string& data);
  // Every snapshot of `collector`, oldest first (ORDER BY id).
  Result<std::vector<Snapshot>> GetAll(const std::string& collector);
  // Streams a collector's snapshots oldest first (ORDER BY id), one row at a time,
  // calling fn for each; a non-ok Status from fn stops the walk and is returned.
  // fn must not call back into the store (the one connection is held meanwhile);
  // a call from inside fn fails at once instead of waiting for itself.
  Status ForEach(const std::string& collector, const std::function<Status(const Snapshot&)>& fn);
  // The same over the rows with an id above `after_id` only.
  Status ForEachAfter(const std::string& collector, int64_t after_id,
                      const std::function<Status(const Snapshot&)>& fn);
  // The newest row (ORDER BY id DESC LIMIT 1), or nullopt when there is none.
  Result<std::optional<Snapshot>> GetLatest(const std::string& collector);
  // The number of snapshots of `collector`.
  Result<int64_t> Count(const std::string& collector);

 private:
  Connection& conn_;
};

}  // namespace quorvik::storage
