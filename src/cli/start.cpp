// `start`: reads the configuration, applies the flags and hands over to the
// agent runtime, which runs until the first SIGINT or SIGTERM.
#include <fmt/format.h>

#include <string>

#include "agent/agent.h"
#include "cli/handlers.h"
#include "cli/root.h"
#include "config/config.h"
#include "config/paths.h"
#include "util/context.h"
#include "util/duration.h"
#include "util/text.h"

namespace quorvik::cli {

Status runStart(const GlobalFlags& global, const StartFlags& flags) {
  Result<config::Config> loaded = config::Load();
  if (!loaded) return Status::Wrap("load config", loaded.error());
  agent::Options opts;
  opts.config = std::move(loaded.value());
  opts.db_path = config::DBPath();
  opts.verbose = global.verbose;
  opts.version = Version();
  if (!flags.learning_duration.empty()) {
    Result<util::Duration> d = util::ParseDuration(flags.learning_duration);
    if (!d) {
      return Status::Wrap(
          fmt::format("invalid learning duration {}", util::Quote(flags.learning_duration)),
          d.error());
    }
    opts.config.LearningDuration = *d;
  }
  // The ticker needs a positive period; refuse before anything is touched.
  if (opts.config.ScanInterval <= 0) {
    return Status::Error(fmt::format("invalid scan interval {}: must be positive",
                                     util::FormatDuration(opts.config.ScanInterval)));
  }
  return agent::Run(opts, *util::Context::Background());
}

}  // namespace quorvik::cli
