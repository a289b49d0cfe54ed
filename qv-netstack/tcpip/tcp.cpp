#include "qv-netstack/tcpip/tcp.h"

#include <algorithm>
#include <array>

#include "qv-netstack/tcpip/siphash.h"

namespace qv::tcpip {

using namespace tcp_flags;

std::string_view to_string(TcpState s) {
  switch (s) {
    case TcpState::kClosed:
      return "CLOSED";
    case TcpState::kListen:
      return "LISTEN";
    case TcpState::kSynSent:
      return "SYN-SENT";
    case TcpState::kSynReceived:
      return "SYN-RECEIVED";
    case TcpState::kEstablished:
      return "ESTABLISHED";
    case TcpState::kFinWait1:
      return "FIN-WAIT-1";
    case TcpState::kFinWait2:
      return "FIN-WAIT-2";
    case TcpState::kCloseWait:
      return "CLOSE-WAIT";
    case TcpState::kClosing:
      return "CLOSING";
    case TcpState::kLastAck:
      return "LAST-ACK";
    case TcpState::kTimeWait:
      return "TIME-WAIT";
  }
  return "?";
}

Seq initial_sequence(std::uint64_t secret, const Endpoint& local, const Endpoint& remote, Instant now) {
  std::uint8_t buf[36];
  std::size_t n = 0;
  for (const Endpoint* e : {&local, &remote}) {
    std::memcpy(buf + n, e->addr.bytes.data(), 16), n += 16;
    store16(buf + n, e->port), n += 2;
  }
  std::uint64_t h = siphash<2, 4>(secret, rotl64(secret, 29) ^ 0x9e3779b97f4a7c15ULL, {buf, n});
  return Seq(static_cast<std::uint32_t>(h) + static_cast<std::uint32_t>(now.micros() / 4));
}

TcpSocket::TcpSocket(SocketBuffer rx, SocketBuffer tx, TcpConfig config)
    : config_(config), rx_(std::move(rx)), tx_(std::move(tx)), rto_(config.initial_rto) {}

qv::expected<void, TcpError> TcpSocket::listen(const Endpoint& local) {
  if (local.port == 0) return qv::unexpected(TcpError{TcpError::Kind::kInvalidEndpoint});
  if (state_ != TcpState::kClosed || has_tuple_) return qv::unexpected(TcpError{TcpError::Kind::kInvalidState});
  listen_ = local;
  state_ = TcpState::kListen;
  return {};
}

bool TcpSocket::accepts_syn(const Endpoint& local) const {
  return state_ == TcpState::kListen && listen_ && listen_->port == local.port &&
         (listen_->addr.is_unspecified() || listen_->addr == local.addr);
}

qv::expected<std::size_t, TcpError> TcpSocket::send(std::span<const std::uint8_t> data) {
  if (!may_send() || fin_queued_) return qv::unexpected(TcpError{TcpError::Kind::kInvalidState});
  tx_.rewind_if_empty();
  return tx_.enqueue(data);
}

std::size_t TcpSocket::recv(std::span<std::uint8_t> out) { return rx_.dequeue(out); }

bool TcpSocket::may_recv() const {
  switch (state_) {
    case TcpState::kEstablished:
    case TcpState::kFinWait1:
    case TcpState::kFinWait2:
      return true;
    default:
      return false;
  }
}

void TcpSocket::close() {
  switch (state_) {
    case TcpState::kListen:
    case TcpState::kSynSent:
      reset_connection(TcpState::kClosed);
      listen_.reset();
      break;
    case TcpState::kSynReceived:
    case TcpState::kEstablished:
    case TcpState::kCloseWait:
      fin_queued_ = true;
      fin_seq_ = data_end();
      state_ = state_ == TcpState::kCloseWait ? TcpState::kLastAck : TcpState::kFinWait1;
      break;
    default:
      break;
  }
}

void TcpSocket::abort() {
  if (has_tuple_ && state_ != TcpState::kClosed) {
    state_ = TcpState::kClosed;
    rst_pending_ = true;
    return;
  }
  if (!has_tuple_) {
    state_ = TcpState::kClosed;
    listen_.reset();
  }
}

void TcpSocket::end_time_wait() {
  if (state_ == TcpState::kTimeWait) reset_connection(TcpState::kClosed, Received::kKeep);
}

void TcpSocket::reset_connection(TcpState to, Received received) {
  state_ = to;
  has_tuple_ = false;
  rst_pending_ = false;
  if (received == Received::kDrop) {
    lost_received_ = lost_received_ || !rx_.empty();
    rx_.clear();
  }
  tx_.clear();
  assembler_.clear();
  syn_acked_ = fin_queued_ = fin_received_ = false;
  rx_fin_.reset();
  rx_unacked_ = 0;
  ack_now_ = false;
  ack_deadline_.reset();
  rtx_deadline_.reset();
  persist_deadline_.reset();
  time_wait_deadline_.reset();
  last_challenge_.reset();
  rto_ = config_.initial_rto;
  have_rtt_ = false;
  rtt_seq_.reset();
  in_recovery_ = retransmit_one_ = sack_recovery_ = false;
  dupacks_ = 0;
  sacked_.clear();
  holes_resent_at_.reset();
  tlp_deadline_.reset();
  tlp_high_.reset();
  reorder_deadline_.reset();
  persist_backoff_ = 0;
  syn_ack_resent_ = 0;
  if (to != TcpState::kListen) listen_.reset();
}

void TcpSocket::accept_syn(const TcpContext& ctx, const Endpoint& local, const Endpoint& remote, const TcpHeader& h) {
  local_ = local;
  remote_ = remote;
  has_tuple_ = true;
  state_ = TcpState::kSynReceived;
  irs_ = h.seq;
  rcv_nxt_ = h.seq + 1;
  rcv_adv_ = rcv_nxt_;
  iss_ = initial_sequence(ctx.secret, local, remote, ctx.now);
  snd_una_ = snd_nxt_ = snd_max_ = iss_;
  recover_ = iss_;
  snd_wnd_ = max_snd_wnd_ = h.window;  // never scaled in a SYN
  snd_wl1_ = h.seq;
  snd_wl2_ = iss_;
  wscale_ok_ = h.window_scale.has_value();
  if (h.window_scale) {
    snd_wscale_ = std::min<std::uint8_t>(*h.window_scale, 14);
    rcv_wscale_ = 0;
    while (rcv_wscale_ < 14 && (rx_.capacity() >> rcv_wscale_) > 0xffff) ++rcv_wscale_;
  } else {
    snd_wscale_ = rcv_wscale_ = 0;
  }
  sack_ok_ = h.sack_permitted;
  std::size_t ours = mss_for_mtu(ctx.mtu, local.addr.version);
  std::size_t theirs = h.mss ? *h.mss : (local.addr.is_v4() ? 536 : 1220);
  snd_mss_ = static_cast<std::uint16_t>(std::clamp<std::size_t>(std::min(ours, theirs), 64, ours));
  cwnd_ = std::min<std::size_t>(10 * snd_mss_, std::max<std::size_t>(2 * snd_mss_, 14600));  // RFC 6928
  ssthresh_ = SIZE_MAX;
  last_progress_ = ctx.now;
}

bool TcpSocket::challenge_allowed(Instant now) {
  if (last_challenge_ && now - *last_challenge_ < config_.challenge_ack_interval) return false;
  last_challenge_ = now;
  return true;
}

bool TcpSocket::process(const TcpContext& ctx, const Endpoint& local, const Endpoint& remote, const TcpSegment& seg,
                        TcpEmit reply) {
  const TcpHeader& h = seg.header;
  if (state_ == TcpState::kListen) {
    if (h.has(kRst)) return false;
    if (h.has(kAck)) {  // nothing of ours to acknowledge: reset (RFC 9293 3.10.7.2)
      TcpHeader r;
      r.src_port = local.port, r.dst_port = remote.port, r.seq = h.ack, r.flags = kRst;
      reply(local, remote, r, {}, {});
      return false;
    }
    if (!h.has(kSyn)) return false;
    accept_syn(ctx, local, remote, h);
    return true;
  }
  if (!has_tuple_ || state_ == TcpState::kClosed) return false;

  // Sequence acceptability (RFC 9293 3.10.7.4).
  std::size_t seg_len = seg.seq_len();
  std::size_t wnd = window_bytes();
  auto in_window = [&](Seq s) { return rcv_nxt_ <= s && s < rcv_nxt_ + wnd; };
  bool acceptable;
  if (seg_len == 0) {
    acceptable = wnd == 0 ? h.seq == rcv_nxt_ : in_window(h.seq);
  } else {
    acceptable = wnd != 0 && (in_window(h.seq) || in_window(h.seq + seg_len - 1));
    // A zero window still takes the ACK of a segment at RCV.NXT (its data is dropped below).
    if (wnd == 0 && h.seq == rcv_nxt_) acceptable = true;
  }
  if (!acceptable) {
    if (h.has(kRst)) return false;  // RFC 5961 3.2: out of window, silently dropped
    if (state_ == TcpState::kTimeWait && h.has(kFin)) {
      time_wait_deadline_ = ctx.now + config_.time_wait;  // the peer missed our ACK of its FIN
      send_ack(ctx, reply);
      return true;
    }
    if (state_ == TcpState::kSynReceived && h.has(kSyn) && h.seq == irs_) {
      snd_nxt_ = iss_;  // a repeated SYN: the SYN-ACK was lost
      return true;
    }
    if (seg_len > 0 || challenge_allowed(ctx.now)) send_ack(ctx, reply);
    return false;
  }

  if (h.has(kRst)) {
    if (h.seq != rcv_nxt_) {  // RFC 5961 3.2: in window but not exact, challenge
      if (challenge_allowed(ctx.now)) send_ack(ctx, reply);
      return false;
    }
    if (state_ == TcpState::kTimeWait) return false;  // RFC 1337
    reset_connection(state_ == TcpState::kSynReceived && listen_ ? TcpState::kListen : TcpState::kClosed);
    return true;
  }

  if (h.has(kSyn)) {
    if (state_ == TcpState::kSynReceived && h.seq == irs_) {
      snd_nxt_ = iss_;
      return true;
    }
    if (challenge_allowed(ctx.now)) send_ack(ctx, reply);  // RFC 5961 4.2
    return false;
  }

  if (!h.has(kAck)) return false;
  if (state_ == TcpState::kSynReceived && !(snd_una_ < h.ack && h.ack <= snd_max_)) {
    TcpHeader r;
    r.src_port = local.port, r.dst_port = remote.port, r.seq = h.ack, r.flags = kRst;
    reply(local, remote, r, {}, {});
    return false;
  }
  if (!process_ack(ctx, seg, reply)) return false;
  if (!has_tuple_) return true;  // LAST-ACK completed

  if (!seg.payload.empty() || h.has(kFin)) process_data(ctx, seg, reply);
  return true;
}

bool TcpSocket::process_ack(const TcpContext& ctx, const TcpSegment& seg, TcpEmit reply) {
  const TcpHeader& h = seg.header;
  if (h.ack > snd_max_) {  // acknowledges what was never sent
    send_ack(ctx, reply);
    return false;
  }
  std::size_t lower = std::max<std::size_t>(max_snd_wnd_, 1);
  if (h.ack < snd_una_ - lower) {  // RFC 5961 5.2: too old
    if (challenge_allowed(ctx.now)) send_ack(ctx, reply);
    return false;
  }
  std::size_t new_wnd = static_cast<std::size_t>(h.window) << snd_wscale_;
  bool window_changed = new_wnd != snd_wnd_;
  bool advanced = h.ack > snd_una_;

  if (advanced) {
    std::size_t acked = static_cast<std::size_t>(h.ack - snd_una_);
    std::size_t data_acked = acked;
    if (!syn_acked_) {
      syn_acked_ = true;
      --data_acked;
      if (state_ == TcpState::kSynReceived) state_ = TcpState::kEstablished;
    }
    bool fin_acked = fin_queued_ && h.ack == fin_seq_ + 1;
    if (fin_acked) --data_acked;
    tx_.consume(std::min(data_acked, tx_.len()));
    snd_una_ = h.ack;
    last_progress_ = ctx.now;
    if (snd_nxt_ < snd_una_) snd_nxt_ = snd_una_;
    sacked_.prune(snd_una_);
    if (rtt_seq_ && *rtt_seq_ < h.ack) {
      rtt_sample(ctx.now - rtt_start_);
      rtt_seq_.reset();
    }
    // Congestion window (RFC 5681 3.1; recovery per RFC 6675 with SACK, RFC 6582 without).
    if (in_recovery_) {
      if (h.ack >= recover_) {
        in_recovery_ = sack_recovery_ = false;
        // RFC 6582 3.2 (3), second option: with a small flight the first would leave two segments,
        // which a receiver that delays its ACKs answers only after its delay.
        cwnd_ = ssthresh_;
      } else if (sack_recovery_) {
        if (rexmit_next_ < snd_una_) rexmit_next_ = snd_una_;
      } else {
        retransmit_one_ = true;  // partial ACK: the next hole
        cwnd_ = (cwnd_ > acked ? cwnd_ - acked : 0) + snd_mss_;
      }
    } else if (cwnd_ < ssthresh_) {
      cwnd_ += std::min<std::size_t>(acked, 2 * snd_mss_);
    } else {
      ca_acked_ += acked;
      if (ca_acked_ >= cwnd_) {
        ca_acked_ -= cwnd_;
        cwnd_ += snd_mss_;
      }
    }
    dupacks_ = 0;
    persist_backoff_ = 0;
    if (have_rtt_) rto_ = std::clamp(srtt_ + std::max<Duration>(1ms, 4 * rttvar_), config_.min_rto, config_.max_rto);
    if (snd_una_ == snd_max_) {
      rtx_deadline_.reset();
      tlp_deadline_.reset();
    } else {
      arm_rtx(ctx.now);
      arm_tlp(ctx.now);
    }
    if (tlp_high_ && snd_una_ >= *tlp_high_) tlp_high_.reset();
    if (fin_acked) {
      switch (state_) {
        case TcpState::kFinWait1:
          state_ = TcpState::kFinWait2;
          break;
        case TcpState::kClosing:
          enter_time_wait(ctx);
          break;
        case TcpState::kLastAck:
          reset_connection(TcpState::kClosed, Received::kKeep);
          return true;
        default:
          break;
      }
    }
  }

  // SACK blocks (RFC 2018): remember what the peer holds above SND.UNA.
  bool new_sack = false;
  if (sack_ok_) {
    for (std::size_t k = 0; k < h.sack_count; ++k) {
      Seq l = seq_max(h.sack[k].left, snd_una_), r = h.sack[k].right;
      if (!(l < r) || r > snd_max_) continue;  // stale, D-SACK below SND.UNA, or bogus
      std::size_t before = sacked_.bytes();
      sacked_.add(snd_una_, l, r);
      new_sack |= sacked_.bytes() != before;
    }
  }

  if (!advanced && h.ack == snd_una_ && seg.payload.empty() && !h.has(kSyn) && !h.has(kFin) && snd_max_ != snd_una_ &&
      (!window_changed || h.sack_count > 0)) {
    ++dupacks_;  // duplicate ACK (RFC 5681 2); a growing window does not make it new when it carries SACK
    if (in_recovery_ && !sack_recovery_) cwnd_ += snd_mss_;
  }
  // Loss: three duplicate ACKs, three segments SACKed above a hole, or the tail probe SACKed while the
  // data before it is still missing (sent earlier, not arrived: lost, as RFC 8985 reasons).
  bool probe_arrived =
      tlp_high_ && h.sack_count > 0 && !sacked_.empty() && sacked_.at(sacked_.size() - 1).right >= *tlp_high_;
  bool loss = dupacks_ >= 3 || (new_sack && sacked_.bytes() >= 3 * static_cast<std::size_t>(snd_mss_)) || probe_arrived;
  if (probe_arrived) tlp_high_.reset();
  // A hole sent again that is still a hole a round trip later, while later data keeps arriving, was
  // lost again: send the remaining holes once more rather than wait for the RTO.
  if (in_recovery_ && sack_recovery_ && new_sack && holes_resent_at_ &&
      ctx.now - *holes_resent_at_ > srtt_ + srtt_ / 4 + 1ms) {
    rexmit_next_ = snd_una_;
    holes_resent_at_.reset();
  }
  // Without SACK, RFC 6582 4.1 keeps duplicate ACKs that follow a go-back from starting a second
  // recovery until the ACK passes `recover`; with SACK the scoreboard tells real holes apart, and the
  // guard would leave a loss right after a recovery to the RTO.
  bool may_recover = (sack_ok_ && !sacked_.empty()) || snd_una_ - 1 >= recover_ || recover_ == iss_;
  if (!in_recovery_ && loss && snd_max_ != snd_una_ && may_recover) enter_recovery();
  if (in_recovery_ || sacked_.empty()) {
    reorder_deadline_.reset();
  } else if (!reorder_deadline_) {
    reorder_deadline_ = ctx.now + std::max<Duration>(min_rtt_ / 4, 1ms);
  }

  // Send window (RFC 9293 3.10.7.4, fifth check).
  if (snd_wl1_ < h.seq || (snd_wl1_ == h.seq && snd_wl2_ <= h.ack)) {
    snd_wnd_ = new_wnd;
    max_snd_wnd_ = std::max(max_snd_wnd_, new_wnd);
    snd_wl1_ = h.seq;
    snd_wl2_ = h.ack;
    if (snd_wnd_ > 0) persist_deadline_.reset();
  }
  return true;
}

void TcpSocket::process_data(const TcpContext& ctx, const TcpSegment& seg, TcpEmit reply) {
  const TcpHeader& h = seg.header;
  if (state_ == TcpState::kCloseWait || state_ == TcpState::kClosing || state_ == TcpState::kLastAck ||
      state_ == TcpState::kTimeWait) {
    return;  // the peer's FIN came already: nothing after it is data
  }
  Seq seq = h.seq;
  std::span<const std::uint8_t> data = seg.payload;
  if (seq < rcv_nxt_ && !data.empty()) ack_now_ = true;  // a repeat: the sender missed our ACK
  if (seq < rcv_nxt_) {
    std::size_t skip = std::min(data.size(), seq_dist(seq, rcv_nxt_));
    data = data.subspan(skip);
    seq += skip;
  }
  bool fin = h.has(kFin);
  Seq fin_at = h.seq + seg.payload.size();
  if (fin && fin_at < rcv_nxt_) fin = false;  // an old FIN already counted
  if (!data.empty()) {
    std::size_t offset = seq_dist(rcv_nxt_, seq);
    if (offset == 0) {
      std::size_t n = rx_.write_unallocated(0, data);
      Seq before = rcv_nxt_;
      bool filled_hole = !assembler_.empty();
      rcv_nxt_ = assembler_.advance(rcv_nxt_ + n);
      rx_.commit(static_cast<std::size_t>(rcv_nxt_ - before));
      if (n < data.size()) {
        fin = false;  // the rest did not fit: tell the sender where we stand
        ack_now_ = true;
      }
      rx_unacked_ += n;
      if (filled_hole || rx_unacked_ >= 2 * static_cast<std::size_t>(snd_mss_)) {
        ack_now_ = true;
      } else if (!ack_deadline_) {
        ack_deadline_ = ctx.now + config_.ack_delay;
      }
    } else {
      std::size_t n = rx_.write_unallocated(offset, data);
      if (n == 0 || !assembler_.add(rcv_nxt_, seq, seq + n)) fin = false;
      if (n < data.size()) fin = false;
      if (fin) rx_fin_ = fin_at;
      fin = false;
      send_ack(ctx, reply);  // at once, with SACK blocks, so the sender learns of the hole
    }
  } else if (fin && fin_at != rcv_nxt_) {
    rx_fin_ = fin_at;  // a bare FIN past a hole
    fin = false;
    send_ack(ctx, reply);
  }
  if (fin && fin_at == rcv_nxt_) {
    process_fin(ctx);
  } else if (rx_fin_ && *rx_fin_ == rcv_nxt_) {
    process_fin(ctx);
  }
}

void TcpSocket::process_fin(const TcpContext& ctx) {
  rx_fin_.reset();
  rcv_nxt_ += 1;
  fin_received_ = true;
  ack_now_ = true;
  switch (state_) {
    case TcpState::kSynReceived:
    case TcpState::kEstablished:
      state_ = TcpState::kCloseWait;
      break;
    case TcpState::kFinWait1:
      if (fin_queued_ && snd_una_ == fin_seq_ + 1) {
        enter_time_wait(ctx);
      } else {
        state_ = TcpState::kClosing;  // simultaneous close
      }
      break;
    case TcpState::kFinWait2:
      enter_time_wait(ctx);
      break;
    default:
      break;
  }
}

void TcpSocket::enter_time_wait(const TcpContext& ctx) {
  state_ = TcpState::kTimeWait;
  time_wait_deadline_ = ctx.now + config_.time_wait;
  rtx_deadline_.reset();
  persist_deadline_.reset();
  retransmit_one_ = false;
}

void TcpSocket::rtt_sample(Duration r) {
  min_rtt_ = std::min(min_rtt_, r);
  // RFC 6298 2.2 and 2.3.
  if (!have_rtt_) {
    srtt_ = r;
    rttvar_ = r / 2;
    have_rtt_ = true;
  } else {
    Duration err = srtt_ > r ? srtt_ - r : r - srtt_;
    rttvar_ = (3 * rttvar_ + err) / 4;
    srtt_ = (7 * srtt_ + r) / 8;
  }
  rto_ = std::clamp(srtt_ + std::max<Duration>(1ms, 4 * rttvar_), config_.min_rto, config_.max_rto);
}

void TcpSocket::enter_recovery() {
  ssthresh_ = std::max<std::size_t>(flight() / 2, 2 * snd_mss_);
  recover_ = snd_max_;
  in_recovery_ = true;
  reorder_deadline_.reset();
  if (sack_ok_ && !sacked_.empty()) {
    sack_recovery_ = true;
    cwnd_ = ssthresh_;
    rexmit_next_ = snd_una_;
    holes_resent_at_.reset();
  } else {
    cwnd_ = ssthresh_ + 3 * snd_mss_;
    retransmit_one_ = true;
  }
}

// The blocks the next header carries; payloads are sized from the same count.
std::size_t TcpSocket::sack_count() const {
  if (!sack_ok_ || assembler_.empty()) return 0;
  std::array<SackBlock, kMaxSackBlocks> blocks;
  return assembler_.sack_blocks(blocks);
}

std::size_t TcpSocket::offered_window() const {
  std::size_t w = rx_.free();
  if (window_limit_ == 0 || w <= window_limit_) return w;
  return std::max(window_limit_, std::min(w, seq_dist(rcv_nxt_, rcv_adv_)));
}

std::uint16_t TcpSocket::advertised_window() {
  std::size_t w = std::min<std::size_t>(offered_window() >> rcv_wscale_, 0xffff);
  Seq edge = rcv_nxt_ + (w << rcv_wscale_);
  if (edge > rcv_adv_) rcv_adv_ = edge;
  return static_cast<std::uint16_t>(w);
}

TcpHeader TcpSocket::base_header(std::uint8_t flags) {
  TcpHeader h;
  h.src_port = local_.port;
  h.dst_port = remote_.port;
  h.flags = flags | kAck;
  h.ack = rcv_nxt_;
  h.window = advertised_window();
  if (sack_ok_ && !assembler_.empty()) {
    h.sack_count = static_cast<std::uint8_t>(assembler_.sack_blocks(h.sack));
  }
  // Anything we send acknowledges everything received so far.
  rx_unacked_ = 0;
  ack_now_ = false;
  ack_deadline_.reset();
  return h;
}

void TcpSocket::send_ack(const TcpContext& ctx, TcpEmit emit, std::optional<Seq> seq) {
  (void)ctx;
  TcpHeader h = base_header(0);
  h.seq = seq.value_or(snd_nxt_);
  emit(local_, remote_, h, {}, {});
}

void TcpSocket::send_rst(TcpEmit emit) {
  TcpHeader h;
  h.src_port = local_.port;
  h.dst_port = remote_.port;
  // The peer takes a reset only at the very number it expects next (RFC 5961 3.2), which is not known here:
  // it lies anywhere from what the peer has acknowledged to all that was sent. A peer whose buffer is full
  // drops what came after its acknowledgement, even inside the window it last offered (Linux guests do,
  // under load); one that took everything may not have acknowledged it yet; after a go-back SND.NXT trails
  // what it has seen. So one reset goes at each of the likely numbers: the acknowledgement, the window's
  // edge and the top. The peer drops those outside its window; one inside it but not exact draws a
  // challenge ACK, which the interface answers at its exact number once the socket is gone. Before our SYN
  // is acknowledged the top alone will do: a peer that has our SYN expects just that, and one still
  // waiting for it takes a reset at any number that acknowledges its own SYN.
  h.ack = rcv_nxt_;
  h.flags = kRst | kAck;
  const Seq tries[] = {syn_acked_ ? snd_una_ : snd_max_, seq_min(snd_max_, snd_una_ + snd_wnd_), snd_max_};
  for (std::size_t i = 0; i < std::size(tries); ++i) {
    if (i > 0 && tries[i] == tries[i - 1]) continue;
    h.seq = tries[i];
    emit(local_, remote_, h, {}, {});
  }
}

void TcpSocket::send_syn_ack(const TcpContext& ctx, TcpEmit emit) {
  TcpHeader h;
  h.src_port = local_.port;
  h.dst_port = remote_.port;
  h.seq = iss_;
  h.ack = rcv_nxt_;
  h.flags = kSyn | kAck;
  h.window = static_cast<std::uint16_t>(std::min<std::size_t>(window_bytes(), 0xffff));
  rcv_adv_ = rcv_nxt_ + h.window;
  h.mss = static_cast<std::uint16_t>(mss_for_mtu(ctx.mtu, local_.addr.version));
  if (wscale_ok_) h.window_scale = rcv_wscale_;
  h.sack_permitted = sack_ok_;
  emit(local_, remote_, h, {}, {});
  snd_nxt_ = iss_ + 1;
  snd_max_ = seq_max(snd_max_, snd_nxt_);
  if (!rtx_deadline_) arm_rtx(ctx.now);
}

std::size_t TcpSocket::max_payload(const TcpContext& ctx) const {
  std::size_t opts = sack_count() ? 4 + 8 * sack_count() : 0;
  std::size_t room = ctx.mtu - ip_header_len(local_.addr.version) - kTcpHeaderLen;
  return std::min<std::size_t>(snd_mss_, room) - opts;
}

// Bytes in flight as RFC 6675 counts them: above the highest SACKed byte, plus holes below it that
// were sent again in this recovery; holes not yet resent are taken as lost.
std::size_t TcpSocket::pipe() const {
  if (!sack_recovery_ || sacked_.empty()) return flight();
  Seq high = sacked_.at(sacked_.size() - 1).right;
  std::size_t p = seq_dist(high, snd_max_);
  Seq resent_to = seq_min(rexmit_next_, high);
  Seq pos = snd_una_;
  for (std::size_t k = 0; k < sacked_.size() && pos < resent_to; ++k) {
    const SackBlock& b = sacked_.at(k);
    if (pos < b.left) p += seq_dist(pos, seq_min(b.left, resent_to));
    pos = seq_max(pos, b.right);
  }
  return p;
}

std::size_t TcpSocket::cwnd_room() const {
  if (sack_recovery_) {
    std::size_t p = pipe();
    return cwnd_ > p ? cwnd_ - p : 0;
  }
  return seq_dist(snd_nxt_, snd_una_ + cwnd_);
}

// The first hole at or after rexmit_next_ below the highest SACKed byte, at most one segment of it.
std::optional<TcpSocket::Plan> TcpSocket::next_hole(const TcpContext& ctx) const {
  if (!sack_recovery_ || sacked_.empty()) return std::nullopt;
  Seq pos = seq_max(rexmit_next_, snd_una_);
  for (std::size_t k = 0; k < sacked_.size(); ++k) {
    const SackBlock& b = sacked_.at(k);
    if (pos < b.left) {
      return Plan{pos, std::min(seq_dist(pos, b.left), max_payload(ctx)), false};
    }
    pos = seq_max(pos, b.right);
  }
  return std::nullopt;
}

std::optional<TcpSocket::Plan> TcpSocket::plan_data(const TcpContext& ctx) const {
  if (!syn_acked_ || !has_tuple_) return std::nullopt;
  switch (state_) {
    case TcpState::kEstablished:
    case TcpState::kCloseWait:
    case TcpState::kFinWait1:
    case TcpState::kClosing:
    case TcpState::kLastAck:
      break;
    default:
      return std::nullopt;
  }
  Seq end = data_end();
  std::size_t avail = seq_dist(snd_nxt_, end);
  bool fin_unsent = fin_queued_ && snd_nxt_ <= fin_seq_;
  if (avail == 0 && !fin_unsent) return std::nullopt;
  std::size_t usable = std::min(seq_dist(snd_nxt_, snd_una_ + snd_wnd_), cwnd_room());
  std::size_t mss = max_payload(ctx);
  std::size_t len = std::min({avail, usable, mss});
  bool fin = fin_unsent && snd_nxt_ + len == fin_seq_;
  if (len == 0 && !fin) return std::nullopt;
  bool outstanding = snd_nxt_ != snd_una_;
  if (len < std::min(avail, mss) && outstanding) return std::nullopt;   // window-limited: wait for an ACK
  if (nagle_ && len < mss && outstanding && !fin) return std::nullopt;  // Nagle (RFC 896)
  return Plan{snd_nxt_, len, fin};
}

void TcpSocket::send_segment(const TcpContext& ctx, TcpEmit emit, Seq seq, std::size_t len, bool fin) {
  std::size_t offset = seq_dist(data_seq0(), seq);
  auto [a, b] = tx_.peek(offset, len);
  TcpHeader h = base_header(fin ? kFin : 0);
  h.seq = seq;
  if (len > 0 && seq + len == data_end()) h.flags |= kPsh;
  if (snd_una_ == snd_max_ && !persist_deadline_) last_progress_ = ctx.now;  // the wait for the peer starts now
  emit(local_, remote_, h, a, b);
  if (!rtx_deadline_) arm_rtx(ctx.now);
}

Duration TcpSocket::resend_wait() const { return std::max<Duration>(2 * srtt_, 10ms); }

void TcpSocket::arm_tlp(Instant now) {
  if (!have_rtt_ || in_recovery_ || tlp_high_) {
    tlp_deadline_.reset();
    return;
  }
  // PTO (RFC 8985 7.2): two round trips, plus the peer's delayed ACK when one segment is out.
  Duration pto = std::max<Duration>(2 * srtt_, 10ms);
  if (flight() <= snd_mss_) pto += 50ms;
  if (rtx_deadline_ && now + pto >= *rtx_deadline_) {
    tlp_deadline_.reset();
    return;
  }
  tlp_deadline_ = now + pto;
}

bool TcpSocket::send_tlp(const TcpContext& ctx, TcpEmit emit) {
  tlp_deadline_.reset();
  if (snd_una_ == snd_max_ || in_recovery_ || !syn_acked_) return false;
  // New data when there is some and the peer's window takes it, else the last segment again.
  Seq end = data_end();
  std::size_t mss = max_payload(ctx);
  if (snd_nxt_ == snd_max_ && seq_dist(snd_max_, end) > 0 && seq_dist(snd_max_, snd_una_ + snd_wnd_) > 0) {
    std::size_t len = std::min({seq_dist(snd_max_, end), seq_dist(snd_max_, snd_una_ + snd_wnd_), mss});
    bool fin = fin_queued_ && snd_max_ + len == fin_seq_;
    send_segment(ctx, emit, snd_max_, len, fin);
    snd_nxt_ = snd_max_ = snd_max_ + len + (fin ? 1 : 0);
  } else {
    Seq data_top = seq_min(snd_max_, end);
    std::size_t len = std::min(seq_dist(snd_una_, data_top), mss);
    Seq from = data_top - len;
    bool fin = fin_queued_ && snd_max_ > fin_seq_;
    if (rtt_seq_ && *rtt_seq_ >= from) rtt_seq_.reset();
    send_segment(ctx, emit, from, len, fin);
  }
  tlp_high_ = snd_max_;
  arm_rtx(ctx.now);
  return true;
}

// Data (or our FIN) waits behind a zero window with nothing in flight to bring a window update.
bool TcpSocket::zero_window_blocked() const {
  return syn_acked_ && snd_wnd_ == 0 && snd_una_ == snd_max_ &&
         (seq_dist(snd_nxt_, data_end()) > 0 || (fin_queued_ && snd_nxt_ <= fin_seq_));
}

bool TcpSocket::waiting_for_peer() const {
  return has_tuple_ && (snd_una_ != snd_max_ || persist_deadline_.has_value() || (state_ == TcpState::kSynReceived));
}

bool TcpSocket::window_update_due() const {
  if (!may_recv() || !syn_acked_) return false;
  std::size_t w = std::min<std::size_t>(offered_window() >> rcv_wscale_, 0xffff) << rcv_wscale_;
  Seq edge = rcv_nxt_ + w;
  std::size_t threshold = std::min<std::size_t>(rx_.capacity() / 2, 2 * static_cast<std::size_t>(snd_mss_));
  return edge > rcv_adv_ && static_cast<std::size_t>(edge - rcv_adv_) >= threshold;
}

void TcpSocket::on_rto(const TcpContext& ctx) {
  rtx_deadline_.reset();
  if (snd_una_ == snd_max_) return;
  if (!syn_acked_) {
    // The handshake never completed: give up without a reset, as a listener drops a stale request.
    if (syn_ack_resent_ >= config_.syn_ack_retries) {
      reset_connection(TcpState::kClosed);
      return;
    }
    ++syn_ack_resent_;
  }
  // RFC 5681 (4), RFC 6298 5.5 to 5.7, RFC 6582 4.
  ssthresh_ = std::max<std::size_t>(flight() / 2, 2 * snd_mss_);
  cwnd_ = snd_mss_;
  ca_acked_ = 0;
  in_recovery_ = sack_recovery_ = false;
  retransmit_one_ = false;
  dupacks_ = 0;
  sacked_.clear();  // the receiver may renege (RFC 2018 section 8)
  reorder_deadline_.reset();
  tlp_deadline_.reset();
  tlp_high_.reset();
  recover_ = snd_max_;
  snd_nxt_ = syn_acked_ ? snd_una_ : iss_;
  rtt_seq_.reset();  // Karn: no sample from a retransmitted segment
  rto_ = std::min(rto_ * 2, config_.max_rto);
  arm_rtx(ctx.now);
}

bool TcpSocket::dispatch(const TcpContext& ctx, TcpEmit emit) {
  if (!has_tuple_) return false;
  Instant now = ctx.now;
  if (state_ == TcpState::kClosed) {
    if (rst_pending_) send_rst(emit);
    reset_connection(TcpState::kClosed);
    return true;
  }
  if (timeout_ && waiting_for_peer() && now >= last_progress_ + *timeout_) {
    send_rst(emit);
    reset_connection(TcpState::kClosed);
    return true;
  }
  if (time_wait_deadline_ && now >= *time_wait_deadline_) {
    reset_connection(TcpState::kClosed, Received::kKeep);
    return true;
  }
  bool sent = false;
  if (rtx_deadline_ && now >= *rtx_deadline_) {
    on_rto(ctx);
    if (!has_tuple_) return true;
  }
  if (tlp_deadline_ && now >= *tlp_deadline_) sent |= send_tlp(ctx, emit);
  if (reorder_deadline_ && now >= *reorder_deadline_) {
    reorder_deadline_.reset();
    if (!in_recovery_ && !sacked_.empty() && snd_una_ != snd_max_) enter_recovery();
  }
  if (sack_recovery_ && holes_resent_at_ && now >= *holes_resent_at_ + resend_wait()) {
    rexmit_next_ = snd_una_;  // nothing came back for the holes we resent: they were lost again
    holes_resent_at_.reset();
  }

  if (!syn_acked_ && snd_nxt_ == iss_) {
    send_syn_ack(ctx, emit);
    return true;
  }
  if (retransmit_one_) {
    retransmit_one_ = false;
    std::size_t len = std::min(seq_dist(snd_una_, seq_min(snd_max_, data_end())), max_payload(ctx));
    bool fin = fin_queued_ && snd_una_ + len == fin_seq_ && snd_max_ > fin_seq_;
    if (len > 0 || fin) {
      if (rtt_seq_ && *rtt_seq_ >= snd_una_) rtt_seq_.reset();
      send_segment(ctx, emit, snd_una_, len, fin);
      sent = true;
    }
  }
  while (sack_recovery_) {
    auto hole = next_hole(ctx);
    if (!hole || hole->len == 0) {
      if (!holes_resent_at_) holes_resent_at_ = now;
      break;
    }
    if (cwnd_room() == 0) break;
    if (rtt_seq_ && *rtt_seq_ >= hole->seq) rtt_seq_.reset();
    send_segment(ctx, emit, hole->seq, hole->len, false);
    rexmit_next_ = hole->seq + hole->len;
    sent = true;
  }
  while (auto plan = plan_data(ctx)) {
    bool fresh = plan->seq == snd_max_;
    send_segment(ctx, emit, plan->seq, plan->len, plan->fin);
    snd_nxt_ = plan->seq + plan->len + (plan->fin ? 1 : 0);
    if (snd_nxt_ > snd_max_) {
      if (fresh && !rtt_seq_) {
        rtt_seq_ = plan->seq;
        rtt_start_ = now;
      }
      snd_max_ = snd_nxt_;
    }
    sent = true;
  }
  if (sent && !tlp_high_ && !in_recovery_ && snd_una_ != snd_max_) arm_tlp(now);  // RFC 8985 7.2
  // Persist timer (RFC 9293 3.8.6.1).
  bool blocked = zero_window_blocked();
  if (!blocked) {
    persist_deadline_.reset();
    persist_backoff_ = 0;
  } else if (!persist_deadline_) {
    last_progress_ = now;
    persist_deadline_ = now + rto_;
  } else if (now >= *persist_deadline_) {
    // Probe with an old sequence number: the peer answers with its current window (as a duplicate ACK).
    send_ack(ctx, emit, snd_una_ - 1);
    sent = true;
    persist_backoff_ = std::min<std::uint32_t>(persist_backoff_ + 1, 16);
    Duration d = std::min<Duration>(rto_ * (1LL << std::min<std::uint32_t>(persist_backoff_, 10)), config_.max_rto);
    persist_deadline_ = now + d;
  }
  if (ack_now_ || (ack_deadline_ && now >= *ack_deadline_) || window_update_due()) {
    send_ack(ctx, emit);
    sent = true;
  }
  return sent;
}

std::optional<Instant> TcpSocket::poll_at(const TcpContext& ctx) const {
  if (!has_tuple_) return std::nullopt;
  Instant now = ctx.now;
  if (state_ == TcpState::kClosed) return now;
  auto hole = next_hole(ctx);
  if ((!syn_acked_ && snd_nxt_ == iss_) || retransmit_one_ || ack_now_ || window_update_due() || plan_data(ctx) ||
      (hole && hole->len > 0 && cwnd_room() > 0)) {
    return now;
  }
  std::optional<Instant> at;
  auto consider = [&at](std::optional<Instant> t) {
    if (t && (!at || *t < *at)) at = t;
  };
  consider(ack_deadline_);
  consider(rtx_deadline_);
  consider(tlp_deadline_);
  consider(reorder_deadline_);
  if (sack_recovery_ && holes_resent_at_) consider(*holes_resent_at_ + resend_wait());
  consider(time_wait_deadline_);
  bool blocked = zero_window_blocked();
  if (blocked) consider(persist_deadline_ ? persist_deadline_ : std::optional(now));
  if (timeout_ && waiting_for_peer()) consider(last_progress_ + *timeout_);
  return at;
}

}  // namespace qv::tcpip
