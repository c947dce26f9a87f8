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
#include "util/log.h"
#include "util/text.h"

namespace quorvik::cli {

Status runStart(const GlobalFlags& global, const StartFlags& flags) {
  // Which file the agent runs on, first, so that a service that reads
  // another file than the one `init` wrote shows it in its journal.
  // The log form is a setting, so the line waits for the load, unless the
  // load fails.
  const config::PathEnv env = config::PathEnv::FromProcess();
  Result<config::Config> loaded = config::LoadIn(env);
  if (loaded && loaded->Logging.Format == "json") util::SetLogFormat(util::LogFormat::kJson);
  util::Logf("Config: {}", util::EscapeControl(config::ConfigPathIn(env)));
  if (!loaded) return Status::Wrap("load config", loaded.error());
  agent::Options opts;
  opts.config = std::move(loaded.value());
  opts.db_path = config::DBPathIn(env);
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
  // Refuse settings the agent cannot run with before anything is touched.
  if (Status st = agent::CheckTimings(opts.config); !st) return st;
  return agent::Run(opts, *util::Context::Background());
}

}  // namespace quorvik::cli
