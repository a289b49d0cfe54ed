// DNS over HTTPS to the companion app (RFC 8484's POST form, plain HTTP/1.1 on phone port 8088), and the
// interface through which the local resolver has its queries answered.
//
// `DohUpstream` keeps up to four idle HTTP connections to the app and reuses the most recent one first.
// A query that fails on a reused connection is sent once more on a new one. Every failure ends as no
// answer: the resolver turns that into SERVFAIL.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/expected.h"
#include "qv-link/error.h"
#include "qv-link/mux.h"
#include "qv-link/phone.h"

namespace qv::doh {

using async::awaitable;
using Bytes = std::vector<std::uint8_t>;

// How the resolver has a query answered. Shared by every task of one resolver, so `query` may run from
// several tasks at once.
class Upstream {
 public:
  virtual ~Upstream() = default;
  // One complete DNS message in (ID included); the complete answer, or nothing on any failure. The
  // caller may abandon the operation at any point; whatever connection it was using is then closed.
  virtual awaitable<std::optional<Bytes>> query(Bytes message) = 0;
};

// The largest answer accepted: the largest DNS message. A longer body fails the query and drops its
// connection, so a misbehaving app cannot make parallel exchanges buffer without bound.
inline constexpr std::size_t kMaxAnswerSize = 65535;
// The most a response head (status line and headers), or the trailers of a chunked body, may take.
inline constexpr std::size_t kMaxHeadSize = 8192;

// Reads one HTTP/1.1 response from bytes as they arrive: the status line and headers, interim 1xx
// responses skipped, then the body framed by Transfer-Encoding chunked, Content-Length, or the end of
// the connection. Pure; the connection feeds it what it reads.
class ResponseParser {
 public:
  enum class Result { NeedMore, Done, Failed };

  explicit ResponseParser(std::size_t body_limit = kMaxAnswerSize) : body_limit_(body_limit) {}

  // Takes bytes read from the connection. `used` tells how many of them belong to this response (all,
  // unless Done came before their end). After Done or Failed nothing more is taken.
  Result feed(std::span<const std::uint8_t> data, std::size_t& used);
  // The connection has ended: Done for a body that runs to the end of the connection, else Failed.
  Result finish();

  Result result() const { return result_; }
  // Whether the final response's head has been read; status() and keep_alive() are valid from then on.
  bool has_head() const { return stage_ > Stage::Head; }
  int status() const { return status_; }
  // Whether the connection may carry another request after this response.
  bool keep_alive() const { return keep_alive_; }
  const Bytes& body() const { return body_; }
  Bytes take_body() { return std::move(body_); }
  // Why it failed.
  const std::string& error() const { return error_; }

 private:
  enum class Stage { Head, Length, CloseDelimited, ChunkSize, ChunkData, ChunkDataEnd, Trailers, Done };

  Result fail(std::string why);
  Result parse_head();
  bool add_body(std::span<const std::uint8_t> data);

  std::size_t body_limit_;
  Stage stage_ = Stage::Head;
  Result result_ = Result::NeedMore;
  std::string line_;  // the head, a chunk-size line or the trailers, as they build up
  std::size_t trailer_bytes_ = 0;
  std::size_t remaining_ = 0;  // of the Content-Length body or the current chunk
  int status_ = 0;
  bool keep_alive_ = false;
  Bytes body_;
  std::string error_;
};

// ---------------------------------------------------------------------------------------------------------
// DNS over HTTPS to the companion app

// The app's HTTP port, which serves "/dns-query".
inline constexpr std::uint16_t kDohPort = phone::kAppPort;
// Idle connections kept for reuse.
inline constexpr std::size_t kMaxIdle = 4;

namespace detail {

// One request handed to a connection task, with where its answer goes. The reply end is dropped
// unsent on any failure.
struct Exchange {
  std::shared_ptr<const Bytes> message;
  async::OneshotSender<Bytes> reply;
};

// What a sender and its connection task share.
struct ConnectionState {
  std::atomic<bool> closed{false};
  async::CancellationToken stop;  // cancelled when the sender is dropped
};

// The sending half of one HTTP/1.1 client connection. The connection itself (reading and writing the
// stream) runs as a task of its own until the connection ends; dropping the sender ends it, closing the
// stream, also when a request is still outstanding.
class RequestSender {
 public:
  RequestSender(async::Sender<Exchange> exchanges, std::shared_ptr<ConnectionState> state);
  RequestSender(RequestSender&&) noexcept = default;
  RequestSender& operator=(RequestSender&& o) noexcept;
  RequestSender(const RequestSender&) = delete;
  RequestSender& operator=(const RequestSender&) = delete;
  ~RequestSender();

  // Whether the connection has ended (closed by the app, failed, or not to be reused).
  bool is_closed() const;
  // POSTs the message to "/dns-query" and waits for the answer: the body of a 2xx response, at most
  // kMaxAnswerSize bytes. Nothing on any failure, after which the connection is not usable.
  awaitable<std::optional<Bytes>> send(std::shared_ptr<const Bytes> message);

 private:
  async::Sender<Exchange> exchanges_;
  std::shared_ptr<ConnectionState> state_;
};

// Starts an HTTP/1.1 client connection over `stream`: the connection task runs detached.
RequestSender handshake(mux::PhoneStream stream);

// The request for one DNS message: head and body.
std::string request_head(std::size_t body_size);

}  // namespace detail

class DohUpstream : public Upstream, public std::enable_shared_from_this<DohUpstream> {
 public:
  // Opens a new stream to the app's HTTP port.
  using Connector = std::function<awaitable<qv::expected<mux::PhoneStream, CoreError>>()>;

  // The upstream of one phone session (the controller's `DohUpstream::new`): a copy of the target and no
  // connection yet. Opens nothing and cannot fail.
  static std::shared_ptr<DohUpstream> create(phone::PhoneTarget target);
  // The same with the streams opened by `connect` instead of through usbmuxd (tests and benchmarks).
  static std::shared_ptr<DohUpstream> with_connector(phone::PhoneTarget target, Connector connect);

  // Sends the query on the most recently used idle connection; when that fails, once more on a new one.
  awaitable<std::optional<Bytes>> query(Bytes message) override;

  const phone::PhoneTarget& target() const { return target_; }
  // Idle connections kept (some may have closed unnoticed).
  std::size_t idle_count() const;

 private:
  DohUpstream(phone::PhoneTarget target, Connector connect);
  awaitable<std::optional<Bytes>> send_query(detail::RequestSender sender, std::shared_ptr<const Bytes> message);

  phone::PhoneTarget target_;
  Connector connect_;
  mutable std::mutex mu_;
  std::vector<detail::RequestSender> idle_;  // a stack: the last one is reused first
};

}  // namespace qv::doh
