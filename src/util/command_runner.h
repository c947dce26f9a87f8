// Runs short-lived helper programs (the timer listing, the login history)
// and captures their standard output. The child is started directly, never
// through a shell: the program is looked up in the search path the way
// execvp does and receives its arguments unchanged. Its standard input is
// /dev/null and its standard error goes to /dev/null.
//
// Every run is bounded: by its own timeout and by the caller's cancellation
// context, whichever ends first. The child is started in a process group of
// its own, and on a timeout or cancellation the whole group is killed, so a
// grandchild that inherited the output pipe cannot keep the run alive. The
// child is always reaped and every descriptor is closed before Run returns.
//
// A runner keeps no state between runs; one runner may be used from several
// threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.h"
#include "util/status.h"

namespace quorvik::util {

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;

  // Runs argv[0] with the arguments `argv` (argv[0] included) and waits for
  // it, at most `timeout` and never past the context's end.
  //
  // Success: the child exited with status 0; returns everything it wrote on
  // its standard output.
  // Failures:
  //   - argv empty, or the program not found:
  //     `exec: "NAME": executable file not found in $PATH`;
  //   - the program found but not started: "fork/exec PATH: <errno text>";
  //   - a non-zero exit: "exit status N";
  //   - killed by a signal: "signal: <name>";
  //   - the timeout passed: "context deadline exceeded" (kDeadlineExceeded);
  //   - the context ended first: the context's own error;
  //   - more output than kMaxCommandOutput: "output exceeds N bytes".
  virtual Result<std::string> Run(Context& ctx, const std::vector<std::string>& argv,
                                  std::chrono::nanoseconds timeout) = 0;
};

// Output beyond this is refused: the helpers we run print a few kilobytes,
// and a runaway child must not grow the agent without bound.
inline constexpr size_t kMaxCommandOutput = 16 << 20;

// After the child has exited, how long the runner keeps reading output that
// a grandchild may still be writing through the inherited pipe before it
// kills the group and returns what it has.
inline constexpr std::chrono::milliseconds kCommandDrainGrace{250};

// The runner of real child processes. `search_path` replaces $PATH for the
// program look-up when given (tests point it at a directory of fake
// programs); otherwise $PATH is read at each run.
std::shared_ptr<CommandRunner> NewProcessRunner(
    std::optional<std::string> search_path = std::nullopt);

// The executable that `name` names: `name` itself when it holds a "/",
// otherwise the first regular, executable file DIR/name for DIR in the
// colon-separated `search_path`. Empty and relative entries are skipped, so
// what runs never depends on the current directory. Failure: the not-found
// error described at Run.
Result<std::string> LookPath(std::string_view name, std::string_view search_path);

}  // namespace quorvik::util
