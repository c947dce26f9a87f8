// A stand-in for the child-process runner: records each call and answers
// with a canned result, so a whole Collect runs without real programs.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "util/command_runner.h"

namespace quorvik::collector {

class FakeRunner : public util::CommandRunner {
 public:
  explicit FakeRunner(Result<std::string> reply) : reply_(std::move(reply)) {}

  Result<std::string> Run(util::Context&, const std::vector<std::string>& argv,
                          std::chrono::nanoseconds timeout) override {
    calls.push_back(argv);
    timeouts.push_back(timeout);
    return reply_;
  }

  std::vector<std::vector<std::string>> calls;
  std::vector<std::chrono::nanoseconds> timeouts;

 private:
  Result<std::string> reply_;
};

}  // namespace quorvik::collector
