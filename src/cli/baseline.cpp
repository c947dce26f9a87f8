// `baseline show` and `baseline reset`.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "agent/state.h"
#include "cli/handlers.h"
#include "cli/json_output.h"
#include "cli/output.h"
#include "config/paths.h"
#include "storage/sqlite.h"
#include "util/text.h"

namespace quorvik::cli {

namespace {

// A stored text that is not JSON cannot be shown at all: that is an error
// naming the collector, never empty output or a broken document.
Status notJson(const std::string& name) {
  // Both checks in showOne end here, so the message is the same whichever one refuses the text.
  return Status::Wrap("get baseline", Status::Error(ErrorCode::kParse,
                                                    "stored baseline of collector " +
                                                        util::Quote(name) + " is not valid JSON"));
}

Status showOne(storage::Store& store, const std::string& name, bool json) {
  auto b = store.Baselines().Get(name);
  if (!b) return Status::Wrap("get baseline", b.error());
  // Runs before the output form is chosen, so neither form starts printing a text that does not
  // parse. An absent baseline passes through and is handled below.
  if (b->has_value() && !IsValidJson((*b)->data)) {
    return notJson(name);
  }
  if (json) {
    // An absent baseline is handed over as an empty optional, so a caller asking for JSON gets a
    // document and not the plain sentence below.
    fmt::print("{}", BaselineDocument(*b));
    return Status::Ok();
  }
  if (!b->has_value()) {
    // A collector without a baseline is an answer, not a failure, so the status stays Ok.
    fmt::print("No baseline for collector {}\n", util::Quote(name));
    return Status::Ok();
  }
  const storage::Baseline& base = **b;
  // Reindented before the first line is printed, so a failure leaves no half-written report on
  // standard output.
  std::optional<std::string> data = reindentJson(base.data);
  if (!data) {
    return notJson(name);
  }
  fmt::print("Collector: {}\n", util::EscapeControl(base.collector));
  fmt::print("Snapshots: {}\n", base.snapshot_count);
  fmt::print("Data:\n{}\n", *data);
  return Status::Ok();
}

Status showAll(storage::Store& store, bool json) {
  auto all = store.Baselines().GetAll();
  if (!all) return Status::Wrap("get baselines", all.error());
  if (json) {
    fmt::print("{}", BaselinesDocument(*all));
    return Status::Ok();
  }
  if (all->empty()) {
    fmt::print("No baselines computed yet.\n");
    fmt::print("Baselines are computed after the learning period completes.\n");
    return Status::Ok();
  }
  // The listing shows only the count and the update time; the stored data is left to showOne.
  for (const auto& b : *all) {
    fmt::print("{} {} snapshots, updated {}\n", padRight(util::EscapeControl(b.collector), 12),
               b.snapshot_count, formatClock(b.last_updated));
  }
  return Status::Ok();
}

}  // namespace

Status runBaselineShow(const GlobalFlags&, const std::vector<std::string>& args, bool json) {
  auto opened = storage::Store::OpenForReading(config::DBPath());
  if (!opened) return Status::Wrap("open storage", opened.error());
  std::unique_ptr<storage::Store> store = std::move(opened.value());
  // The status is kept in a variable so that the store is closed on failure as well as on success.
  // Only the first argument is used; with none, all baselines are shown.
  Status st = args.empty() ? showAll(*store, json) : showOne(*store, args[0], json);
  (void)store->Close();
  return st;
}

Status runBaselineReset(const GlobalFlags&) {
  // Resetting changes the store, so it uses Open where showing uses OpenForReading.
  auto opened = storage::Store::Open(config::DBPath());
  if (!opened) return Status::Wrap("open storage", opened.error());
  std::unique_ptr<storage::Store> store = std::move(opened.value());
  // No agent learns in this process: the next start sets the start time.
  Status st = store->RestartLearning(std::nullopt);
  // Printed only when the restart succeeded; otherwise the returned status carries the error.
  if (st) fmt::print("Baseline reset. Learning will restart on next 'quorvik start'.\n");
  (void)store->Close();
  return st;
}

}  // namespace quorvik::cli
