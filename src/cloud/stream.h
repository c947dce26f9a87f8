// The agent's side of the cloud stream: one WebSocket connection to the
// cloud receiver, kept open by a connect, read and reconnect loop, over
// which the agent sends its baselines and anomalies and the receiver can
// order a baseline reset.
//
// Threads. The client runs all socket work on an I/O thread of its own.
// The stream task (whoever calls ConnectWithRetry) waits for connects and
// reads and runs the callbacks, holding no lock of the client. The main task
// calls IsConnected, SendBaseline, SendAnomalies and Close. Sends are
// written one at a time under a send lock; the connection state has a
// separate short lock, so a write stuck on a receiver that stopped reading
// never blocks the reader, IsConnected or Close (Close ends a stuck write at
// once by closing the socket).
//
// The secret is used only for the Authorization header of the upgrade
// request; it is never logged and never part of an error.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/context.h"
#include "util/status.h"

namespace quorvik::cloud {

// Time limits and bounds of the stream. The defaults are the protocol's;
// tests shorten them.
struct StreamOptions {
  // Connecting, the TLS handshake and the upgrade together.
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
  // A read fails this long after the last data message or ping.
  std::chrono::nanoseconds read_limit = std::chrono::seconds(30);
  // Each message the agent writes, and each pong.
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(10);
  // The answer to a close message from the receiver.
  std::chrono::nanoseconds close_timeout = std::chrono::seconds(1);
  // Waits between failed attempts: base, doubled each time, at most cap.
  std::chrono::nanoseconds backoff_base = std::chrono::seconds(1);
  std::chrono::nanoseconds backoff_cap = std::chrono::seconds(300);
  // Only a connection that stayed up this long sends the waits back to
  // `backoff_base`; a receiver that drops every connection at once gets
  // the doubling waits of failed attempts.
  std::chrono::nanoseconds stable_after = std::chrono::seconds(30);
  // The largest incoming message; a larger one ends the connection.
  size_t max_message_bytes = 1 << 20;
};

class StreamClient {
 public:
  // A client with no connection and no callbacks. `secret` must not be
  // empty (the agent runs without a stream then).
  StreamClient(std::string secret, std::string receiver_url, std::string api_url,
               StreamOptions options = {});
  // Stops the I/O thread. The stream task must have returned first (cancel
  // its context and join it).
  ~StreamClient();
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // Both are set before ConnectWithRetry starts and never changed after.
  // The callbacks run on the stream task, one at a time, with no lock of
  // the client held; no further message is read until they return.
  void SetBaselineResetCallback(std::function<void()> cb);
  void SetConfigUpdateCallback(std::function<void(std::string_view data)> cb);
  // Runs on the stream task after each successful connect, before the
  // first read. Must return quickly (no message is read meanwhile).
  void SetConnectedCallback(std::function<void()> cb);

  // Connects, reads until the connection fails, and reconnects, waiting
  // 1, 2, 4 ... (at most 300) seconds after failed attempts. A connection
  // lost after staying up `stable_after` (30 s) is followed by a wait of
  // 1 second and the doubling starts again; a shorter one continues the
  // doubling. Returns only once `ctx` is cancelled, within about a second
  // of the cancellation.
  void ConnectWithRetry(const util::ContextPtr& ctx);

  // One connection attempt. Errors: "authentication failed (401)", or
  // "connect to URL: cause". Logs "WebSocket connected to URL" on success,
  // and, at the first success over a plain ws:// URL, one warning that the
  // stream is not encrypted.
  Status Connect(const util::ContextPtr& ctx);
  // Reads and dispatches messages until the read fails or `ctx` is
  // cancelled; IsConnected is false afterwards.
  void Listen(const util::ContextPtr& ctx);

  bool IsConnected();

  // Sends one "qv_baseline" message. Errors: "not connected", an invalid
  // baseline text, or the write's error (a time-out included).
  Status SendBaseline(std::string_view collector, std::string_view baseline_json,
                      int64_t snapshot_count, std::string_view learning_started_at,
                      std::string_view learning_completed);
  // Sends one "qv_anomalies" message carrying `anomalies_json`, the JSON
  // array of the scan's new anomalies. Errors as SendBaseline.
  Status SendAnomalies(std::string_view anomalies_json);

  // Proof that the receiver read what was sent: writes a ping after the
  // last message sent, on the connection that carried it, and waits for
  // the matching pong (frames are answered in order, so the pong shows the
  // receiver read past the message). Ok once the pong is in. Errors: "not
  // connected" (nothing sent on the live connection), "connection lost
  // before the receiver confirmed", "no confirmation within <limit>" (the
  // read limit), the ping write's error, or the context's error. Call from
  // the thread that sent, with no other sender in between.
  Status Confirm(const util::ContextPtr& ctx);

  // Marks the client not connected and closes the current connection's
  // socket at once, without a close message. Does not stop
  // ConnectWithRetry; cancelling its context does.
  Status Close();

  // The derived stream URL.
  const std::string& stream_url() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace quorvik::cloud
