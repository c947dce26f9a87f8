// `quorvik init`: writes config.yaml from the defaults and the companion
// agent's cloud endpoints. The companion's secret is only looked at (its
// length is reported); it is never printed and never written.
#include <cstdio>
#include <string>

#include "cli/handlers.h"
#include "config/config.h"
#include "util/text.h"

namespace quorvik::cli {

namespace {

// Paths, URLs and error texts come from the host: shown escaped.
std::string shown(std::string_view text) { return util::EscapeControl(text); }

}  // namespace

Status runInit(const GlobalFlags&, bool local_only) {
  config::Config cfg = config::Default();

  std::string secret;
  Result<std::string> loaded = cfg.LoadKavrinSecret();
  if (loaded) {
    secret = std::move(*loaded);
  } else if (!local_only) {
    std::fprintf(stderr, "Error: could not read kavrin secret: %s\n",
                 shown(loaded.error().message()).c_str());
    std::fputs("\nMake sure kavrin is installed and activated on this server.\n", stderr);
    std::fprintf(stderr, "Expected secret at: %s/secret\n", shown(cfg.KavrinConfigDir).c_str());
    std::fputs("\nTo run without cloud sync, use: quorvik init --local-only\n", stderr);
    return loaded.error();
  } else {
    std::fputs("Note: kavrin secret not found \u2014 running in local-only mode (no cloud sync).\n",
               stderr);
  }

  if (!secret.empty()) {
    Result<config::KavrinConfig> kavrin = cfg.LoadKavrinCloudConfig();
    if (!kavrin) {
      std::fprintf(stderr, "Warning: could not read kavrin config: %s\n",
                   shown(kavrin.error().message()).c_str());
      std::fputs("Using default cloud URLs.\n", stderr);
    } else {
      if (!kavrin->Cloud.APIURL.empty()) cfg.Cloud.APIURL = kavrin->Cloud.APIURL;
      if (!kavrin->Cloud.ReceiverURL.empty()) cfg.Cloud.ReceiverURL = kavrin->Cloud.ReceiverURL;
    }
  }

  Status saved = cfg.Save();
  if (!saved.ok()) return Status::Wrap("save config", saved);

  std::printf("quorvik initialized successfully.\n");
  std::printf("  Config: %s\n", shown(config::ConfigPath()).c_str());
  if (!secret.empty()) {
    std::printf("  Secret: found (%zu chars)\n", secret.size());
    std::printf("  API:    %s\n", shown(cfg.Cloud.APIURL).c_str());
    if (!cfg.Cloud.ReceiverURL.empty()) {
      std::printf("  Receiver: %s\n", shown(cfg.Cloud.ReceiverURL).c_str());
    }
  } else {
    std::printf("  Mode:   local-only (no cloud sync)\n");
  }
  std::printf("\nRun 'quorvik start' to begin baseline learning.\n");
  return Status();
}

}  // namespace quorvik::cli
