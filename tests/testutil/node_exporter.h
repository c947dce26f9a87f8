// Debian's prometheus-node-exporter on a loopback port, with only its
// textfile collector on and pointed at a test's directory, for checking
// that the metrics file is read the way a real scrape reads it. Stopped
// (SIGTERM, then reaped) when the object goes away.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "testutil/testutil.h"

namespace quorvik::testutil {

class NodeExporter {
 public:
  static constexpr const char* kBinary = "/usr/bin/prometheus-node-exporter";
  static bool Available() { return access(kBinary, X_OK) == 0; }

  explicit NodeExporter(const std::string& textfile_dir) {
    port_ = freePort();
    std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
    std::string dir = "--collector.textfile.directory=" + textfile_dir;
    pid_ = fork();
    if (pid_ == 0) {
      int null_fd = open("/dev/null", O_RDWR);
      dup2(null_fd, 0);
      dup2(null_fd, 1);
      dup2(null_fd, 2);
      execl(kBinary, kBinary, "--collector.disable-defaults", "--collector.textfile",
            listen.c_str(), dir.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~NodeExporter() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
  NodeExporter(const NodeExporter&) = delete;
  NodeExporter& operator=(const NodeExporter&) = delete;

  // The body of GET /metrics, retried while the exporter starts; empty when
  // it never answered.
  std::string Scrape() const {
    for (int i = 0; i < 100; ++i) {
      std::string body = get();
      if (!body.empty()) return body;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "";
  }

 private:
  static int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
  }

  // One HTTP/1.0 request; the body, or empty on any failure.
  std::string get() const {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      close(fd);
      return "";
    }
    std::string req = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
      close(fd);
      return "";
    }
    std::string resp;
    char buf[8192];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      resp.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    size_t body = resp.find("\r\n\r\n");
    if (resp.rfind("HTTP/1.", 0) != 0 || resp.find(" 200 ") == std::string::npos ||
        body == std::string::npos) {
      return "";
    }
    return resp.substr(body + 4);
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace quorvik::testutil
