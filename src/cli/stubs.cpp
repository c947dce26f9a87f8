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

Status runStart(const GlobalFlags&, const StartFlags&) { return notAvailable("start"); }
Status runStatus(const GlobalFlags&) { return notAvailable("status"); }
Status runBaselineShow(const GlobalFlags&, const std::vector<std::string>&) {
  return notAvailable("baseline show");
}
Status runBaselineReset(const GlobalFlags&) { return notAvailable("baseline reset"); }
Status runAnomaliesList(const GlobalFlags&, int64_t) { return notAvailable("anomalies list"); }

}  // namespace quorvik::cli
