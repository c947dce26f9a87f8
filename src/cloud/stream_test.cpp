// The stream client against an independent receiver: Debian's
// python3-websockets, driven by testdata/cloud/receiver.py, over plain
// WebSocket and over TLS with a throw-away CA. Loopback only.
#include "cloud/stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <simdjson.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "testutil/testutil.h"
#include "testutil/ws_receiver.h"

extern char** environ;

namespace quorvik::cloud {
namespace {

using testutil::CountOf;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Every StreamTest searches the captured log for this text in TearDown, so it has to be a string
// that no ordinary log line would contain.
constexpr const char* kSecret = "s3cret-TOKEN-9f2e71";

using testutil::Event;
using testutil::Receiver;

// Short limits let the failure paths finish within seconds. Tests that measure one limit override
// that field on the returned copy and keep the rest.
StreamOptions fastOptions() {
  StreamOptions o;
  o.handshake_timeout = 3s;
  o.read_limit = 5s;
  o.write_timeout = 3s;
  o.backoff_base = 50ms;
  o.backoff_cap = 200ms;
  return o;
}

// Runs ConnectWithRetry on its own thread until stopped.
class StreamTask {
 public:
  // ctx_ is set in the initialiser list and the thread starts in the body, so the thread finds a
  // live context. The thread uses the raw client pointer, so the client must outlive the task;
  // tests declare the client first, and reverse destruction then joins before the client goes.
  explicit StreamTask(StreamClient* c)
      : ctx_(util::Context::WithCancel(util::Context::Background())) {
    thread_ = std::thread([this, c] { c->ConnectWithRetry(ctx_); });
  }
  // A failed ASSERT leaves the test body early, and destroying a std::thread that is still
  // joinable would terminate the whole test program, so the destructor has to join.
  ~StreamTask() { Stop(); }
  // Cancels and joins; returns how long the task took to end.
  Clock::duration Stop() {
    // After a first Stop the thread is no longer joinable, so the destructor's second call does
    // nothing and returns a zero duration.
    if (!thread_.joinable()) return {};
    auto start = Clock::now();
    ctx_->Cancel();
    thread_.join();
    return Clock::now() - start;
  }

 private:
  util::ContextPtr ctx_;
  std::thread thread_;
};

// Polls every 5 ms. The predicate is tried once more after the deadline, so a condition that came
// true during the last sleep still counts.
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Captures the log (standard error) of one test and checks, whatever
// happened, that the secret never reached it.
class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ::testing::internal::CaptureStderr(); }
  // Runs after the test body's locals are destroyed, so a task that was still running has been
  // joined by now. If the test never read the log, the capture is ended here, which the secret
  // check needs.
  void TearDown() override {
    if (!captured_) Log();
    EXPECT_EQ(log_.find(kSecret), std::string::npos) << log_;
  }
  // The first call ends the capture and keeps the text; later calls return the same string.
  // Anything written to standard error after that is missing from it, so a test should stop its
  // task before the first call.
  const std::string& Log() {
    if (!captured_) {
      log_ = ::testing::internal::GetCapturedStderr();
      captured_ = true;
    }
    return log_;
  }

 private:
  bool captured_ = false;
  std::string log_;
};

bool contains(const std::string& hay, const std::string& needle) {
  return hay.find(needle) != std::string::npos;
}

// Compares the complete sorted list of header names, so an additional or repeated header fails the
// test just as a missing one does. The client's third argument is filled in here, yet the request
// is expected at the receiver's address.
TEST_F(StreamTest, HandshakeCarriesOnlyTheAuthorizationHeader) {
  Receiver rx;
  StreamClient client(kSecret, rx.URL(), "https://unused.example", fastOptions());
  auto ctx = util::Context::Background();
  ASSERT_TRUE(client.Connect(ctx).ok());
  EXPECT_TRUE(client.IsConnected());
  auto req = rx.Next("request", 5s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Str("path"), "/v1/agent/stream");
  std::vector<std::string> names;
  // Keeps the part before the first colon; the values are checked separately below, since the
  // WebSocket key differs from one connection to the next.
  for (const auto& h : req->Headers()) names.push_back(h.substr(0, h.find(':')));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names,
            (std::vector<std::string>{"Authorization", "Connection", "Host", "Sec-WebSocket-Key",
                                      "Sec-WebSocket-Version", "Upgrade"}));
  auto headers = req->Headers();
  EXPECT_NE(
      std::find(headers.begin(), headers.end(), std::string("Authorization: Bearer ") + kSecret),
      headers.end());
  EXPECT_NE(std::find(headers.begin(), headers.end(), "Host: 127.0.0.1:" + std::to_string(rx.port)),
            headers.end());
  EXPECT_TRUE(client.Close().ok());
  EXPECT_FALSE(client.IsConnected());
  EXPECT_TRUE(contains(Log(), "WebSocket connected to ws://127.0.0.1:" + std::to_string(rx.port) +
                                  "/v1/agent/stream\n"));
}

// Checks the messages byte for byte, including key order and the closing newline. The sends made
// before the task starts show the behaviour without a connection: SendAnomalies reports an error,
// Close succeeds.
TEST_F(StreamTest, SendsBaselineAndAnomaliesExactly) {
  Receiver rx;
  StreamClient client(kSecret, rx.URL(), "", fastOptions());
  EXPECT_EQ(client.SendAnomalies("[]").message(), "not connected");
  EXPECT_TRUE(client.Close().ok());  // never connected
  StreamTask task(&client);
  ASSERT_TRUE(waitUntil([&] { return client.IsConnected(); }));

  ASSERT_TRUE(client
                  .SendBaseline("process", R"({"executables":{"/usr/bin/a\u003cb":2}})", 4320,
                                "2024-01-01T00:00:00Z", "2024-01-04T00:00:00+01:00")
                  .ok());
  std::string list =
      R"([{"id":"7d0c","collector":"network","anomaly_type":"new_listening_port",)"
      R"("severity":"high","summary":"New listening port: 4444","details":{"port":4444},)"
      R"("detected_at":"2024-01-04T00:01:00.25+01:00","synced":false}])";
  ASSERT_TRUE(client.SendAnomalies(list).ok());
  auto m1 = rx.Next("msg", 5s);
  auto m2 = rx.Next("msg", 5s);
  ASSERT_TRUE(m1 && m2);
  EXPECT_EQ(
      m1->Str("text"),
      R"({"type":"qv_baseline","data":{"baseline_json":{"executables":{"/usr/bin/a\u003cb":2}},)"
      R"("collector":"process","learning_completed":"2024-01-04T00:00:00+01:00",)"
      R"("learning_started_at":"2024-01-01T00:00:00Z","snapshot_count":4320}})"
      "\n");
  // The list is expected verbatim inside the envelope: no reordering of keys and no reformatting
  // of the numbers or times.
  EXPECT_EQ(m2->Str("text"), R"({"type":"qv_anomalies","data":{"anomalies":)" + list + "}}\n");
  // The receiver's event line marks binary messages; JSON has to go out as text.
  EXPECT_EQ(m1->line.find("\"binary\": true"), std::string::npos);

  // A long message arrives whole, whatever frames it was split into.
  std::string big = "[\"" + std::string(300000, 'a') + "\"]";
  ASSERT_TRUE(client.SendAnomalies(big).ok());
  auto m3 = rx.Next("msg", 5s);
  ASSERT_TRUE(m3);
  // The envelope adds 46 bytes: 43 for {"type":"qv_anomalies","data":{"anomalies": and 3 for the
  // two closing braces and the newline. With 300004 bytes of list, the receiver must see 300050.
  EXPECT_EQ(m3->Int("size"), static_cast<int64_t>(big.size() + 46));

  // Broken JSON is refused with an error naming the collector. rfind with position 0 only tests
  // the start of the message, so the parser's own wording after the prefix may vary.
  auto bad = client.SendBaseline("users", "{broken", 1, "s", "c");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.message().rfind("invalid baseline JSON for users: ", 0), 0u);
}

// A 401 gives a short fixed message without a cause, whereas another status is reported with the
// full URL and the number. The last two clients cover a bad address and a bad secret.
TEST_F(StreamTest, RefusedSecretAndOtherStatuses) {
  Receiver rx;
  rx.Command(R"({"cmd":"reject","status":401})");
  StreamClient client(kSecret, rx.URL(), "", fastOptions());
  auto ctx = util::Context::Background();
  Status s = client.Connect(ctx);
  EXPECT_EQ(s.message(), "authentication failed (401)");
  EXPECT_EQ(s.cause(), nullptr);
  EXPECT_FALSE(client.IsConnected());

  rx.Command(R"({"cmd":"reject","status":403})");
  s = client.Connect(ctx);
  EXPECT_EQ(s.message(), "connect to " + rx.URL() +
                             "/v1/agent/stream: websocket: bad handshake (HTTP status 403)");

  // The upper-case scheme is not turned into wss, so the address is refused as malformed and
  // appears unchanged in the message.
  StreamClient nowhere(kSecret, "HTTPS://127.0.0.1:1", "", fastOptions());
  EXPECT_EQ(nowhere.Connect(ctx).message(),
            "connect to HTTPS://127.0.0.1:1/v1/agent/stream: malformed ws or wss URL");

  // A line break in the secret would start a new header line in the request. Connect must fail,
  // and its message must not repeat the secret; this secret is not kSecret, so the check in
  // TearDown would not notice it.
  StreamClient injected("abc\r\nX-Evil: 1", rx.URL(), "", fastOptions());
  s = injected.Connect(ctx);
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(contains(s.message(), "abc"));
  // Only the 401 and 403 attempts reached the receiver; the client with the line break sent no
  // request.
  EXPECT_EQ(rx.Count("request"), 2);
}

// The junk goes first on the same connection as the valid commands, so seeing the resets
// afterwards shows that the client read past it without dropping the connection.
TEST_F(StreamTest, ResetCommandRunsTheCallbackAndJunkIsIgnored) {
  Receiver rx;
  StreamClient client(kSecret, rx.URL(), "", fastOptions());
  // Atomic because the test polls it while the client is running. The updates vector has no such
  // protection and is read only after the task has stopped.
  std::atomic<int> resets{0};
  std::vector<std::string> updates;
  client.SetBaselineResetCallback([&] { resets++; });
  client.SetConfigUpdateCallback([&](std::string_view d) { updates.emplace_back(d); });
  StreamTask task(&client);
  ASSERT_TRUE(rx.Next("open", 5s));
  ASSERT_TRUE(waitUntil([&] { return client.IsConnected(); }));

  // Covers text that is no JSON, JSON that is not an object, a missing type, a type that is not a
  // string, and types that must trigger neither callback.
  const char* junk[] = {"not json",
                        "[1,2]",
                        R"({"data":{}})",
                        R"({"type":5})",
                        R"("qv_baseline_reset")",
                        R"({"type":"heartbeat_ack"})",
                        R"({"type":"something_new","data":1})"};
  for (const char* j : junk) {
    // The payload as a JSON string.
    std::string quoted = "\"";
    for (char ch : std::string(j)) {
      // Escaping quotes and backslashes is enough here, as the junk strings contain no control
      // characters.
      if (ch == '"' || ch == '\\') quoted.push_back('\\');
      quoted.push_back(ch);
    }
    quoted += "\"";
    rx.Command(std::string(R"({"cmd":"send","text":)") + quoted + "}");
  }
  rx.Command(R"({"cmd":"send","text":"{\"type\":\"qv_config_update\",\"data\":{\"a\":1}}"})");
  // Three resets in different forms: a text message without data, a binary message with a number
  // as data, and a message split into three fragments in the middle of the type name. Each must
  // count once, hence the total of 3.
  rx.Command(R"({"cmd":"send","text":"{\"type\":\"qv_baseline_reset\"}"})");
  rx.Command(R"({"cmd":"sendbin","text":"{\"type\":\"qv_baseline_reset\",\"data\":7}"})");
  rx.Command(
      R"({"cmd":"sendfrag","parts":["{\"type\":\"qv_base","line_reset\",","\"data\":null}"]})");
  ASSERT_TRUE(waitUntil([&] { return resets.load() == 3; }));
  task.Stop();
  EXPECT_EQ(resets.load(), 3);
  // The callback receives only the JSON text of the data member, not the whole message.
  EXPECT_EQ(updates, std::vector<std::string>{R"({"a":1})"});
  EXPECT_EQ(rx.Count("request"), 1);  // the connection stayed
  EXPECT_FALSE(contains(Log(), "read error"));
}

TEST_F(StreamTest, OversizeMessageEndsTheConnection) {
  Receiver rx;
  auto opts = fastOptions();
  // The two sizes sent below straddle this limit: 1000 is under it and 1025 is one above.
  opts.max_message_bytes = 1024;
  StreamClient client(kSecret, rx.URL(), "", opts);
  StreamTask task(&client);
  ASSERT_TRUE(rx.Next("open", 5s));
  rx.Command(R"({"cmd":"big","size":1000})");
  rx.Command(R"({"cmd":"big","size":1025})");
  ASSERT_TRUE(rx.Next("closed", 5s));
  ASSERT_TRUE(rx.Next("open", 5s));  // reconnected
  task.Stop();
  EXPECT_TRUE(contains(Log(), "WebSocket read error: "));
  EXPECT_TRUE(contains(Log(), "WebSocket disconnected, reconnecting...\n"));
}

TEST_F(StreamTest, PingsAnsweredAndKeepTheConnection) {
  Receiver rx;
  auto opts = fastOptions();
  // Longer than the 200 ms pause between pings but shorter than the four pauses together, so the
  // connection survives the loop only if each ping renews the limit.
  opts.read_limit = 400ms;
  StreamClient client(kSecret, rx.URL(), "", opts);
  StreamTask task(&client);
  ASSERT_TRUE(rx.Next("open", 5s));
  for (int i = 0; i < 4; ++i) {
    rx.Command(R"({"cmd":"ping","data":"beat-)" + std::to_string(i) + R"("})");
    auto pong = rx.Next("pong", 5s);
    ASSERT_TRUE(pong) << rx.Stderr();
    EXPECT_EQ(pong->Str("data"), "beat-" + std::to_string(i));
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(rx.Count("request"), 1);  // 0.8 s alive on a 0.4 s limit

  // Pongs from the receiver do not keep it alive; silence ends it.
  for (int i = 0; i < 5; ++i) {
    rx.Command(R"({"cmd":"pong"})");
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(rx.Next("closed", 5s));
  ASSERT_TRUE(rx.Next("open", 5s));
  task.Stop();
  EXPECT_TRUE(contains(Log(), "WebSocket read error: i/o timeout\n")) << Log();
}

// The echo carries the peer's code but drops its reason, while the log line keeps both. The client
// reconnects after each close, which is why an "open" event is awaited before the second case.
TEST_F(StreamTest, CloseIsEchoedWithTheSameCode) {
  Receiver rx;
  StreamClient client(kSecret, rx.URL(), "", fastOptions());
  StreamTask task(&client);
  ASSERT_TRUE(rx.Next("open", 5s));
  rx.Command(R"({"cmd":"close","code":4001,"reason":"bye"})");
  auto closed = rx.Next("closed", 5s);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->Int("code"), 4001);
  EXPECT_EQ(closed->Str("reason"), "");

  ASSERT_TRUE(rx.Next("open", 5s));
  rx.Command(R"({"cmd":"close_nocode"})");
  closed = rx.Next("closed", 5s);
  ASSERT_TRUE(closed);
  // 1005 is reserved for reporting that a close frame held no code and is not sent on the wire, so
  // seeing it here means the client's answer was empty too.
  EXPECT_EQ(closed->Int("code"), 1005) << "an empty close frame";
  ASSERT_TRUE(rx.Next("open", 5s));
  task.Stop();
  EXPECT_TRUE(contains(Log(), "WebSocket read error: websocket: close 4001: bye\n")) << Log();
  EXPECT_TRUE(contains(Log(), "WebSocket read error: websocket: close 1005 (no status)\n"));
  EXPECT_TRUE(contains(Log(), "WebSocket disconnected, reconnecting...\n"));
}

TEST_F(StreamTest, RetriesWithDoublingBackoff) {
  Receiver rx;
  // Sent before the task starts, so that the very first attempt is refused as well.
  rx.Command(R"({"cmd":"reject","status":401})");
  auto opts = fastOptions();
  opts.backoff_base = 50ms;
  opts.backoff_cap = 200ms;
  StreamClient client(kSecret, rx.URL(), "", opts);
  StreamTask task(&client);
  std::vector<double> t;
  for (int i = 0; i < 6; ++i) {
    auto r = rx.Next("request", 5s);
    ASSERT_TRUE(r);
    t.push_back(r->Time());
  }
  task.Stop();
  // Expected waits in seconds: 50 ms doubles to 100 and 200, then stays at the 200 ms cap. Six
  // requests give these five gaps.
  const double want[] = {0.05, 0.1, 0.2, 0.2, 0.2};
  for (int i = 0; i < 5; ++i) {
    double gap = t[i + 1] - t[i];
    // The lower bound allows 10 percent for timing error; the upper one allows half a second for a
    // busy machine. For a wait of 0.2 s, gaps from 0.18 to just under 0.7 s pass.
    EXPECT_GE(gap, want[i] * 0.9) << i;
    EXPECT_LT(gap, want[i] + 0.5) << i;
  }
  EXPECT_TRUE(contains(Log(), "WebSocket connect error: authentication failed (401)\n"));
}

// Measures from the receiver's "closed" event to the next request. Both times are the receiver's,
// so the lower bound is 0.25 s, a little under the 300 ms base delay.
TEST_F(StreamTest, LostConnectionRetriesAfterTheBaseDelay) {
  Receiver rx;
  auto opts = fastOptions();
  opts.backoff_base = 300ms;
  opts.backoff_cap = 5s;
  StreamClient client(kSecret, rx.URL(), "", opts);
  StreamTask task(&client);
  auto first = rx.Next("open", 5s);
  ASSERT_TRUE(first);
  rx.Command(R"({"cmd":"close","code":1000})");
  auto closed = rx.Next("closed", 5s);
  auto again = rx.Next("request", 5s);
  ASSERT_TRUE(closed && again);
  double gap = again->Time() - closed->Time();
  EXPECT_GE(gap, 0.25);
  EXPECT_LT(gap, 1.5);
  task.Stop();
  // Even a normal close from the receiver is logged as a read error and followed by a reconnect.
  EXPECT_TRUE(contains(Log(), "WebSocket read error: websocket: close 1000 (normal)\n"));
}

TEST_F(StreamTest, CancelEndsTheTaskPromptlyWithoutCloseFrameOrLog) {
  Receiver rx;
  StreamClient client(kSecret, rx.URL(), "", fastOptions());
  StreamTask task(&client);
  ASSERT_TRUE(rx.Next("open", 5s));
  ASSERT_TRUE(waitUntil([&] { return client.IsConnected(); }));
  auto took = task.Stop();
  // The read limit is 5 s, so ending within 1 s shows that cancelling interrupts the waiting read
  // and does not merely let it time out.
  EXPECT_LT(took, 1s);
  EXPECT_TRUE(client.Close().ok());
  EXPECT_FALSE(client.IsConnected());
  auto closed = rx.Next("closed", 5s);
  ASSERT_TRUE(closed);
  // The receiver reports -1 when the connection ended without a close frame.
  EXPECT_EQ(closed->Int("code"), -1) << "no close frame: " << closed->line;
  EXPECT_FALSE(contains(Log(), "read error"));
  EXPECT_FALSE(contains(Log(), "reconnecting"));
}

// Confirm must succeed only when a pong answers its own ping, because that pong proves the
// receiver has read everything sent before it. The test tries an unsolicited pong, a frozen
// receiver and an expiring context in turn.
TEST_F(StreamTest, ConfirmComesOnlyFromThePongAfterTheMessage) {
  Receiver rx;
  StreamClient client(kSecret, rx.URL(), "", fastOptions());
  auto ctx = util::Context::Background();
  EXPECT_EQ(client.Confirm(ctx).message(), "not connected");
  StreamTask task(&client);
  ASSERT_TRUE(waitUntil([&] { return client.IsConnected(); }));
  // The receiver's own pong first: it confirms nothing.
  rx.Command(R"({"cmd":"pong"})");
  ASSERT_TRUE(client.SendAnomalies("[]").ok());
  ASSERT_TRUE(client.Confirm(ctx).ok());
  // The message was read before the pong came back.
  ASSERT_TRUE(rx.Next("msg", 1s));

  // Frozen: the write still fits into the socket buffers, but nothing is
  // read, so nothing is confirmed; the connection goes with the read limit.
  rx.Signal(SIGSTOP);
  ASSERT_TRUE(client.SendAnomalies("[1]").ok());
  Status s = client.Confirm(ctx);
  // The receiver has to run again before the checks below, which wait for it to report a new
  // connection.
  rx.Signal(SIGCONT);
  // The read limit and Confirm's own wait are both 5 s and end at nearly the same moment, so
  // either message may win.
  EXPECT_TRUE(s.message() == "connection lost before the receiver confirmed" ||
              s.message() == "no confirmation within 5s")
      << s.message();
  // A cancelled wait ends at once with the context's error.
  ASSERT_TRUE(rx.Next("open", 5s));
  ASSERT_TRUE(waitUntil([&] { return client.IsConnected(); }));
  rx.Signal(SIGSTOP);
  ASSERT_TRUE(client.SendAnomalies("[2]").ok());
  // Far below the 5 s limits, so the context's deadline is what ends the wait, and its error must
  // come back unchanged.
  auto cancelled = util::Context::WithTimeout(ctx, 200ms);
  EXPECT_EQ(client.Confirm(cancelled).message(), "context deadline exceeded");
  // Resumes the process so that it is not left stopped when rx is destroyed.
  rx.Signal(SIGCONT);
}

// Here each handshake succeeds but the connection is dropped at once. Merely connecting must not
// reset the backoff, or a receiver that drops everyone would be retried at the base delay forever.
TEST_F(StreamTest, ShortConnectionsKeepDoublingTheBackoff) {
  Receiver rx;
  rx.Command(R"({"cmd":"drop"})");
  auto opts = fastOptions();
  opts.backoff_base = 50ms;
  opts.backoff_cap = 400ms;
  StreamClient client(kSecret, rx.URL(), "", opts);
  std::atomic<int> connects{0};
  client.SetConnectedCallback([&] { connects++; });
  StreamTask task(&client);
  std::vector<double> t;
  for (int i = 0; i < 6; ++i) {
    auto r = rx.Next("request", 5s);
    ASSERT_TRUE(r);
    t.push_back(r->Time());
  }
  task.Stop();
  // The waits double from 50 ms up to the 400 ms cap although every attempt got a connection.
  const double want[] = {0.05, 0.1, 0.2, 0.4, 0.4};
  for (int i = 0; i < 5; ++i) {
    double gap = t[i + 1] - t[i];
    EXPECT_GE(gap, want[i] * 0.9) << i;
    EXPECT_LT(gap, want[i] + 0.5) << i;
  }
  EXPECT_GE(connects.load(), 5);  // the sixth may still be on its way
  // Plain ws://: one warning, however many connections.
  EXPECT_EQ(CountOf(Log(),
                    "Warning: the cloud stream is not encrypted (ws://): anyone on the "
                    "network path can read it and forge baseline reset orders; use a "
                    "wss:// receiver URL\n"),
            1)
      << Log();
}

TEST_F(StreamTest, ConnectionThatStayedUpStartsTheBackoffOver) {
  Receiver rx;
  auto opts = fastOptions();
  opts.backoff_base = 50ms;
  opts.backoff_cap = 5s;
  // A connection has to last at least this long before the next wait returns to the base; the one
  // below is held open for 500 ms.
  opts.stable_after = 300ms;
  StreamClient client(kSecret, rx.URL(), "", opts);
  StreamTask task(&client);
  // Three short connections: waits of 50, 100 and 200 ms.
  rx.Command(R"({"cmd":"drop"})");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(rx.Next("closed", 5s));
  // The client is now in its 200 ms wait, which leaves time for the command to arrive before the
  // fourth attempt.
  rx.Command(R"({"cmd":"undrop"})");
  auto open = rx.Next("open", 5s);
  ASSERT_TRUE(open);
  std::this_thread::sleep_for(500ms);
  rx.Command(R"({"cmd":"close","code":1000})");
  auto closed = rx.Next("closed", 5s);
  auto again = rx.Next("request", 5s);
  ASSERT_TRUE(closed && again);
  // Without a fresh start the fourth wait would be 400 ms; after one it is 50 ms. The 0.3 s bound
  // lies between the two.
  EXPECT_LT(again->Time() - closed->Time(), 0.3);
}

// A listener that accepts TCP connections and never answers.
class SilentListener {
 public:
  // The port is left at 0, so the kernel picks a free one and getsockname reads it back. There is
  // no accept call: the kernel completes the TCP connection from the listen backlog, so a client
  // connects and then waits in vain for an HTTP answer.
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 8), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~SilentListener() { close(fd_); }
  int port = 0;

 private:
  int fd_ = -1;
};

// The first client must give up by its own 300 ms limit. The second has 30 s, so only the
// cancellation can end it within a second, and the log must then name the context's error instead
// of a timeout.
TEST_F(StreamTest, HandshakeDeadlineAndCancelledAttempt) {
  SilentListener silent;
  std::string url = "ws://127.0.0.1:" + std::to_string(silent.port);
  auto opts = fastOptions();
  opts.handshake_timeout = 300ms;
  StreamClient client(kSecret, url, "", opts);
  auto start = Clock::now();
  Status s = client.Connect(util::Context::Background());
  EXPECT_EQ(s.message(), "connect to " + url + "/v1/agent/stream: i/o timeout");
  EXPECT_LT(Clock::now() - start, 3s);

  auto slow = fastOptions();
  slow.handshake_timeout = 30s;
  StreamClient waiting(kSecret, url, "", slow);
  StreamTask task(&waiting);
  // Gives the task time to get into the handshake before it is cancelled.
  std::this_thread::sleep_for(200ms);
  EXPECT_LT(task.Stop(), 1s);
  EXPECT_TRUE(contains(
      Log(), "WebSocket connect error: connect to " + url + "/v1/agent/stream: context canceled\n"))
      << Log();
}

// With the receiver paused, one thread is stuck in a large send while the client must go on
// reading commands and answering IsConnected.
TEST_F(StreamTest, StuckWriterDoesNotBlockTheReader) {
  Receiver rx;
  auto opts = fastOptions();
  opts.write_timeout = 1s;
  StreamClient client(kSecret, rx.URL(), "", opts);
  std::atomic<int> resets{0};
  client.SetBaselineResetCallback([&] { resets++; });
  StreamTask task(&client);
  ASSERT_TRUE(rx.Next("open", 5s));
  ASSERT_TRUE(waitUntil([&] { return client.IsConnected(); }));
  rx.Command(R"({"cmd":"pause"})");

  // 8 MiB, meant to exceed what the socket buffers on both sides can hold, so that the send
  // blocks.
  std::string huge = "[\"" + std::string(8 << 20, 'z') + "\"]";
  Status send_result;
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    send_result = client.SendAnomalies(huge);
    sent = true;
  });
  // Well inside the 1 s write timeout: a send that has returned by now was swallowed by the
  // buffers, and the test would prove nothing.
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(sent.load()) << "the receiver's buffers took it all";
  rx.Command(R"({"cmd":"send","text":"{\"type\":\"qv_baseline_reset\"}"})");
  EXPECT_TRUE(waitUntil([&] { return resets.load() == 1; }, 1s));
  auto before = Clock::now();
  EXPECT_TRUE(client.IsConnected());
  // IsConnected must not wait for the blocked send to finish.
  EXPECT_LT(Clock::now() - before, 100ms);
  EXPECT_FALSE(sent.load());
  // send_result is a plain variable written by the sender thread, so it may be read only after the
  // join.
  sender.join();
  EXPECT_EQ(send_result.message(), "i/o timeout");
  task.Stop();
}

// A throw-away CA and server certificates, made once for the TLS tests.
class TlsStreamTest : public StreamTest {
 protected:
  // Runs once for the suite, because making keys and certificates for each test would be slow. The
  // files are shared through the static dir_.
  static void SetUpTestSuite() {
    dir_ = new testutil::TempDir();
    auto run = [](const std::string& script) {
      testutil::RunOptions o;
      o.env = {{"PATH", "/usr/bin:/bin"}};
      o.cwd = dir_->path();
      // With -e the shell stops at the first failing command, so a broken openssl step shows up as
      // a non-zero exit code here.
      auto r = testutil::Run({"/bin/sh", "-ec", script}, o);
      ASSERT_EQ(r.exit_code, 0) << r.err;
    };
    // Makes a key and a signing request, then has the given CA sign it. The host names and
    // addresses go into a separate extension file, since openssl x509 -req does not by default
    // copy extensions from the request.
    auto cert = [](const std::string& ca, const std::string& name, const std::string& san) {
      return "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
             ".key -out " + name + ".csr -subj /CN=" + name +
             " 2>/dev/null\n"
             "printf 'subjectAltName=" +
             san + "\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > " + name +
             ".ext\n"
             "openssl x509 -req -in " +
             name + ".csr -CA " + ca + ".pem -CAkey " + ca + ".key -CAcreateserial -days 2 -out " +
             name + ".pem -extfile " + name + ".ext 2>/dev/null\n";
    };
    auto ca = [](const std::string& name) {
      return "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
             name + ".key -out " + name + ".pem -days 2 -subj /CN=" + name +
             " -addext basicConstraints=critical,CA:TRUE"
             " -addext keyUsage=critical,keyCertSign 2>/dev/null\n";
    };
    // "good" and "wrong" come from the same CA and differ only in the names they cover. "otherca"
    // signs neither; it serves as a trusted root that does not vouch for the receiver.
    run(ca("ca") + ca("otherca") + cert("ca", "good", "DNS:localhost,IP:127.0.0.1,IP:::1") +
        cert("ca", "wrong", "DNS:wrong.example,IP:10.9.9.9"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    StreamTest::SetUp();
    const char* old = getenv("SSL_CERT_FILE");
    if (old) old_ = old;
    // OpenSSL takes its default CA file from this variable, so it is set before a test creates its
    // client.
    setenv("SSL_CERT_FILE", dir_->Join("ca.pem").c_str(), 1);
  }
  void TearDown() override {
    // An empty optional means the variable was not set before, which is why it is removed instead
    // of being set to an empty string.
    if (old_) {
      setenv("SSL_CERT_FILE", old_->c_str(), 1);
    } else {
      unsetenv("SSL_CERT_FILE");
    }
    StreamTest::TearDown();
  }
  static std::string path(const std::string& f) { return dir_->Join(f); }

  static testutil::TempDir* dir_;
  std::optional<std::string> old_;
};
testutil::TempDir* TlsStreamTest::dir_ = nullptr;

TEST_F(TlsStreamTest, VerifiedConnectionByIPAndByName) {
  Receiver rx("127.0.0.1", path("good.pem"), path("good.key"));
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    StreamClient client(kSecret, "https://" + host + ":" + std::to_string(rx.port), "",
                        fastOptions());
    Status s = client.Connect(util::Context::Background());
    ASSERT_TRUE(s.ok()) << host << ": " << s.message() << "\n" << rx.Stderr();
    auto req = rx.Next("request", 5s);
    ASSERT_TRUE(req);
    auto headers = req->Headers();
    EXPECT_NE(
        std::find(headers.begin(), headers.end(), "Host: " + host + ":" + std::to_string(rx.port)),
        headers.end());
    ASSERT_TRUE(client.SendAnomalies("[]").ok());
    auto m = rx.Next("msg", 5s);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Str("text"), "{\"type\":\"qv_anomalies\",\"data\":{\"anomalies\":[]}}\n");
    EXPECT_TRUE(client.Close().ok());
  }
  EXPECT_FALSE(contains(Log(), "not encrypted")) << Log();
}

TEST_F(TlsStreamTest, ConfirmOverTls) {
  Receiver rx("127.0.0.1", path("good.pem"), path("good.key"));
  StreamClient client(kSecret, "https://127.0.0.1:" + std::to_string(rx.port), "", fastOptions());
  StreamTask task(&client);
  ASSERT_TRUE(waitUntil([&] { return client.IsConnected(); }));
  ASSERT_TRUE(client.SendAnomalies("[]").ok());
  Status s = client.Confirm(util::Context::Background());
  EXPECT_TRUE(s.ok()) << s.message();
}

// The brackets around the address belong to the URL and the Host header, while the certificate
// lists the bare ::1, so they have to be removed for the certificate check.
TEST_F(TlsStreamTest, IPv6Loopback) {
  Receiver rx("::1", path("good.pem"), path("good.key"));
  StreamClient client(kSecret, "https://[::1]:" + std::to_string(rx.port), "", fastOptions());
  Status s = client.Connect(util::Context::Background());
  ASSERT_TRUE(s.ok()) << s.message();
  auto req = rx.Next("request", 5s);
  ASSERT_TRUE(req);
  auto headers = req->Headers();
  EXPECT_NE(std::find(headers.begin(), headers.end(), "Host: [::1]:" + std::to_string(rx.port)),
            headers.end());
}

// Each half breaks one condition. First the CA is trusted but the certificate names other hosts;
// then the name matches but the CA is not the trusted one.
TEST_F(TlsStreamTest, RefusesWrongHostAndUntrustedAuthority) {
  Receiver wrong("127.0.0.1", path("wrong.pem"), path("wrong.key"));
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    std::string base = "https://" + host + ":" + std::to_string(wrong.port);
    StreamClient client(kSecret, base, "", fastOptions());
    Status s = client.Connect(util::Context::Background());
    EXPECT_FALSE(s.ok()) << host;
    EXPECT_TRUE(contains(s.message(), "connect to wss://" + host)) << s.message();
    EXPECT_TRUE(contains(s.message(), "certificate verify failed")) << s.message();
  }
  // Verification fails before any HTTP is sent, so the receiver sees no request and therefore no
  // Authorization header.
  EXPECT_EQ(wrong.Count("request"), 0);

  Receiver good("127.0.0.1", path("good.pem"), path("good.key"));
  // Set before this client is created; TearDown puts the previous value back.
  setenv("SSL_CERT_FILE", path("otherca.pem").c_str(), 1);
  StreamClient client(kSecret, "https://127.0.0.1:" + std::to_string(good.port), "", fastOptions());
  Status s = client.Connect(util::Context::Background());
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(contains(s.message(), "certificate verify failed")) << s.message();
  EXPECT_EQ(good.Count("request"), 0);
}

}  // namespace
}  // namespace quorvik::cloud
