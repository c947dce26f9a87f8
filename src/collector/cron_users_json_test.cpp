// The JSON text of whole cron and users snapshots, as the snapshots table
// stores it.
#include <gtest/gtest.h>

#include "collector/cron.h"
#include "collector/fake_runner_test.h"
#include "collector/users.h"
#include "testutil/testutil.h"

namespace quorvik::collector {
namespace {

// A failed scan gives an empty string, which matches none of the expected JSON texts, so the
// comparison fails as well.
std::string collectJson(Collector& c) {
  auto ctx = util::Context::Background();
  auto r = c.Collect(*ctx);
  EXPECT_TRUE(r.has_value());
  return r ? ToJson(*r) : "";
}

// A runner whose command fails, for cases where the snapshot has to come from files alone.
std::shared_ptr<FakeRunner> failing() {
  return std::make_shared<FakeRunner>(Status::Error("exit status 1"));
}

// The nologin account is left out, so accounts is null, as is logins when the command fails, while
// ssh_keys without content is an empty object. Consumers of the stored text meet both forms.
TEST(CronUsersJsonTest, UsersWithoutKeysOrLogins) {
  testutil::TempDir root;
  root.WriteFile("etc/passwd", "daemon:x:1:1::/usr/sbin:/usr/sbin/nologin\n");
  EXPECT_EQ(collectJson(*NewUsersCollector(root.path(), failing())),
            "{\"accounts\":null,\"ssh_keys\":{},\"logins\":null}");

  // Replaces the earlier passwd file, and a new collector reads it; now accounts is an array and
  // the other two fields keep their empty forms.
  root.WriteFile("etc/passwd", "root:x:0:0:root:/root:/bin/bash\n");
  EXPECT_EQ(collectJson(*NewUsersCollector(root.path(), failing())),
            "{\"accounts\":[{\"username\":\"root\",\"uid\":0,\"gid\":0,\"home\":\"/root\","
            "\"shell\":\"/bin/bash\"}],\"ssh_keys\":{},\"logins\":null}");
}

// Accounts keep the order of passwd, zed before root, while the keys of ssh_keys are sorted, root
// before zed.
TEST(CronUsersJsonTest, UsersKeysSortedByNameAndEmptyCommentLeftOut) {
  testutil::TempDir root;
  root.WriteFile("etc/passwd", "zed:x:1000:1000::/home/zed:/bin/sh\nroot:x:0:0::/root:/bin/sh\n");
  root.WriteFile("home/zed/.ssh/authorized_keys",
                 "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIRoot z<&>\n");
  // Has no third word, so its JSON object carries no "comment" member at all.
  root.WriteFile("root/.ssh/authorized_keys",
                 "sk-ssh-ed25519@openssh.com AAAAGnNrLXNzaC1lZDI1NTE5QG9wZW5zc2guY29t\n");
  auto runner = std::make_shared<FakeRunner>(std::string("zed pts/0 192.0.2.10 Mon\n"));
  EXPECT_EQ(collectJson(*NewUsersCollector(root.path(), runner)),
            "{\"accounts\":[{\"username\":\"zed\",\"uid\":1000,\"gid\":1000,\"home\":\"/home/zed\","
            "\"shell\":\"/bin/sh\"},{\"username\":\"root\",\"uid\":0,\"gid\":0,\"home\":\"/root\","
            "\"shell\":\"/bin/sh\"}],\"ssh_keys\":{\"root\":[{\"fingerprint\":"
            "\"50bcdbdfca5000d63ecb104ec196dfcf\",\"type\":\"sk-ssh-ed25519@openssh.com\"}],"
            "\"zed\":[{\"fingerprint\":\"f550be2ca7e86b2ad9f433fea4df1802\",\"type\":"
            "\"ssh-ed25519\",\"comment\":\"z\\u003c\\u0026\\u003e\"}]},\"logins\":[{\"username\":"
            "\"zed\",\"source_ip\":\"192.0.2.10\"}]}");
}

// An empty user is left out of the JSON, whereas an empty command is still written as "".
TEST(CronUsersJsonTest, CronEntries) {
  testutil::TempDir root;
  // With no tables and a failing command, the entries are null rather than an empty array.
  EXPECT_EQ(collectJson(*NewCronCollector(root.path(), failing())), "{\"entries\":null}");

  root.WriteFile("etc/crontab", "0 4 * * * onlyword\n");
  root.WriteFile("var/spool/cron/crontabs/alice", "@reboot /bin/up\n");
  // The unit is the last word of this line, which gives the timer its empty command.
  auto runner = std::make_shared<FakeRunner>(
      std::string("n/a n/a Sun 2024-06-02 06:52:01 UTC 7h ago last.timer\n"));
  EXPECT_EQ(collectJson(*NewCronCollector(root.path(), runner)),
            "{\"entries\":[{\"type\":\"cron\",\"schedule\":\"0 4 * * *\",\"command\":"
            "\"onlyword\",\"source\":\"/etc/crontab\"},{\"type\":\"cron\",\"schedule\":"
            "\"@reboot\",\"command\":\"/bin/up\",\"user\":\"alice\",\"source\":"
            "\"/var/spool/cron/crontabs/alice\"},{\"type\":\"systemd_timer\",\"schedule\":"
            "\"last.timer\",\"command\":\"\",\"source\":\"last.timer\"}]}");
}

}  // namespace
}  // namespace quorvik::collector
