// The stream client on Boost.Beast. This is the only file that includes
// Beast (it compiles slowly); every library exception is caught here.
//
// All socket work runs on one I/O thread that only ever runs short
// handlers: it never waits for a lock that another thread holds across a
// write, and never runs a callback of the agent. The stream task and the
// main task hand it work and wait for the result.

// clang-format off
#include <utility>
// clang-format on

#include "cloud/stream.h"

#include <fmt/format.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "cloud/protocol.h"
#include "util/log.h"
#include "util/text.h"

namespace quorvik::cloud {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;
constexpr Clock::time_point kNever = Clock::time_point::max();

Status ioError(std::string message) {
  return Status::Error(ErrorCode::kSystem, std::move(message));
}

Status timeoutError() { return Status::Error(ErrorCode::kDeadlineExceeded, "i/o timeout"); }

std::string closeText(unsigned code, std::string_view reason) {
  std::string s = fmt::format("websocket: close {}", code);
  switch (code) {
    case 1000:
      s += " (normal)";
      break;
    case 1001:
      s += " (going away)";
      break;
    case 1005:
      s += " (no status)";
      break;
    default:
      break;
  }
  if (!reason.empty()) s += ": " + util::EscapeControl(reason);
  return s;
}

class Conn;

// What the TCP socket needs at construction; one value so that it passes
// through the TLS layer's constructor.
struct SocketInit {
  net::io_context* ioc;
  Conn* owner;
};

// The TCP socket under the WebSocket (and TLS) layers. It tells its owner
// when a write to the socket starts and ends, so that every write (a
// message, a pong, the answer to a close, the TLS records) has a deadline,
// which Beast's own writes of pongs and close answers otherwise lack.
class TimedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using lowest_layer_type = tcp::socket::lowest_layer_type;

  explicit TimedSocket(SocketInit init) : sock_(*init.ioc), owner_(init.owner) {}

  executor_type get_executor() { return sock_.get_executor(); }
  lowest_layer_type& lowest_layer() { return sock_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return sock_.lowest_layer(); }
  tcp::socket& socket() { return sock_; }

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& b, Handler&& h) {
    sock_.async_read_some(b, std::forward<Handler>(h));
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& b, Handler&& h);

  template <class Buffers>
  size_t read_some(const Buffers& b, error_code& ec) {
    return sock_.read_some(b, ec);
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    return sock_.read_some(b);
  }
  template <class Buffers>
  size_t write_some(const Buffers& b, error_code& ec) {
    return sock_.write_some(b, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    return sock_.write_some(b);
  }

 private:
  tcp::socket sock_;
  Conn* owner_;  // owns this socket
};

// Found by argument-dependent lookup when the WebSocket layer closes a
// plain connection.
[[maybe_unused]] void teardown(beast::role_type role, TimedSocket& s, error_code& ec) {
  websocket::teardown(role, s.socket(), ec);
}
[[maybe_unused]] void beast_close_socket(TimedSocket& s) {
  error_code ec;
  s.socket().close(ec);
}
template <class Handler>
void async_teardown(beast::role_type role, TimedSocket& s, Handler&& h) {
  websocket::async_teardown(role, s.socket(), std::forward<Handler>(h));
}

struct ReadOutcome {
  Status err;
  std::string payload;
};

// One connection, from the first connect attempt to its close. Everything
// but construction runs on the I/O thread. A watchdog timer enforces the
// deadlines by closing the socket, which fails whatever is pending.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(net::io_context& ioc, StreamOptions opts) : opts_(opts), resolver_(ioc), watchdog_(ioc) {}
  virtual ~Conn() = default;

  virtual tcp::socket& socket() = 0;
  virtual net::awaitable<Status> Open(StreamEndpoint ep, std::string authorization) = 0;
  virtual net::awaitable<ReadOutcome> Read() = 0;
  virtual net::awaitable<Status> Write(std::shared_ptr<const std::string> payload) = 0;
  // A ping carrying `token` (at most 125 bytes), written after everything
  // written before it.
  virtual net::awaitable<Status> Ping(std::shared_ptr<const std::string> token) = 0;

  // Set before the first read, I/O thread only: called with the payload of
  // every pong received.
  std::function<void(std::string_view)> on_pong;

  // Closes the socket at once, without a close message. The error of the
  // close itself; closing twice is no error.
  Status CloseSocket() {
    resolver_.cancel();
    watchdog_.cancel();
    if (closed_) return Status();
    closed_ = true;
    error_code ec;
    socket().close(ec);
    if (ec) return ioError(ec.message());
    return Status();
  }

  // Ends whatever is pending with `why` as its error.
  void Abort(Status why) {
    if (abort_reason_.ok()) abort_reason_ = std::move(why);
    (void)CloseSocket();
  }

  void SocketWriteStarted() {
    if (socket_writes_++ == 0) setDeadline(&socket_write_deadline_, opts_.write_timeout);
  }
  void SocketWriteDone() {
    if (--socket_writes_ == 0) socket_write_deadline_ = kNever;
  }

 protected:
  void startWatchdog() {
    if (watching_) return;
    watching_ = true;
    arm();
  }

  // Sets a deadline `d` from now, waking the watchdog when it is earlier
  // than the one it waits for. The watchdog handler re-arms itself, so one
  // wait is pending at any time.
  void setDeadline(Clock::time_point* slot, std::chrono::nanoseconds d) {
    *slot = Clock::now() + std::chrono::duration_cast<Clock::duration>(d);
    if (watching_ && *slot < watchdog_.expiry()) watchdog_.cancel();
  }

  // The error for a failed operation, the cause that closed the socket
  // first.
  Status errorFor(const error_code& ec) const {
    if (!abort_reason_.ok()) return abort_reason_;
    if (close_received_) return ioError(closeText(close_code_, close_reason_));
    if (timed_out_) return timeoutError();
    if (closed_) return ioError("use of closed network connection");
    return ioError(ec.message());
  }

  const StreamOptions opts_;
  tcp::resolver resolver_;
  Clock::time_point connect_deadline_ = kNever;
  Clock::time_point read_deadline_ = kNever;
  Clock::time_point message_write_deadline_ = kNever;
  Clock::time_point socket_write_deadline_ = kNever;
  Clock::time_point close_deadline_ = kNever;
  bool closed_ = false;
  bool timed_out_ = false;
  bool close_received_ = false;
  unsigned close_code_ = 0;
  std::string close_reason_;
  bool message_write_pending_ = false;
  Status abort_reason_;

 private:
  void arm() {
    if (closed_) return;
    auto next = std::min({connect_deadline_, read_deadline_, message_write_deadline_,
                          socket_write_deadline_, close_deadline_});
    watchdog_.expires_at(next);
    watchdog_.async_wait([self = shared_from_this()](error_code) { self->onWatchdog(); });
  }

  void onWatchdog() {
    if (closed_) return;
    auto now = Clock::now();
    if (now >= connect_deadline_ || now >= read_deadline_ || now >= message_write_deadline_ ||
        now >= socket_write_deadline_ || now >= close_deadline_) {
      timed_out_ = true;
      (void)CloseSocket();
      return;
    }
    arm();
  }

  net::steady_timer watchdog_;
  bool watching_ = false;
  int socket_writes_ = 0;
};

template <class Buffers, class Handler>
void TimedSocket::async_write_some(const Buffers& b, Handler&& h) {
  owner_->SocketWriteStarted();
  sock_.async_write_some(
      b, [owner = owner_, h = std::forward<Handler>(h)](const error_code& ec, size_t n) mutable {
        owner->SocketWriteDone();
        std::move(h)(ec, n);
      });
}

// One masked close frame with no payload: what the receiver sent when it
// gave no status code.
std::array<unsigned char, 6> emptyCloseFrame() {
  std::array<unsigned char, 6> f{0x88, 0x80, 0, 0, 0, 0};
  if (RAND_bytes(f.data() + 2, 4) != 1) f[2] = 0x5a;
  return f;
}

// The connection over a plain or a TLS stream.
template <class Next>
class WsConn final : public Conn {
 public:
  static constexpr bool kTls = !std::is_same_v<Next, TimedSocket>;

  // `ssl_ctx` is null for the plain stream.
  WsConn(net::io_context& ioc, StreamOptions opts, std::unique_ptr<net::ssl::context> ssl_ctx)
      : Conn(ioc, opts), ssl_ctx_(std::move(ssl_ctx)), ws_(makeStream(ioc)) {}

  tcp::socket& socket() override {
    if constexpr (kTls) {
      return ws_.next_layer().next_layer().socket();
    } else {
      return ws_.next_layer().socket();
    }
  }

  net::awaitable<Status> Open(StreamEndpoint ep, std::string authorization) override {
    auto self = shared_from_this();
    setDeadline(&connect_deadline_, opts_.handshake_timeout);
    startWatchdog();
    error_code ec;
    auto results = co_await resolver_.async_resolve(ep.host, ep.port,
                                                    net::redirect_error(net::use_awaitable, ec));
    if (!ec && closed_) ec = net::error::operation_aborted;
    if (ec) co_return errorFor(ec);
    co_await net::async_connect(socket(), results, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return errorFor(ec);

    if constexpr (kTls) {
      SSL* ssl = ws_.next_layer().native_handle();
      bool ok = ep.host_is_ip
                    ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), ep.host.c_str()) == 1
                    : (SSL_set_tlsext_host_name(ssl, ep.host.c_str()) == 1 &&
                       SSL_set1_host(ssl, ep.host.c_str()) == 1);
      if (!ok) co_return ioError("tls: cannot set the server name to verify");
      co_await ws_.next_layer().async_handshake(net::ssl::stream_base::client,
                                                net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return tlsError(ec);
    }

    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                   websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
      req.set(http::field::authorization, authorization);
    }));
    ws_.read_message_max(opts_.max_message_bytes);
    websocket::response_type res;
    co_await ws_.async_handshake(res, ep.host_header, ep.target,
                                 net::redirect_error(net::use_awaitable, ec));
    if (ec == websocket::error::upgrade_declined && !closed_) {
      if (res.result_int() == 401) {
        co_return Status::Error(ErrorCode::kAuth, "authentication failed (401)");
      }
      co_return ioError(fmt::format("websocket: bad handshake (HTTP status {})", res.result_int()));
    }
    if (ec) co_return errorFor(ec);
    connect_deadline_ = kNever;
    ws_.text(true);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      onControl(kind, std::string_view(payload.data(), payload.size()));
    });
    co_return Status();
  }

  net::awaitable<ReadOutcome> Read() override {
    auto self = shared_from_this();
    ReadOutcome out;
    if (closed_) {
      out.err = errorFor(net::error::bad_descriptor);
      co_return out;
    }
    beast::flat_buffer buf;
    setDeadline(&read_deadline_, opts_.read_limit);
    error_code ec;
    co_await ws_.async_read(buf, net::redirect_error(net::use_awaitable, ec));
    read_deadline_ = kNever;
    if (ec) {
      out.err = errorFor(ec);
      co_return out;
    }
    out.payload = beast::buffers_to_string(buf.data());
    co_return out;
  }

  net::awaitable<Status> Write(std::shared_ptr<const std::string> payload) override {
    auto self = shared_from_this();
    if (closed_) co_return errorFor(net::error::bad_descriptor);
    setDeadline(&message_write_deadline_, opts_.write_timeout);
    message_write_pending_ = true;
    error_code ec;
    co_await ws_.async_write(net::buffer(*payload), net::redirect_error(net::use_awaitable, ec));
    message_write_pending_ = false;
    message_write_deadline_ = kNever;
    if (ec) co_return errorFor(ec);
    co_return Status();
  }

  net::awaitable<Status> Ping(std::shared_ptr<const std::string> token) override {
    auto self = shared_from_this();
    if (closed_) co_return errorFor(net::error::bad_descriptor);
    setDeadline(&message_write_deadline_, opts_.write_timeout);
    message_write_pending_ = true;
    error_code ec;
    co_await ws_.async_ping(websocket::ping_data(token->data(), token->size()),
                            net::redirect_error(net::use_awaitable, ec));
    message_write_pending_ = false;
    message_write_deadline_ = kNever;
    if (ec) co_return errorFor(ec);
    co_return Status();
  }

 private:
  using Stream = websocket::stream<Next, false>;

  Stream makeStream(net::io_context& ioc) {
    if constexpr (kTls) {
      return Stream(SocketInit{&ioc, this}, *ssl_ctx_);
    } else {
      return Stream(SocketInit{&ioc, this});
    }
  }

  Status tlsError(const error_code& ec) {
    Status s = errorFor(ec);
    if (closed_ || ec.category() != net::error::get_ssl_category()) return s;
    long v = SSL_get_verify_result(ws_.next_layer().native_handle());
    if (v == X509_V_OK) return s;
    return ioError(fmt::format("{}: {}", s.message(), X509_verify_cert_error_string(v)));
  }

  // Runs inside a read. Pings restart the read limit (Beast writes the
  // pong with the ping's payload itself); pongs do not, they only confirm
  // our own pings.
  void onControl(websocket::frame_type kind, std::string_view payload) {
    if (kind == websocket::frame_type::ping) {
      setDeadline(&read_deadline_, opts_.read_limit);
    } else if (kind == websocket::frame_type::pong) {
      if (on_pong) on_pong(payload);
    } else if (kind == websocket::frame_type::close) {
      onClose();
    }
  }

  // The receiver closes. Beast answers with the same code and no reason,
  // but it answers a close without a code with 1000; the receiver gets back
  // the empty close frame it sent instead, written at once or not at all,
  // and the socket is closed so that Beast's own answer goes nowhere.
  void onClose() {
    const auto& reason = ws_.reason();
    close_received_ = true;
    close_code_ = reason.code == websocket::close_code::none ? 1005 : reason.code;
    close_reason_.assign(reason.reason.data(), reason.reason.size());
    setDeadline(&close_deadline_, opts_.close_timeout);
    if (reason.code != websocket::close_code::none) return;
    if (!message_write_pending_) {
      auto frame = emptyCloseFrame();
      error_code ec;
      socket().non_blocking(true, ec);
      if (!ec) net::write(ws_.next_layer(), net::buffer(frame), ec);
    }
    (void)CloseSocket();
  }

  std::unique_ptr<net::ssl::context> ssl_ctx_;  // before ws_, which uses it
  Stream ws_;
};

Result<std::unique_ptr<net::ssl::context>> makeTlsContext() {
  try {
    auto ctx = std::make_unique<net::ssl::context>(net::ssl::context::tls_client);
    error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) return ioError("tls: load trusted authorities: " + ec.message());
    ctx->set_verify_mode(net::ssl::verify_peer, ec);
    if (ec) return ioError("tls: " + ec.message());
    static const unsigned char kAlpn[] = "\x08http/1.1";
    if (SSL_CTX_set_alpn_protos(ctx->native_handle(), kAlpn, sizeof(kAlpn) - 1) != 0) {
      return ioError("tls: cannot set ALPN");
    }
    return ctx;
  } catch (const std::exception& e) {
    return ioError(fmt::format("tls: {}", e.what()));
  }
}

// A header value cannot carry control characters: a secret with a line
// break would otherwise add lines of its own to the upgrade request.
bool headerSafe(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

class StreamClient::Impl {
 public:
  Impl(std::string secret, std::string receiver_url, std::string api_url, StreamOptions opts)
      : secret_(std::move(secret)),
        stream_url_(StreamURL(receiver_url, api_url)),
        opts_(opts),
        work_(net::make_work_guard(ioc_)),
        io_thread_([this] { ioc_.run(); }) {}

  ~Impl() { Shutdown(); }

  // Closes every connection and stops the I/O thread; runs once, never on
  // the I/O thread (posted work holds the client only weakly).
  void Shutdown() {
    std::lock_guard<std::mutex> lock(shutdown_mu_);
    if (!io_thread_.joinable()) return;
    runOnIo([this] { abortAll(Status::Error("stream client closed")); });
    work_.reset();
    ioc_.stop();
    io_thread_.join();
  }

  Status Connect(const util::ContextPtr& ctx);
  void Listen(const util::ContextPtr& ctx);
  void ConnectWithRetry(const util::ContextPtr& ctx);
  bool IsConnected() {
    std::lock_guard<std::mutex> lock(mu_);
    return connected_;
  }
  Status Send(std::string_view type, std::string_view data);
  Status Confirm(const util::ContextPtr& ctx);
  Status Close();
  void HandleMessage(const std::string& type, const std::optional<std::string>& data);

  const std::string& stream_url() const { return stream_url_; }

  std::function<void()> on_reset_;
  std::function<void(std::string_view)> on_config_;
  std::function<void()> on_connected_;

 private:
  // Runs `f` on the I/O thread and returns its result.
  template <class F>
  auto runOnIo(F f) -> decltype(f()) {
    using R = decltype(f());
    auto p = std::make_shared<std::promise<R>>();
    auto fut = p->get_future();
    net::post(ioc_, [p, &f] {
      if constexpr (std::is_void_v<R>) {
        f();
        p->set_value();
      } else {
        p->set_value(f());
      }
    });
    return fut.get();
  }

  // Runs the coroutine that `make` returns on the I/O thread and returns
  // its result; `on_exception` if it threw.
  template <class T, class F>
  T awaitOnIo(F make, T on_exception) {
    auto p = std::make_shared<std::promise<T>>();
    auto fut = p->get_future();
    net::post(ioc_, [this, p, &make, on_exception]() mutable {
      net::co_spawn(ioc_, make(), [p, on_exception](std::exception_ptr e, T v) mutable {
        p->set_value(e ? std::move(on_exception) : std::move(v));
      });
    });
    return fut.get();
  }

  // Once per context: its cancellation aborts the pending connect and read.
  void watch(const util::ContextPtr& ctx);
  // I/O thread.
  void abortAll(const Status& why);
  // The live connection is gone (read failure or Close): waiters for a
  // pong on it give up.
  void connectionLost();
  Result<std::shared_ptr<Conn>> makeConn(const StreamEndpoint& ep);

  const std::string secret_;
  const std::string stream_url_;
  const StreamOptions opts_;

  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread io_thread_;

  std::mutex shutdown_mu_;
  std::mutex watch_mu_;
  std::vector<std::weak_ptr<util::Context>> watched_;  // guarded by watch_mu_

  std::shared_ptr<Conn> connecting_;  // I/O thread only

  std::mutex send_mu_;          // held over each whole write, never by the I/O thread
  std::mutex mu_;               // short: never held while waiting for the I/O thread
  std::shared_ptr<Conn> conn_;  // guarded by mu_
  bool connected_ = false;      // guarded by mu_
  uint64_t conn_gen_ = 0;       // guarded by mu_; numbers the connections
  std::atomic<bool> warned_plain_{false};

  // The connection that carried the last message sent, and its number.
  std::shared_ptr<Conn> last_send_conn_;  // guarded by send_mu_
  uint64_t last_send_gen_ = 0;            // guarded by send_mu_
  uint64_t ping_seq_ = 0;                 // guarded by send_mu_

  // Pongs received on the live connection (the latest few), and the
  // number of that connection (0 while there is none).
  std::mutex pong_mu_;
  std::condition_variable pong_cv_;
  std::deque<std::string> pongs_;  // guarded by pong_mu_
  uint64_t live_gen_ = 0;          // guarded by pong_mu_
  std::weak_ptr<Impl> self_;
  friend class StreamClient;
};

void StreamClient::Impl::watch(const util::ContextPtr& ctx) {
  {
    std::lock_guard<std::mutex> lock(watch_mu_);
    for (auto it = watched_.begin(); it != watched_.end();) {
      auto c = it->lock();
      if (!c) {
        it = watched_.erase(it);
        continue;
      }
      if (c == ctx) return;
      ++it;
    }
    watched_.push_back(ctx);
  }
  std::weak_ptr<Impl> weak = self_;
  std::weak_ptr<util::Context> weak_ctx = ctx;
  ctx->OnDone([weak, weak_ctx] {
    auto self = weak.lock();
    if (!self) return;
    auto c = weak_ctx.lock();
    Status why = c ? c->Err() : Status::Cancelled();
    net::post(self->ioc_, [weak, why] {
      if (auto s = weak.lock()) s->abortAll(why);
    });
  });
}

void StreamClient::Impl::abortAll(const Status& why) {
  if (connecting_) connecting_->Abort(why);
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    c = conn_;
  }
  if (c) c->Abort(why);
}

void StreamClient::Impl::connectionLost() {
  std::lock_guard<std::mutex> lock(pong_mu_);
  live_gen_ = 0;
  pong_cv_.notify_all();
}

Result<std::shared_ptr<Conn>> StreamClient::Impl::makeConn(const StreamEndpoint& ep) {
  std::shared_ptr<Conn> c;
  if (!ep.tls) {
    c = std::make_shared<WsConn<TimedSocket>>(ioc_, opts_, nullptr);
  } else {
    auto ctx = makeTlsContext();
    if (!ctx) return ctx.error();
    c = std::make_shared<WsConn<beast::ssl_stream<TimedSocket>>>(ioc_, opts_, std::move(*ctx));
  }
  // Keeps only the latest few: a receiver sending pongs of its own must
  // not grow the list.
  c->on_pong = [weak = self_](std::string_view payload) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard<std::mutex> lock(self->pong_mu_);
    self->pongs_.emplace_back(payload);
    if (self->pongs_.size() > 16) self->pongs_.pop_front();
    self->pong_cv_.notify_all();
  };
  return c;
}

Status StreamClient::Impl::Connect(const util::ContextPtr& ctx) {
  watch(ctx);
  auto fail = [&](const Status& cause) {
    return Status::Wrap(fmt::format("connect to {}", stream_url_), cause);
  };
  if (ctx->Done()) return fail(ctx->Err());
  auto ep = ParseStreamURL(stream_url_);
  if (!ep) return fail(ep.error());
  if (!headerSafe(secret_)) {
    return fail(Status::Error("the secret holds characters that a header cannot carry"));
  }

  Result<std::shared_ptr<Conn>> made = runOnIo([&]() -> Result<std::shared_ptr<Conn>> {
    auto c = makeConn(*ep);
    if (!c) return c;
    connecting_ = *c;
    // A cancellation that came before the attempt was registered.
    if (ctx->Done()) (*c)->Abort(ctx->Err());
    return c;
  });
  if (!made) return fail(made.error());
  std::shared_ptr<Conn> conn = *made;

  std::string authorization = "Bearer " + secret_;
  Status st = awaitOnIo<Status>([&] { return conn->Open(*ep, authorization); },
                                Status::Error("unexpected failure"));
  runOnIo([&] {
    if (connecting_ == conn) connecting_.reset();
    if (!st.ok()) (void)conn->CloseSocket();
  });
  if (!st.ok()) {
    if (st.code() == ErrorCode::kAuth) return st;
    return fail(st);
  }

  std::shared_ptr<Conn> old;
  uint64_t gen = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    old = std::move(conn_);
    conn_ = conn;
    connected_ = true;
    gen = ++conn_gen_;
  }
  {
    std::lock_guard<std::mutex> lock(pong_mu_);
    pongs_.clear();
    live_gen_ = gen;
    pong_cv_.notify_all();
  }
  if (old) runOnIo([&] { (void)old->CloseSocket(); });
  // A cancellation between the attempt and the hand-over above.
  if (ctx->Done()) runOnIo([&] { conn->Abort(ctx->Err()); });
  util::Logf("WebSocket connected to {}", util::EscapeControl(stream_url_));
  if (!ep->tls && !warned_plain_.exchange(true)) {
    util::LogLine(
        "Warning: the cloud stream is not encrypted (ws://): anyone on the network path can "
        "read it and forge baseline reset orders; use a wss:// receiver URL");
  }
  return Status();
}

void StreamClient::Impl::Listen(const util::ContextPtr& ctx) {
  watch(ctx);
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    c = conn_;
  }
  auto stop = [&] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      connected_ = false;
    }
    connectionLost();
  };
  if (!c) {
    stop();
    return;
  }
  while (!ctx->Done()) {
    ReadOutcome r = awaitOnIo<ReadOutcome>([&] { return c->Read(); },
                                           ReadOutcome{Status::Error("unexpected failure"), {}});
    if (!r.err.ok()) {
      stop();
      // The abandoned connection's socket goes now, not at the next attempt.
      runOnIo([&] { (void)c->CloseSocket(); });
      if (ctx->Done()) return;
      util::Logf("WebSocket read error: {}", util::EscapeControl(r.err.message()));
      return;
    }
    auto msg = DecodeEnvelope(r.payload);
    if (!msg) continue;
    HandleMessage(msg->type, msg->data);
  }
  stop();
}

void StreamClient::Impl::HandleMessage(const std::string& type,
                                       const std::optional<std::string>& data) {
  if (type == "qv_config_update") {
    if (on_config_) on_config_(data ? std::string_view(*data) : std::string_view());
  } else if (type == "qv_baseline_reset") {
    if (on_reset_) on_reset_();
  }
}

void StreamClient::Impl::ConnectWithRetry(const util::ContextPtr& ctx) {
  watch(ctx);
  auto delay = opts_.backoff_base;
  while (!ctx->Done()) {
    Status st = Connect(ctx);
    if (!st.ok()) {
      util::Logf("WebSocket connect error: {}", util::EscapeControl(st.message()));
    } else {
      auto up_since = Clock::now();
      if (on_connected_) on_connected_();
      Listen(ctx);
      if (ctx->Done()) return;
      util::LogLine("WebSocket disconnected, reconnecting...");
      // A receiver that accepts and drops at once must not get a
      // connection a second: only a connection that lasted starts over.
      if (Clock::now() - up_since >= opts_.stable_after) delay = opts_.backoff_base;
    }
    if (ctx->WaitFor(delay)) return;
    delay = std::min(delay * 2, opts_.backoff_cap);
  }
}

Status StreamClient::Impl::Send(std::string_view type, std::string_view data) {
  std::lock_guard<std::mutex> send_lock(send_mu_);
  std::shared_ptr<Conn> c;
  uint64_t gen = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!connected_ || !conn_) return Status::Error("not connected");
    c = conn_;
    gen = conn_gen_;
  }
  auto payload = std::make_shared<const std::string>(EncodeEnvelope(type, data));
  Status st =
      awaitOnIo<Status>([&] { return c->Write(payload); }, Status::Error("unexpected failure"));
  if (st.ok()) {
    last_send_conn_ = c;
    last_send_gen_ = gen;
  }
  return st;
}

Status StreamClient::Impl::Confirm(const util::ContextPtr& ctx) {
  const Status lost = Status::Error("connection lost before the receiver confirmed");
  uint64_t gen = 0;
  std::string token;
  {
    std::lock_guard<std::mutex> send_lock(send_mu_);
    std::shared_ptr<Conn> c = last_send_conn_;
    gen = last_send_gen_;
    if (!c) return Status::Error("not connected");
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!connected_ || conn_ != c) return lost;
    }
    token = fmt::format("qv-confirm-{}-{}", gen, ++ping_seq_);
    auto ping = std::make_shared<const std::string>(token);
    Status st =
        awaitOnIo<Status>([&] { return c->Ping(ping); }, Status::Error("unexpected failure"));
    if (!st.ok()) return st;
  }
  const auto deadline = Clock::now() + opts_.read_limit;
  std::unique_lock<std::mutex> lock(pong_mu_);
  for (;;) {
    for (auto it = pongs_.begin(); it != pongs_.end(); ++it) {
      if (*it == token) {
        pongs_.erase(it);
        return Status();
      }
    }
    if (live_gen_ != gen) return lost;
    if (ctx->Done()) return ctx->Err();
    auto now = Clock::now();
    if (now >= deadline) {
      return Status::Error(
          ErrorCode::kDeadlineExceeded,
          fmt::format("no confirmation within {}s",
                      std::chrono::duration_cast<std::chrono::seconds>(opts_.read_limit).count()));
    }
    // The context has no waker of its own here: look at it every 100 ms.
    pong_cv_.wait_for(lock,
                      std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100)));
  }
}

Status StreamClient::Impl::Close() {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard<std::mutex> lock(mu_);
    connected_ = false;
    c = conn_;
  }
  connectionLost();
  if (!c) return Status();
  return runOnIo([&] { return c->CloseSocket(); });
}

StreamClient::StreamClient(std::string secret, std::string receiver_url, std::string api_url,
                           StreamOptions options)
    : impl_(std::make_shared<Impl>(std::move(secret), std::move(receiver_url), std::move(api_url),
                                   options)) {
  impl_->self_ = impl_;
}

StreamClient::~StreamClient() { impl_->Shutdown(); }

void StreamClient::SetBaselineResetCallback(std::function<void()> cb) {
  impl_->on_reset_ = std::move(cb);
}

void StreamClient::SetConfigUpdateCallback(std::function<void(std::string_view)> cb) {
  impl_->on_config_ = std::move(cb);
}

void StreamClient::SetConnectedCallback(std::function<void()> cb) {
  impl_->on_connected_ = std::move(cb);
}

void StreamClient::ConnectWithRetry(const util::ContextPtr& ctx) { impl_->ConnectWithRetry(ctx); }

Status StreamClient::Connect(const util::ContextPtr& ctx) { return impl_->Connect(ctx); }

void StreamClient::Listen(const util::ContextPtr& ctx) { impl_->Listen(ctx); }

bool StreamClient::IsConnected() { return impl_->IsConnected(); }

Status StreamClient::SendBaseline(std::string_view collector, std::string_view baseline_json,
                                  int64_t snapshot_count, std::string_view learning_started_at,
                                  std::string_view learning_completed) {
  if (!impl_->IsConnected()) return Status::Error("not connected");
  auto data = BaselineData(collector, baseline_json, snapshot_count, learning_started_at,
                           learning_completed);
  if (!data) return data.error();
  return impl_->Send("qv_baseline", *data);
}

Status StreamClient::SendAnomalies(std::string_view anomalies_json) {
  if (!impl_->IsConnected()) return Status::Error("not connected");
  auto data = AnomaliesData(anomalies_json);
  if (!data) return data.error();
  return impl_->Send("qv_anomalies", *data);
}

Status StreamClient::Confirm(const util::ContextPtr& ctx) { return impl_->Confirm(ctx); }

Status StreamClient::Close() { return impl_->Close(); }

const std::string& StreamClient::stream_url() const { return impl_->stream_url(); }

}  // namespace quorvik::cloud
