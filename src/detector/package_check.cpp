/*
 * Looks up the package behind a file named in an anomaly, and writes accepted package changes into
 * the stored baseline. CheckPackage handles one anomaly and rewrites its details text;
 * FoldIntoBaseline takes a whole batch for one collector and ends in a single save. Both decode
 * the details text first, so they depend on the key names that the rules wrote there.
 */
#include "detector/package_check.h"

#include <fmt/format.h>

#include "baseline/records.h"
#include "detector/anomaly.h"
#include "util/json_read.h"
#include "util/timeutil.h"

namespace quorvik::detector {

namespace {

// The details object back as a map. Only the kinds the rules write (text,
// integers, booleans) are taken; anything else fails, so a details object
// is never rewritten with something lost.
Result<Details> parseDetails(std::string_view json) {
  // The parser owns the memory behind the parsed elements, so it must outlive the walk; text is
  // copied out into the map.
  simdjson::dom::parser parser;
  auto root = util::json::Parse(parser, json);
  if (!root) return root.error();
  Details out;
  Status st = util::json::ForEachField(
      *root, "details", [&out](std::string_view key, util::json::Element v) {
        std::string k(key);
        if (v.is_string()) {
          std::string s;
          if (Status r = util::json::ReadString(v, k, &s); !r) return r;
          out[k] = std::move(s);
        } else if (v.is_int64()) {
          // An integer above the int64 range is not an int64 to simdjson, so it ends in the type
          // error below, as do fractions, null and nested values.
          out[k] = v.get_int64().value();
        } else if (v.is_bool()) {
          out[k] = v.get_bool().value();
        } else {
          return util::json::TypeError(v, k, "string, integer or boolean");
        }
        return Status();
      });
  if (!st) return st;
  return out;
}

// Gives nothing both for a missing key and for a value that is not text; callers cannot tell the
// two apart.
std::optional<std::string> detailText(const Details& d, const char* key) {
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

// Names the details key that holds the file's path, or null for a kind that names no file to look
// up, such as a new listening port.
const char* pathKey(const storage::Anomaly& a) {
  if (a.type == "new_process") return "binary_path";
  if (a.type == "config_changed" || a.type == "new_file") return "path";
  return nullptr;
}

}  // namespace

// Every way out before the match leaves the anomaly untouched, so one that cannot be looked up is
// still reported with its original details.
std::optional<PackageFinding> CheckPackage(collector::PackageView& view, storage::Anomaly* a) {
  const char* key = pathKey(*a);
  if (key == nullptr) return std::nullopt;
  auto details = parseDetails(a->details);
  if (!details) return std::nullopt;
  auto path = detailText(*details, key);
  if (!path || path->empty()) return std::nullopt;
  auto match = view.Check(*path);
  if (!match) return std::nullopt;
  (*details)["package"] = match->package + " " + match->version;
  (*details)["package_verified"] = match->verified;
  // Package "foo" at version "1.2" appears as "foo 1.2". Type and summary stay as they were, so
  // the check for repeats within the hour is not affected.
  a->details = DetailsJson(*details);
  return PackageFinding{std::move(*path), std::move(*match)};
}

Status FoldIntoBaseline(storage::Store& store, const std::string& collector,
                        const std::vector<const storage::Anomaly*>& accepted) {
  // With nothing accepted the store is not read, so this succeeds even for a collector without a
  // baseline.
  if (accepted.empty()) return Status();
  auto row = store.Baselines().Get(collector);
  if (!row) return row.error();
  // A failed read and an absent row are different results: the first was returned above, the
  // second is turned into an error here.
  if (!row->has_value()) return Status::Error("no baseline for " + collector);
  storage::Baseline b = std::move(**row);

  if (collector == "process") {
    auto rec = baseline::ParseProcessBaseline(b.data);
    if (!rec) return Status::Wrap("decode baseline", rec.error());
    // The loop changes only the decoded record. An error at any anomaly returns before the save,
    // so the stored baseline gets the whole batch or none of it.
    for (const storage::Anomaly* a : accepted) {
      auto details = parseDetails(a->details);
      if (!details) return Status::Wrap("decode details", details.error());
      auto path = detailText(*details, "binary_path");
      if (!path) return Status::Error("decode details: no binary_path");
      rec->binary_paths[*path] = true;
    }
    b.data = baseline::ToJson(*rec);
  } else if (collector == "filesystem") {
    auto rec = baseline::ParseFilesystemBaseline(b.data);
    if (!rec) return Status::Wrap("decode baseline", rec.error());
    for (const storage::Anomaly* a : accepted) {
      auto details = parseDetails(a->details);
      if (!details) return Status::Wrap("decode details", details.error());
      auto path = detailText(*details, "path");
      auto sha = detailText(*details, "current_sha256");
      if (!path || !sha) return Status::Error("decode details: no path or current_sha256");
      rec->files[*path] = *sha;
    }
    b.data = baseline::ToJson(*rec);
  } else {
    return Status::Error("no package changes for collector " + collector);
  }
  // The row read above is saved again with new data and a new update time; its snapshot count and
  // first-seen time are carried over, as folding learns from no further snapshot.
  b.last_updated = util::Now();
  return store.Baselines().Save(b);
}

}  // namespace quorvik::detector
