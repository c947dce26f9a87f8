// The process and network collectors on the live host. Only invariants are
// checked: what runs on a machine changes from one run to the next.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <variant>

#include "collector/collector.h"
#include "collector/process.h"
#include "util/context.h"

namespace quorvik::collector {
namespace {

// readlink writes no terminating null, so the string is built from the returned length. A failed
// read gives an empty string.
std::string ownExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(ProcessHostTest, OwnProcessIsListed) {
  auto ctx = util::Context::Background();
  auto snap = NewProcessCollector()->Collect(*ctx);
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  const auto& procs = snap->Get<ProcessSnapshot>().processes;
  const ProcessInfo* self = nullptr;
  for (const auto& p : procs) {
    EXPECT_NE(p.pid, 2) << "kernel threads have no executable";
    EXPECT_LE(p.cmdline.size(), 512u);
    // The pointer refers into the list held by snap, so snap must outlive each use of self below.
    if (p.pid == ::getpid()) self = &p;
  }
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->binary_path, ownExe());
  EXPECT_EQ(self->name, "host_test");
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_GT(self->rss_bytes, 0);
  // Resident memory is counted in whole pages, so the byte count divides by 4096: three 4096-byte
  // pages give 12288.
  EXPECT_EQ(self->rss_bytes % 4096, 0);
}

TEST(NetworkHostTest, OwnListeningSocketIsListed) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The zeroed address leaves the port at 0, so bind lets the kernel pick a free one and the test
  // cannot clash with a service on the host. getsockname below reads the chosen port back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  auto ctx = util::Context::Background();
  // The socket must still be open while the collector runs. It is closed before the assertions
  // because a failed ASSERT returns from the test at once.
  auto snap = NewNetworkCollector()->Collect(*ctx);
  ::close(fd);
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  bool found = false;
  for (const auto& l : snap->Get<NetworkSnapshot>().listening) {
    // Other listeners may be on the host, so the test looks for its own by port, address and
    // protocol and checks the owner only on a match.
    if (l.port == port && l.address == "127.0.0.1" && l.protocol == "tcp") {
      found = true;
      EXPECT_EQ(l.pid, ::getpid());
      EXPECT_EQ(l.process, "host_test");
    }
  }
  EXPECT_TRUE(found) << "port " << port;
}

}  // namespace
}  // namespace quorvik::collector
