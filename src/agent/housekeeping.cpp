/*
 * Thins old snapshots, rewrites the database at most once per run if it is not yet in incremental
 * auto-vacuum mode, then releases freed pages. tidyStore runs these steps in that order, so the
 * room check in convertOnce measures the pages still in use after thinning. No failure reaches the
 * caller; the rewrite alone reports its outcome, in the log.
 */
#include "agent/housekeeping.h"

#include <fmt/format.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <string>

#include "util/log.h"
#include "util/text.h"

namespace quorvik::agent {

namespace {

// The rewrite copies the pages in use into a temporary file and back
// through the write-ahead log: room for both, and some to spare.
constexpr int64_t kSpareBytes = 64LL << 20;

std::string megabytes(int64_t bytes) { return fmt::format("{:.1f} MB", bytes / 1e6); }

// Free bytes for an unprivileged writer on the file system of `path`'s
// directory; -1 when it cannot be told.
int64_t freeBytesBeside(const std::string& path) {
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent path, which statvfs would reject, so the current
  // directory stands in.
  if (dir.empty()) dir = ".";
  struct statvfs vfs {};
  if (statvfs(dir.c_str(), &vfs) != 0) return -1;
  // f_bavail counts units of f_frsize: 1000 blocks of 4096 bytes give 4096000.
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

void convertOnce(util::Context& ctx, storage::Store& store) {
  auto use = store.Maintenance().Space();
  // 2 is SQLite's number for incremental auto-vacuum, so there is nothing left to convert.
  if (!use || use->auto_vacuum == 2) return;
  const int64_t used = use->used_bytes();
  // With 100 MiB in use this asks for 2 * 100 + 64 = 264 MiB.
  const int64_t need = 2 * used + kSpareBytes;
  const int64_t room = freeBytesBeside(store.path());
  // An unknown room of -1 is below any need, so the rewrite is refused then too.
  if (room < need) {
    std::string available = "unknown";
    if (room >= 0) available = megabytes(room);
    util::Logf(
        "Database left without incremental auto-vacuum: rewriting it needs {} free, {} "
        "available; freed space is reused but not given back",
        megabytes(need), available);
    return;
  }
  const int64_t before = use->pages * use->page_size;
  util::Logf("Converting the database to incremental auto-vacuum ({} file, {} in use)...",
             megabytes(before), megabytes(used));
  if (Status st = store.Maintenance().ConvertToIncrementalVacuum(&ctx); !st) {
    util::Logf("Database conversion not done: {}", util::EscapeControl(st.message()));
    return;
  }
  auto after = store.Maintenance().Space();
  std::string size_after = "unknown";
  if (after) size_after = megabytes(after->pages * after->page_size);
  util::Logf("Database converted: {} -> {}", megabytes(before), size_after);
}

}  // namespace

void tidyStore(util::Context& ctx, storage::Store& store, const config::Config& cfg, bool learning,
               bool* conversion_tried) {
  (void)store.Maintenance().ThinSnapshots(cfg.Storage.KeepAllSnapshotsFor, /*folded_only=*/learning,
                                          &ctx);
  if (ctx.Done()) return;
  // Set before the attempt, so a refusal or failure is not repeated at every scan; a stop during
  // thinning returns earlier and leaves the attempt unused.
  if (!*conversion_tried) {
    *conversion_tried = true;
    convertOnce(ctx, store);
  }
  (void)store.Maintenance().ReleaseFreePages();
}

}  // namespace quorvik::agent
