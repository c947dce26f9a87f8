// The scriptable cloud receiver testdata/cloud/receiver.py (Debian's
// python3-websockets, run with /usr/bin/python3) as a child process: its
// event lines on one pipe, commands on the other. Loopback only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "testutil/testutil.h"

extern char** environ;

namespace quorvik::testutil {

// One event line of the receiver.
struct Event {
  std::string line;

  std::string Str(const char* key) const {
    simdjson::dom::parser p;
    std::string_view s;
    if (p.parse(line)[key].get_string().get(s) != simdjson::SUCCESS) return "<none>";
    return std::string(s);
  }
  int64_t Int(const char* key) const {
    simdjson::dom::parser p;
    int64_t v = -1;
    if (p.parse(line)[key].get_int64().get(v) != simdjson::SUCCESS) return -1;
    return v;
  }
  double Time() const {
    simdjson::dom::parser p;
    double v = 0;
    if (p.parse(line)["t"].get_double().get(v) != simdjson::SUCCESS) return -1;
    return v;
  }
  // The request's headers as "Name: value" lines, in order.
  std::vector<std::string> Headers() const {
    simdjson::dom::parser p;
    std::vector<std::string> out;
    simdjson::dom::array arr;
    if (p.parse(line)["headers"].get_array().get(arr) != simdjson::SUCCESS) return out;
    for (auto h : arr) {
      std::string_view k, v;
      if (h.at(0).get_string().get(k) != simdjson::SUCCESS ||
          h.at(1).get_string().get(v) != simdjson::SUCCESS) {
        continue;
      }
      out.push_back(std::string(k) + ": " + std::string(v));
    }
    return out;
  }
};

// The receiver process and its two pipes.
class Receiver {
 public:
  using Clock = std::chrono::steady_clock;

  // `port` 0 takes a free one; another reuses the port of an earlier
  // receiver (one that went down, for a receiver outage).
  explicit Receiver(const std::string& host = "127.0.0.1", const std::string& cert = "",
                    const std::string& key = "", int want_port = 0) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    std::string script = std::string(QUORVIK_TESTDATA_DIR) + "/cloud/receiver.py";
    std::vector<std::string> args = {"/usr/bin/python3", script, "--host", host};
    if (!cert.empty()) args.insert(args.end(), {"--cert", cert, "--key", key});
    if (want_port != 0) args.insert(args.end(), {"--port", std::to_string(want_port)});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err_.Join("stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    auto ev = Next("listening", std::chrono::seconds(10));
    EXPECT_TRUE(ev) << Stderr();
    if (ev) port = static_cast<int>(ev->Int("port"));
  }

  ~Receiver() {
    close(to_);
    Kill();
    close(from_);
  }

  // Freezes (SIGSTOP) or resumes (SIGCONT) the receiver: its sockets stay
  // open and nothing is read or answered meanwhile.
  void Signal(int sig) { kill(pid_, sig); }
  // The receiver goes away at once; the events it reported stay readable.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // Sends one command line and waits until the receiver has run it.
  void Command(const std::string& json) {
    std::string line = json + "\n";
    ASSERT_EQ(write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ASSERT_TRUE(Next("done", std::chrono::seconds(10))) << json << "\n" << Stderr();
  }

  // The next event named `ev` (others are kept in `seen`).
  std::optional<Event> Next(const std::string& ev, std::chrono::milliseconds timeout) {
    auto until = Clock::now() + timeout;
    for (;;) {
      while (pos_ < events_.size()) {
        Event e = events_[pos_++];
        if (e.Str("ev") == ev) return e;
        seen.push_back(e);
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0 || !readMore(static_cast<int>(left.count()))) return std::nullopt;
    }
  }

  // How many events named `ev` have arrived by now (after `wait`).
  int Count(const std::string& ev, std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    auto until = Clock::now() + wait;
    while (Clock::now() < until) readMore(10);
    while (readMore(0)) {
    }
    int n = 0;
    for (const auto& e : events_) n += e.Str("ev") == ev;
    return n;
  }

  std::string Stderr() { return testutil::ReadFileOrEmpty(err_.Join("stderr")); }

  std::string URL(const std::string& scheme = "ws", const std::string& host = "127.0.0.1") {
    return scheme + "://" + host + ":" + std::to_string(port);
  }

  int port = 0;
  std::vector<Event> seen;

 private:
  bool readMore(int timeout_ms) {
    pollfd p{from_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[65536];
    ssize_t n = read(from_, buf, sizeof buf);
    if (n <= 0) return false;
    partial_.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = partial_.find('\n')) != std::string::npos) {
      events_.push_back(Event{partial_.substr(0, nl)});
      partial_.erase(0, nl + 1);
    }
    return true;
  }

  testutil::TempDir err_;
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string partial_;
  std::vector<Event> events_;
  size_t pos_ = 0;
};

}  // namespace quorvik::testutil
