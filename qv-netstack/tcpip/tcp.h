// A TCP socket (RFC 9293) driven by the interface: the application side (listen, send, receive, close,
// abort) and the protocol side (segments in, segments out, timers), with caller-given buffers.
//
// What it speaks: MSS from the MTU, window scaling (RFC 7323), SACK-permitted and SACK blocks for
// out-of-order data (RFC 2018), reassembly in the receive buffer, RTO per RFC 6298 with back-off,
// NewReno fast retransmit and recovery (RFC 5681, 6582), persist timer and zero-window probes,
// delayed ACK, TIME-WAIT, and the RST/SYN/ACK checks of RFC 5961 with rate-limited challenge ACKs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "qv-base/expected.h"
#include "qv-netstack/tcpip/assembler.h"
#include "qv-netstack/tcpip/buffer.h"
#include "qv-netstack/tcpip/function_ref.h"
#include "qv-netstack/tcpip/time.h"
#include "qv-netstack/tcpip/wire.h"

namespace qv::tcpip {

using namespace std::chrono_literals;

enum class TcpState : std::uint8_t {
  kClosed,
  kListen,
  kSynSent,
  kSynReceived,
  kEstablished,
  kFinWait1,
  kFinWait2,
  kCloseWait,
  kClosing,
  kLastAck,
  kTimeWait,
};
std::string_view to_string(TcpState s);

struct TcpError {
  enum class Kind { kInvalidState, kInvalidEndpoint };
  Kind kind;
  std::string_view text() const {
    return kind == Kind::kInvalidState ? "invalid socket state" : "invalid endpoint (port 0)";
  }
  friend bool operator==(const TcpError&, const TcpError&) = default;
};

// Protocol timings; the defaults are what the engine uses, tests shorten them.
struct TcpConfig {
  Duration ack_delay = 40ms;                // delayed ACK (RFC 1122 allows up to 500 ms)
  Duration initial_rto = 1s;                // RFC 6298 (2.1)
  Duration min_rto = 200ms;                 // below RFC 6298's 1 s, as deployed stacks do; the peer is one hop away
  Duration max_rto = 60s;                   // RFC 6298 (2.5)
  Duration time_wait = 60s;                 // 2 x MSL
  Duration challenge_ack_interval = 100ms;  // at most one challenge or invalid-segment ACK per interval
  // SYN-ACKs sent again before a handshake the peer never completes is given up (silently, to CLOSED),
  // so a half-open connection does not hold its place until the socket time-out.
  std::uint32_t syn_ack_retries = 5;
};

// What the interface passes with every call into the protocol side.
struct TcpContext {
  Instant now;
  std::size_t mtu = 1500;
  std::uint64_t secret = 0;  // keys the initial sequence numbers (RFC 6528)
};

// Sends one segment: local and remote endpoints, the header (ports filled in) and the payload in two runs.
using TcpEmit = FunctionRef<void(const Endpoint& local, const Endpoint& remote, const TcpHeader& header,
                                 std::span<const std::uint8_t> payload1, std::span<const std::uint8_t> payload2)>;

// Largest TCP payload that fits the MTU without options.
inline std::size_t mss_for_mtu(std::size_t mtu, IpVersion v) { return mtu - ip_header_len(v) - kTcpHeaderLen; }

// Initial sequence number of a connection (RFC 6528): a keyed hash of the four-tuple plus a 4 us clock.
Seq initial_sequence(std::uint64_t secret, const Endpoint& local, const Endpoint& remote, Instant now);

class TcpSocket {
 public:
  TcpSocket(SocketBuffer rx, SocketBuffer tx, TcpConfig config = {});

  // --- application side
  TcpState state() const { return state_; }
  // When TIME-WAIT ends; none outside TIME-WAIT.
  std::optional<Instant> time_wait_until() const { return time_wait_deadline_; }
  // Present from the moment a SYN is accepted until the socket is back in LISTEN or CLOSED.
  std::optional<Endpoint> local_endpoint() const { return has_tuple_ ? std::optional(local_) : std::nullopt; }
  std::optional<Endpoint> remote_endpoint() const { return has_tuple_ ? std::optional(remote_) : std::nullopt; }
  // Listens on an address (unspecified: any) and a port (0 fails). Only from CLOSED.
  qv::expected<void, TcpError> listen(const Endpoint& local);
  void set_nagle_enabled(bool on) { nagle_ = on; }
  bool nagle_enabled() const { return nagle_; }
  // Aborts (with a reset) a connection whose peer takes nothing of what waits for it, data or a FIN, for
  // this long: it stays silent, or only answers while its window stays shut; none: never.
  void set_timeout(std::optional<Duration> t) { timeout_ = t; }
  std::optional<Duration> timeout() const { return timeout_; }
  // At most this many bytes of receive window are offered (0: the whole free buffer). Data that arrives
  // within the buffer is still taken; only what the peer is invited to send is bounded.
  void set_window_limit(std::size_t bytes) { window_limit_ = bytes; }
  std::size_t window_limit() const { return window_limit_; }

  // Appends to the send buffer; returns how many bytes were taken. Only in ESTABLISHED and CLOSE-WAIT.
  qv::expected<std::size_t, TcpError> send(std::span<const std::uint8_t> data);
  std::size_t send_queue() const { return tx_.len(); }
  std::size_t send_capacity() const { return tx_.capacity(); }
  bool may_send() const { return state_ == TcpState::kEstablished || state_ == TcpState::kCloseWait; }

  // Received bytes waiting for the application.
  std::size_t recv_queue() const { return rx_.len(); }
  std::size_t recv_capacity() const { return rx_.capacity(); }
  // Copies out and consumes up to out.size() bytes.
  std::size_t recv(std::span<std::uint8_t> out);
  // The waiting bytes that lie in one piece (at most max), then consume() what was used.
  std::span<const std::uint8_t> recv_peek(std::size_t max) const { return rx_.peek_contiguous(max); }
  void recv_consume(std::size_t n) { rx_.consume(n); }
  // True while the peer may still send (it has not closed its side).
  bool may_recv() const;
  // A reset (the peer's, or ours when the peer stopped answering) ended the connection while bytes the
  // peer had sent, and had been told we received, still waited to be read: they are gone. A connection
  // that ends in order keeps what waits, to be read after it has gone.
  bool lost_received() const { return lost_received_; }

  // Orderly close: a FIN after every queued byte.
  void close();
  // Immediate close: state CLOSED with the endpoints kept, so the next transmission is a reset.
  void abort();
  // Ends TIME-WAIT now, as its timer would: CLOSED without the connection's endpoints, so that a new
  // connection may take them; what waits to be read stays.
  void end_time_wait();

  // --- interface side
  bool is_open() const { return has_tuple_ || state_ == TcpState::kListen; }
  bool matches_connection(const Endpoint& local, const Endpoint& remote) const {
    return has_tuple_ && local_.port == local.port && remote_.port == remote.port && local_.addr == local.addr &&
           remote_.addr == remote.addr;
  }
  bool accepts_syn(const Endpoint& local) const;
  // Handles one segment addressed to this socket; urgent replies go out through reply at once.
  // Returns true when the segment changed anything.
  bool process(const TcpContext& ctx, const Endpoint& local, const Endpoint& remote, const TcpSegment& seg,
               TcpEmit reply);
  // Sends whatever is due now and runs expired timers; true when anything was sent or changed.
  bool dispatch(const TcpContext& ctx, TcpEmit emit);
  // When dispatch next has work: now, a later instant, or none.
  std::optional<Instant> poll_at(const TcpContext& ctx) const;

 private:
  struct Plan {
    Seq seq;
    std::size_t len;
    bool fin;
  };
  enum class Received { kDrop, kKeep };
  void reset_connection(TcpState to, Received received = Received::kDrop);
  void accept_syn(const TcpContext& ctx, const Endpoint& local, const Endpoint& remote, const TcpHeader& h);
  bool process_ack(const TcpContext& ctx, const TcpSegment& seg, TcpEmit reply);
  void process_data(const TcpContext& ctx, const TcpSegment& seg, TcpEmit reply);
  void process_fin(const TcpContext& ctx);
  void enter_time_wait(const TcpContext& ctx);
  bool challenge_allowed(Instant now);
  void send_ack(const TcpContext& ctx, TcpEmit emit, std::optional<Seq> seq = std::nullopt);
  void send_segment(const TcpContext& ctx, TcpEmit emit, Seq seq, std::size_t len, bool fin);
  void send_syn_ack(const TcpContext& ctx, TcpEmit emit);
  void send_rst(TcpEmit emit);
  TcpHeader base_header(std::uint8_t flags);
  std::optional<Plan> plan_data(const TcpContext& ctx) const;
  std::optional<Plan> next_hole(const TcpContext& ctx) const;
  std::size_t pipe() const;
  std::size_t cwnd_room() const;
  std::size_t max_payload(const TcpContext& ctx) const;
  std::size_t sack_count() const;
  std::uint16_t advertised_window();
  std::size_t window_bytes() const { return rx_.free(); }
  // The window offered to the peer: the free buffer, cut to the limit, but never retracting an edge
  // already offered.
  std::size_t offered_window() const;
  bool window_update_due() const;
  bool waiting_for_peer() const;
  bool zero_window_blocked() const;
  void on_rto(const TcpContext& ctx);
  void arm_tlp(Instant now);
  void enter_recovery();
  Duration resend_wait() const;
  bool send_tlp(const TcpContext& ctx, TcpEmit emit);
  void rtt_sample(Duration r);
  void arm_rtx(Instant now) { rtx_deadline_ = now + rto_; }
  Seq data_seq0() const { return syn_acked_ ? snd_una_ : iss_ + 1; }
  Seq data_end() const { return data_seq0() + tx_.len(); }
  std::size_t flight() const { return seq_dist(snd_una_, snd_max_); }

  TcpConfig config_;
  std::size_t window_limit_ = 0;
  TcpState state_ = TcpState::kClosed;
  RingBuffer rx_;
  RingBuffer tx_;
  Assembler assembler_;
  std::optional<Endpoint> listen_;
  Endpoint local_;
  Endpoint remote_;
  bool has_tuple_ = false;
  bool nagle_ = true;
  bool rst_pending_ = false;
  bool lost_received_ = false;
  std::optional<Duration> timeout_;

  // Send side (RFC 9293 names).
  Seq iss_, snd_una_, snd_nxt_, snd_max_, snd_wl1_, snd_wl2_;
  std::size_t snd_wnd_ = 0;
  std::size_t max_snd_wnd_ = 0;
  std::uint16_t snd_mss_ = 536;
  std::uint8_t snd_wscale_ = 0;
  std::uint8_t rcv_wscale_ = 0;
  bool sack_ok_ = false;
  bool wscale_ok_ = false;
  bool syn_acked_ = false;
  bool fin_queued_ = false;
  Seq fin_seq_;  // sequence number of our FIN once queued

  // Receive side.
  Seq irs_, rcv_nxt_, rcv_adv_;
  std::optional<Seq> rx_fin_;  // an out-of-order FIN waiting for the data before it
  bool fin_received_ = false;
  std::size_t rx_unacked_ = 0;
  bool ack_now_ = false;
  std::optional<Instant> ack_deadline_;

  // Timers and estimators.
  std::optional<Instant> rtx_deadline_;
  std::optional<Instant> persist_deadline_;
  std::optional<Instant> time_wait_deadline_;
  Instant last_progress_;  // when the peer last took something (or the wait for it began)
  std::optional<Instant> last_challenge_;
  Duration rto_ = 1s;
  Duration srtt_{0};
  Duration rttvar_{0};
  bool have_rtt_ = false;
  std::optional<Seq> rtt_seq_;
  Instant rtt_start_;
  std::uint32_t persist_backoff_ = 0;
  std::uint32_t syn_ack_resent_ = 0;

  // Congestion control.
  std::size_t cwnd_ = 0;
  std::size_t ssthresh_ = SIZE_MAX;
  std::size_t ca_acked_ = 0;
  Seq recover_;
  bool in_recovery_ = false;
  bool retransmit_one_ = false;
  std::uint32_t dupacks_ = 0;
  // SACK-based loss recovery (RFC 6675): what the peer holds above SND.UNA, and the next hole to resend.
  Assembler sacked_;
  Seq rexmit_next_;
  bool sack_recovery_ = false;
  std::optional<Instant> holes_resent_at_;  // when every known hole had been sent again
  // Tail loss probe (RFC 8985 section 7): one probe before the RTO, so a lost tail ends in recovery.
  std::optional<Instant> tlp_deadline_;
  std::optional<Seq> tlp_high_;  // SND.MAX when the probe went out
  // Reordering window (RFC 8985 6.2): a hole under SACKed data that outlives it counts as lost.
  std::optional<Instant> reorder_deadline_;
  Duration min_rtt_ = Duration::max();
};

}  // namespace qv::tcpip
