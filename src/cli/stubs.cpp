// Commands whose work is not built yet. Each fails plainly rather than
// pretending to succeed; a handler moves to its own file when it lands.
#include <string>

#include "cli/handlers.h"

namespace quorvik::cli {

namespace {
Status notAvailable(const std::string& command) {
  return Status::Error("command \"" + command + "\" is not available yet in this build");
}
}  // namespace

Status runInit(const GlobalFlags&, bool) { return notAvailable("init"); }
Status runInstall(const GlobalFlags&) { return notAvailable("install"); }
Status runUninstall(const GlobalFlags&) { return notAvailable("uninstall"); }

}  // namespace quorvik::cli
