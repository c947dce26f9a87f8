// `install` and `uninstall`: the systemd unit that keeps the agent running.
#include <cstdio>

#include "cli/handlers.h"
#include "service/linux.h"

namespace quorvik::cli {

Status runInstall(const GlobalFlags&) {
  if (Status st = service::Install(); !st.ok()) return Status::Wrap("install service", st);
  std::fputs("quorvik systemd service installed.\n", stdout);
  std::fputs("Start with: sudo systemctl start quorvik\n", stdout);
  return Status();
}

Status runUninstall(const GlobalFlags&) {
  (void)service::Uninstall();
  std::fputs("quorvik systemd service removed.\n", stdout);
  return Status();
}

}  // namespace quorvik::cli
