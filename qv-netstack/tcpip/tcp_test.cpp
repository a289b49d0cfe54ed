// The TCP state machine as tables of segments in and segments out. Sequence numbers of the stack's
// side are written relative to its ISS (learned from its SYN-ACK); the peer's are absolute.
#include "qv-netstack/tcpip/tcp.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "qv-netstack/tcpip/interface.h"

namespace qv::tcpip {
namespace {

using namespace tcp_flags;

// Short aliases for the flag bits so table rows stay on one line; combine them with |, as in S | A
// for a SYN-ACK.
constexpr std::uint8_t S = kSyn, A = kAck, F = kFin, R = kRst, P = kPsh;

// A Device backed by two queues: receive hands the interface one queued packet per call, and
// transmit records every packet sent so tests can take them oldest first.
class QueueDevice : public Device {
 public:
  std::optional<std::span<const std::uint8_t>> receive() override {
    if (in.empty()) return std::nullopt;
    // Moving the packet into current before popping keeps its bytes alive; the returned span
    // points into current and stays valid until the next receive call replaces it.
    current = std::move(in.front());
    in.pop_front();
    return std::span<const std::uint8_t>(current);
  }
  // The span is only read during this call; storing a copy lets take parse the packet later, after
  // more polls.
  void transmit(std::span<const std::uint8_t> p) override { out.emplace_back(p.begin(), p.end()); }
  std::deque<std::vector<std::uint8_t>> in, out;
  std::vector<std::uint8_t> current;
};

// One segment of a table row, either injected for the peer or expected from the stack. For
// example, out({S | A, 0, D}) expects a SYN-ACK at the stack's ISS + 0 that acknowledges 1001, and
// in({A, D, 1}) injects an ACK at 1001 acknowledging ISS + 1.
struct Seg {
  std::uint8_t flags = 0;
  std::uint32_t seq = 0;  // peer in: absolute; stack out: relative to the stack's ISS
  std::uint32_t ack = 0;  // peer in: relative to the stack's ISS; stack out: absolute
  std::size_t len = 0;    // payload bytes (peer in: filled with 'a' + offset)
  // Defaults to the largest window an unscaled header carries, so the stack's sending is not held
  // back unless a row lowers it, as the zero-window and small-window rows do.
  std::uint16_t win = 0xffff;
  // Pairs of left and right edges. Injected ones are offset by the stack's ISS like ack, while
  // expected ones are compared absolute. An empty list on an expected segment checks nothing.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sack = {};
  bool syn_options = false;  // peer SYN: MSS 1460, window scale 7, SACK-permitted
};

// Each step injects a segment, expects one segment, expects the out queue empty, drives the
// application side (close, abort, send, recv), advances the clock, or checks the state or that the
// remote endpoint is gone.
enum class Op { kIn, kOut, kNone, kClose, kAbort, kSend, kRecv, kWait, kState, kNoTuple };
struct Step {
  Op op;
  Seg seg = {};
  // Read by kSend, kRecv and kWait; the builders for other ops leave it zero.
  std::size_t n = 0;  // bytes to send or receive, or milliseconds to wait
  TcpState state = TcpState::kClosed;
};

// Builders that keep rows terse; each sets only the fields its op reads.
Step in(Seg s) { return {Op::kIn, s}; }
Step out(Seg s) { return {Op::kOut, s}; }
Step nothing() { return {Op::kNone}; }
Step close_() { return {Op::kClose}; }
Step abort_() { return {Op::kAbort}; }
Step send(std::size_t n) { return {Op::kSend, {}, n}; }
Step recv(std::size_t n) { return {Op::kRecv, {}, n}; }
Step wait(std::size_t ms) { return {Op::kWait, {}, ms}; }
Step state(TcpState s) { return {Op::kState, {}, 0, s}; }
Step no_tuple() { return {Op::kNoTuple}; }

// The peer's ISN in most cases, so the first byte it sends is 1001 (D below); one case overrides
// it to cross the sequence wrap.
constexpr std::uint32_t kPeerIsn = 1000;

// A named table. config and timeout go to the Harness, and peer_isn lets run check received bytes
// against the pattern inject wrote.
struct Case {
  const char* name;
  std::vector<Step> steps;
  std::uint32_t peer_isn = kPeerIsn;
  TcpConfig config = {};
  // Passed to set_timeout. The SYN-ACK retry case, which runs over two minutes of simulated time,
  // raises it to 600 s.
  Duration timeout = std::chrono::seconds(5);
};

// The stack listens on 198.19.0.1:80 (reached through any-IP); the peer is 198.18.0.1:40000.
class Harness {
 public:
  explicit Harness(TcpConfig cfg = {}, Duration timeout = std::chrono::seconds(5)) : iface_(InterfaceConfig{1500, 42}) {
    iface_.set_addresses({{IpAddress::v4(192, 0, 2, 1), 32}});
    iface_.add_default_route(IpAddress::v4(192, 0, 2, 1));
    iface_.set_any_ip(true);
    // These three override whatever the case's config holds, so a case's TcpConfig only changes
    // the other fields, such as syn_ack_retries. time_wait is 1 s, so the TIME-WAIT row ends after
    // wait(999) plus wait(1).
    cfg.ack_delay = std::chrono::milliseconds(40);
    cfg.min_rto = std::chrono::milliseconds(200);
    cfg.time_wait = std::chrono::milliseconds(1000);
    // A 4096-byte receive buffer (rx_size) and an 8192-byte send buffer. With Nagle off, send(100)
    // leaves at once as one 100-byte segment instead of waiting for earlier data to be
    // acknowledged.
    TcpSocket s(SocketBuffer(std::vector<std::uint8_t>(rx_size)), SocketBuffer(std::vector<std::uint8_t>(8192)), cfg);
    s.set_nagle_enabled(false);
    s.set_timeout(timeout);
    EXPECT_TRUE(s.listen({stack_, 80}));
    handle_ = sockets_.add(std::move(s));
  }
  // Also the window of an unscaled SYN-ACK, and the amount the full-window row fills: its ACKs
  // stop at D + 4096.
  static constexpr std::size_t rx_size = 4096;

  TcpSocket& socket() { return sockets_.get(handle_); }
  void poll() { iface_.poll(now_, dev_, sockets_); }
  void wait(std::size_t ms) {
    // Step through time the way an engine would: sleep until the next deadline, poll.
    Instant end = now_ + std::chrono::milliseconds(ms);
    // The guard bounds the loop. Each round jumps to the next deadline if it falls within the
    // wait, and std::max moves time forward at least one Duration unit, so a zero delay cannot
    // spin at one instant.
    for (int guard = 0; guard < 10000; ++guard) {
      auto d = iface_.poll_delay(now_, sockets_);
      if (!d || now_ + *d > end) break;
      now_ = now_ + std::max(*d, Duration(1));
      poll();
    }
    // The clock then lands exactly on end and polls once more, so a deadline due at end fires: a
    // 1000 ms RTO fires on wait(1000) but not on wait(999).
    now_ = end;
    poll();
  }
  // Builds the peer's segment and delivers it. ack and SACK edges get the stack's ISS added, so
  // rows write them relative. Before the SYN-ACK has been seen, run passes 0, so the first SYN's
  // ack stays absolute zero.
  void inject(const Seg& s, std::uint32_t iss) {
    TcpHeader h;
    h.src_port = 40000, h.dst_port = 80, h.seq = Seq(s.seq), h.ack = Seq(iss + s.ack), h.flags = s.flags;
    h.window = s.win;
    if (s.syn_options) h.mss = 1460, h.window_scale = 7, h.sack_permitted = true;
    for (auto [l, r] : s.sack) h.sack[h.sack_count++] = {Seq(iss + l), Seq(iss + r)};
    std::vector<std::uint8_t> data(s.len);
    // Each payload byte is 'a' plus its absolute sequence number mod 26. A retransmitted or
    // trimmed range therefore carries the same bytes, and kRecv can check every byte by position.
    // For example, sequence 1001 gives 'a' + 13, which is 'n'.
    for (std::size_t k = 0; k < s.len; ++k) data[k] = static_cast<std::uint8_t>('a' + (s.seq + k) % 26);
    // The 100 spare bytes hold the IP and TCP headers with options; the buffer is then cut to the
    // length write_tcp_packet reports.
    std::vector<std::uint8_t> pkt(100 + s.len);
    std::size_t n = write_tcp_packet(pkt, peer_, stack_, h, data, {}, 64);
    pkt.resize(n);
    dev_.in.push_back(std::move(pkt));
    // Polling at once puts any reply in the out queue before the next row runs.
    poll();
  }
  // The oldest sent packet moves into the caller's keep, which holds the bytes while the caller
  // reads the segment parsed from them.
  std::optional<TcpSegment> take(std::vector<std::uint8_t>& keep) {
    if (dev_.out.empty()) return std::nullopt;
    keep = std::move(dev_.out.front());
    dev_.out.pop_front();
    EXPECT_LE(keep.size(), 1500u) << "larger than the MTU";
    auto ip = parse_ip(keep);
    EXPECT_TRUE(ip);
    EXPECT_EQ(ip->src, stack_);  // replies carry the address the peer addressed
    EXPECT_EQ(ip->dst, peer_);
    return parse_tcp(*ip);
  }
  QueueDevice& device() { return dev_; }
  Interface& iface() { return iface_; }
  SocketSet& sockets() { return sockets_; }
  Instant now_ = Instant::from_millis(1000);
  IpAddress peer_ = IpAddress::v4(198, 18, 0, 1);
  IpAddress stack_ = IpAddress::v4(198, 19, 0, 1);

 private:
  Interface iface_;
  SocketSet sockets_;
  QueueDevice dev_;
  SocketHandle handle_;
};

// Builds the string in the fixed order S, A, F, R, P, so equal flag sets give equal strings and a
// failure prints readable flags: R | A becomes "AR".
std::string flags_text(std::uint8_t f) {
  std::string s;
  for (auto [bit, c] : {std::pair{S, 'S'}, {A, 'A'}, {F, 'F'}, {R, 'R'}, {P, 'P'}}) {
    if (f & bit) s += c;
  }
  return s;
}

// Plays one case against a fresh Harness. The stack's ISS is only known from its SYN-ACK, so iss
// stays 0 until the first out step carrying SYN. recv_off counts bytes read so far, so each kRecv
// knows which sequence numbers it should see.
void run(const Case& c) {
  SCOPED_TRACE(c.name);
  Harness h(c.config, c.timeout);
  std::uint32_t iss = 0;
  bool have_iss = false;
  std::uint64_t recv_off = 0;
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const Step& st = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    std::vector<std::uint8_t> keep;
    switch (st.op) {
      case Op::kIn:
        h.inject(st.seg, iss);
        break;
      case Op::kOut: {
        auto seg = h.take(keep);
        // A failed ASSERT returns from run, ending only this case; the loop in the test then moves
        // on to the next case.
        ASSERT_TRUE(seg) << "expected a segment " << flags_text(st.seg.flags);
        const TcpHeader& g = seg->header;
        // Every later expected seq is compared as an offset from this value, and inject adds it to
        // acks.
        if (!have_iss && (g.flags & S)) iss = g.seq.value(), have_iss = true;
        EXPECT_EQ(flags_text(g.flags), flags_text(st.seg.flags));
        // Unsigned subtraction keeps the offset right across the 32-bit wrap.
        EXPECT_EQ(g.seq.value() - iss, st.seg.seq) << "seq";
        // The ack field means nothing without the ACK flag, so a bare reset such as out({R, 5, 0})
        // is checked only for flags and seq.
        if (g.flags & A) {
          EXPECT_EQ(g.ack.value(), st.seg.ack) << "ack";
        }
        EXPECT_EQ(seg->payload.size(), st.seg.len) << "payload";
        // Blocks are compared only when the row lists some, so an empty list does not assert that
        // the segment carries none.
        if (!st.seg.sack.empty()) {
          ASSERT_EQ(g.sack_count, st.seg.sack.size());
          for (std::size_t k = 0; k < st.seg.sack.size(); ++k) {
            EXPECT_EQ(g.sack[k].left.value(), st.seg.sack[k].first);
            EXPECT_EQ(g.sack[k].right.value(), st.seg.sack[k].second);
          }
        }
        break;
      }
      case Op::kNone: {
        auto seg = h.take(keep);
        // The streamed message is only built when the expectation fails, that is when seg holds a
        // segment, so the dereference is reached only then.
        EXPECT_FALSE(seg) << "unexpected " << flags_text(seg->header.flags);
        break;
      }
      case Op::kClose:
        h.socket().close();
        h.poll();
        break;
      case Op::kAbort:
        h.socket().abort();
        h.poll();
        break;
      case Op::kSend: {
        // The whole n must be taken, so a row's sends must fit the 8192-byte send buffer together
        // with what is still unacknowledged.
        std::vector<std::uint8_t> d(st.n, 'x');
        auto r = h.socket().send(d);
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, st.n);
        h.poll();
        break;
      }
      case Op::kRecv: {
        std::vector<std::uint8_t> d(st.n);
        ASSERT_EQ(h.socket().recv(d), st.n);
        for (std::size_t k = 0; k < st.n; ++k) {
          // Byte k read now was sent at sequence peer_isn + 1 + recv_off + k. With ISN 1000 and
          // nothing read yet, the first byte must be 'a' + 1001 % 26, which is 'n'.
          ASSERT_EQ(d[k], static_cast<std::uint8_t>('a' + (c.peer_isn + 1 + recv_off + k) % 26)) << "byte " << k;
        }
        recv_off += st.n;
        h.poll();
        break;
      }
      case Op::kWait:
        h.wait(st.n);
        break;
      case Op::kState:
        // Compared through to_string so a mismatch prints state names rather than numbers.
        EXPECT_EQ(to_string(h.socket().state()), to_string(st.state));
        break;
      case Op::kNoTuple:
        EXPECT_FALSE(h.socket().remote_endpoint());
        break;
    }
  }
}

// The handshake every case below starts with (no options: MSS 536, no scaling, no SACK).
std::vector<Step> open(std::vector<Step> rest, std::uint32_t isn = kPeerIsn, bool options = false) {
  // The peer's SYN carries options only when asked. The SYN-ACK at relative 0 acknowledges isn +
  // 1, and the peer's ACK of relative 1 covers the stack's SYN. After that, the stack's data
  // starts at relative 1 and the peer's at isn + 1.
  std::vector<Step> s = {in({S, isn, 0, 0, 0xffff, {}, options}), out({S | A, 0, isn + 1}), in({A, isn + 1, 1}),
                         state(TcpState::kEstablished)};
  s.insert(s.end(), rest.begin(), rest.end());
  return s;
}

// D + 100 in a row is the sequence number just past the first 100 bytes the peer sends.
constexpr std::uint32_t D = kPeerIsn + 1;  // the peer's first data byte

TEST(TcpStateMachine, Tables) {
  // Each case is a list of steps run in order. To read a row: in({A, D, 1, 100}) injects 100 bytes
  // at 1001 acknowledging ISS + 1, and out({A, 1, D + 100}) expects a bare ACK at ISS + 1
  // acknowledging 1101. In the SYN-ACK retry case, the gaps of 1000, 2000, 4000, 8000 and 16000 ms
  // follow a 1 s first time-out doubled after each resend, and the socket gives up 32 s after the
  // last one.
  const Case cases[] = {
      {"handshake", open({nothing()})},
      {"duplicate SYN in SYN-RECEIVED resends the SYN-ACK",
       {in({S, kPeerIsn, 0}), out({S | A, 0, D}), in({S, kPeerIsn, 0}), out({S | A, 0, D}),
        state(TcpState::kSynReceived)}},
      {"bad ACK in SYN-RECEIVED gets a reset at its ACK number",
       {in({S, kPeerIsn, 0}), out({S | A, 0, D}), in({A, D, 5}), out({R, 5, 0}), state(TcpState::kSynReceived)}},
      {"RST in SYN-RECEIVED goes back to LISTEN",
       {in({S, kPeerIsn, 0}), out({S | A, 0, D}), in({R, D, 0}), state(TcpState::kListen), no_tuple(), nothing()}},
      {"SYN-ACK is retransmitted on time-out",
       {in({S, kPeerIsn, 0}), out({S | A, 0, D}), wait(999), nothing(), wait(1), out({S | A, 0, D})}},
      {"an unanswered SYN-ACK is sent five more times, then the socket closes without a reset",
       {in({S, kPeerIsn, 0}),
        out({S | A, 0, D}),
        wait(1000),
        out({S | A, 0, D}),
        wait(2000),
        out({S | A, 0, D}),
        wait(4000),
        out({S | A, 0, D}),
        wait(8000),
        out({S | A, 0, D}),
        wait(16000),
        out({S | A, 0, D}),
        wait(31999),
        nothing(),
        state(TcpState::kSynReceived),
        wait(1),
        nothing(),
        state(TcpState::kClosed),
        no_tuple(),
        wait(60000),
        nothing(),
        in({A, D, 1}),
        out({R, 1, 0}),
        nothing()},
       kPeerIsn,
       {},
       std::chrono::seconds(600)},
      {"the SYN-ACK retransmission cap is configurable",
       {in({S, kPeerIsn, 0}), out({S | A, 0, D}), wait(1000), out({S | A, 0, D}), wait(1999), nothing(),
        state(TcpState::kSynReceived), wait(1), nothing(), state(TcpState::kClosed), no_tuple()},
       kPeerIsn,
       {.syn_ack_retries = 1}},
      {"a repeated SYN does not count against the cap",
       {in({S, kPeerIsn, 0}), out({S | A, 0, D}), in({S, kPeerIsn, 0}), out({S | A, 0, D}), wait(1000),
        out({S | A, 0, D}), wait(2000), nothing(), state(TcpState::kClosed)},
       kPeerIsn,
       {.syn_ack_retries = 1}},
      {"in-order data is acknowledged after the delay",
       open({in({A, D, 1, 100}), nothing(), wait(39), nothing(), wait(1), out({A, 1, D + 100}), recv(100)})},
      {"two full segments are acknowledged at once",
       open({in({A, D, 1, 536}), nothing(), in({A, D + 536, 1, 536}), out({A, 1, D + 1072})})},
      {"out-of-order data: duplicate ACK at once, then one ACK for all",
       open({in({A, D + 100, 1, 50}), out({A, 1, D}), in({A, D, 1, 100}), out({A, 1, D + 150}), recv(150)})},
      {"with SACK permitted, out-of-order data is reported in SACK blocks",
       open({in({A, D + 100, 1, 50}), out({A, 1, D, 0, 0, {{D + 100, D + 150}}}), in({A, D + 200, 1, 10}),
             out({A, 1, D, 0, 0, {{D + 200, D + 210}, {D + 100, D + 150}}}), in({A, D, 1, 100}),
             out({A, 1, D + 150, 0, 0}), recv(150)},
            kPeerIsn, true)},
      {"once the latest segment's range becomes contiguous, the other blocks are each sent once and data "
       "segments leave room for them",
       open({in({A, D + 2000, 1, 10}), out({A, 1, D, 0, 0, {{D + 2000, D + 2010}}}), in({A, D + 3000, 1, 10}),
             out({A, 1, D, 0, 0, {{D + 3000, D + 3010}, {D + 2000, D + 2010}}}), in({A, D + 1000, 1, 10}),
             out({A, 1, D, 0, 0, {{D + 1000, D + 1010}, {D + 2000, D + 2010}, {D + 3000, D + 3010}}}),
             in({A, D, 1, 1000}), out({A, 1, D + 1010, 0, 0, {{D + 2000, D + 2010}, {D + 3000, D + 3010}}}), send(3000),
             out({A, 1, D + 1010, 1440, 0, {{D + 2000, D + 2010}, {D + 3000, D + 3010}}}),
             out({A, 1441, D + 1010, 1440, 0, {{D + 2000, D + 2010}, {D + 3000, D + 3010}}}),
             out({A | P, 2881, D + 1010, 120, 0, {{D + 2000, D + 2010}, {D + 3000, D + 3010}}})},
            kPeerIsn, true)},
      {"a segment beyond the window is refused with an ACK",
       open({in({A, D + 5000, 1, 10}), out({A, 1, D}), state(TcpState::kEstablished)})},
      {"an old duplicate is trimmed and acknowledged",
       open({in({A, D, 1, 100}), in({A, D + 50, 1, 100}), out({A, 1, D + 150}), recv(150)})},
      {"RST at RCV.NXT resets", open({in({R, D, 0}), state(TcpState::kClosed), no_tuple(), nothing()})},
      {"RST in the window but not at RCV.NXT gets a challenge ACK",
       open({in({R, D + 10, 0}), out({A, 1, D}), state(TcpState::kEstablished)})},
      {"RST outside the window is dropped", open({in({R, D + 100000, 0}), nothing(), state(TcpState::kEstablished)})},
      {"SYN on an established connection gets a challenge ACK",
       open({in({S, D + 10, 0}), out({A, 1, D}), state(TcpState::kEstablished)})},
      {"challenge ACKs are rate limited", open({in({R, D + 10, 0}), out({A, 1, D}), in({R, D + 11, 0}), nothing(),
                                                wait(100), in({R, D + 12, 0}), out({A, 1, D})})},
      {"an ACK for data never sent is answered and dropped", open({in({A, D, 500, 10}), out({A, 1, D}), recv(0)})},
      {"passive close",
       open({in({F | A, D, 1}), out({A, 1, D + 1}), state(TcpState::kCloseWait), close_(), out({F | A, 1, D + 1}),
             state(TcpState::kLastAck), in({A, D + 1, 2}), state(TcpState::kClosed), no_tuple()})},
      {"active close and TIME-WAIT",
       open({close_(), out({F | A, 1, D}), state(TcpState::kFinWait1), in({A, D, 2}), state(TcpState::kFinWait2),
             in({F | A, D, 2}), out({A, 2, D + 1}), state(TcpState::kTimeWait), in({F | A, D, 2}), out({A, 2, D + 1}),
             wait(999), state(TcpState::kTimeWait), wait(1), state(TcpState::kClosed), no_tuple()})},
      {"simultaneous close", open({close_(), out({F | A, 1, D}), in({F | A, D, 1}), out({A, 2, D + 1}),
                                   state(TcpState::kClosing), in({A, D + 1, 2}), state(TcpState::kTimeWait)})},
      {"FIN and ACK of our FIN together",
       open({close_(), out({F | A, 1, D}), in({F | A, D, 2}), out({A, 2, D + 1}), state(TcpState::kTimeWait)})},
      {"an out-of-order FIN waits for the data before it",
       open({in({F | A, D + 10, 1}), out({A, 1, D}), state(TcpState::kEstablished), in({A, D, 1, 10}),
             out({A, 1, D + 11}), state(TcpState::kCloseWait), recv(10)})},
      {"abort sends a reset at SND.UNA and at SND.MAX, and forgets the endpoints",
       open({send(100), out({A | P, 1, D, 100}), abort_(), out({R | A, 1, D}), out({R | A, 101, D}), nothing(),
             state(TcpState::kClosed), no_tuple()})},
      {"with nothing in flight, one reset",
       open({send(100), out({A | P, 1, D, 100}), in({A, D, 101}), abort_(), out({R | A, 101, D}), nothing()})},
      {"a peer that shut its window below what was sent gets a reset at its acknowledgement",
       open({send(100), out({A | P, 1, D, 100}), in({A, D, 41, 0, 0}), abort_(), out({R | A, 41, D}),
             out({R | A, 101, D}), nothing(), state(TcpState::kClosed), no_tuple()})},
      {"a peer whose window was open when it stopped taking gets a reset at its acknowledgement and at the edge",
       open({send(100), out({A | P, 1, D, 100}), in({A, D, 41, 0, 20}), abort_(), out({R | A, 41, D}),
             out({R | A, 61, D}), out({R | A, 101, D}), nothing()})},
      {"data is retransmitted with back-off",
       open({send(100), out({A | P, 1, D, 100}), wait(1000), out({A | P, 1, D, 100}), wait(1999), nothing(), wait(1),
             out({A | P, 1, D, 100}), in({A, D, 101}), wait(5000), nothing()})},
      {"the time-out aborts a silent peer",
       open({send(10), out({A | P, 1, D, 10}), wait(1000), out({A | P, 1, D, 10}), wait(2000), out({A | P, 1, D, 10}),
             wait(2000), out({R | A, 1, D}), out({R | A, 11, D}), state(TcpState::kClosed), no_tuple()})},
      {"zero window: nothing sent, then a persist probe",
       open({in({A, D, 1, 0, 0}), send(100), nothing(), wait(1000), out({A, 0, D}), in({A, D, 1, 0, 200}),
             out({A | P, 1, D, 100})})},
      {"three duplicate ACKs trigger a fast retransmit",
       open({in({A, D, 1, 0, 60000}), send(536 * 4), out({A, 1, D, 536}), out({A, 537, D, 536}), out({A, 1073, D, 536}),
             out({A | P, 1609, D, 536}), in({A, D, 1, 0, 60000}), in({A, D, 1, 0, 60000}), nothing(),
             in({A, D, 1, 0, 60000}), out({A, 1, D, 536})})},
      {"sends beyond the window wait for it, without silly small segments",
       open({in({A, D, 1, 0, 600}), send(1000), out({A, 1, D, 536}), nothing(), in({A, D, 537, 0, 600}),
             out({A | P, 537, D, 464})})},
      {"data across the sequence wrap",
       open({in({A, 0xffffff01u, 1, 300}), wait(40), out({A, 1, 0x2du}), recv(300)}, 0xffffff00u), 0xffffff00u},
      {"a full receive window refuses more and reopens after a read",
       open({in({A, D, 1, 536}), in({A, D + 536, 1, 536}), out({A, 1, D + 1072}), in({A, D + 1072, 1, 536}),
             in({A, D + 1608, 1, 536}), out({A, 1, D + 2144}), in({A, D + 2144, 1, 536}), in({A, D + 2680, 1, 536}),
             out({A, 1, D + 3216}), in({A, D + 3216, 1, 536}), wait(40), out({A, 1, D + 3752}),
             in({A, D + 3752, 1, 536}), out({A, 1, D + 4096}), in({A, D + 4096, 1, 10}), out({A, 1, D + 4096}),
             recv(2048), out({A, 1, D + 4096})})},
  };
  // Each case gets its own Harness inside run, so no socket, clock or queue state carries from one
  // case to the next.
  for (const Case& c : cases) run(c);
}

// Segments no socket takes are answered by the interface itself. Each is sent with seq 77 and ack
// 99, so the reply's numbers show which rule applied.
TEST(TcpInterface, ResetsForSegmentsNoSocketTakes) {
  Harness h;
  auto segment = [&](std::uint8_t flags, std::uint16_t port) {
    TcpHeader t;
    t.src_port = 40000, t.dst_port = port, t.seq = Seq(77), t.ack = Seq(99), t.flags = flags, t.window = 100;
    std::vector<std::uint8_t> pkt(100);
    pkt.resize(write_tcp_packet(pkt, h.peer_, h.stack_, t, {}, {}, 64));
    h.device().in.push_back(pkt);
    h.poll();
  };
  std::vector<std::uint8_t> keep;
  segment(S, 81);  // SYN to a closed port: RST|ACK acknowledging the SYN
  auto r = h.take(keep);
  ASSERT_TRUE(r);
  EXPECT_EQ(flags_text(r->header.flags), "AR");
  // 78 is 77 + 1: the SYN takes one sequence number, and the reset acknowledges it.
  EXPECT_EQ(r->header.ack.value(), 78u);
  segment(A, 81);  // stray ACK: RST at its ACK number
  r = h.take(keep);
  ASSERT_TRUE(r);
  EXPECT_EQ(flags_text(r->header.flags), "R");
  EXPECT_EQ(r->header.seq.value(), 99u);
  segment(R | A, 81);  // a reset is never answered
  EXPECT_FALSE(h.take(keep));
  segment(S | A, 80);  // SYN-ACK to a listener: reset
  r = h.take(keep);
  ASSERT_TRUE(r);
  EXPECT_EQ(flags_text(r->header.flags), "R");
  segment(S, 0);  // nothing can listen on port 0: reset
  r = h.take(keep);
  ASSERT_TRUE(r);
  EXPECT_EQ(flags_text(r->header.flags), "AR");
  // Even for port 0 the reply swaps the ports, so its source port is the 0 the SYN was sent to.
  EXPECT_EQ(r->header.src_port, 0u);
  EXPECT_EQ(r->header.ack.value(), 78u);
}

TEST(TcpInterface, AnyIpFollowsRoutesToOwnAddresses) {
  Harness h;
  std::vector<std::uint8_t> keep;
  // Sends a SYN to port 81, where nothing listens, so any reply is a reset; a reply at all shows
  // the interface took dst as its own address. The out queue is cleared so each call starts empty.
  auto syn_to = [&](IpAddress dst) {
    TcpHeader t;
    t.src_port = 40000, t.dst_port = 81, t.seq = Seq(1), t.flags = S;
    std::vector<std::uint8_t> pkt(100);
    pkt.resize(write_tcp_packet(pkt, h.peer_, dst, t, {}, {}, 64));
    h.device().in.push_back(pkt);
    h.poll();
    bool answered = !h.device().out.empty();
    h.device().out.clear();
    return answered;
  };
  EXPECT_TRUE(syn_to(IpAddress::v4(203, 0, 113, 9)));        // default route via our own address
  EXPECT_FALSE(syn_to(*IpAddress::parse("2001:db8:1::1")));  // no IPv6 route: not ours, no reply
  h.iface().set_any_ip(false);
  EXPECT_FALSE(syn_to(IpAddress::v4(203, 0, 113, 9)));
  EXPECT_TRUE(syn_to(IpAddress::v4(192, 0, 2, 1)));  // our own address
}

TEST(TcpInterface, BadChecksumIsDroppedSilently) {
  Harness h;
  TcpHeader t;
  t.src_port = 40000, t.dst_port = 80, t.seq = Seq(1), t.flags = S;
  std::vector<std::uint8_t> pkt(100);
  pkt.resize(write_tcp_packet(pkt, h.peer_, h.stack_, t, {}, {}, 64));
  // Offset 24 is the 20-byte IPv4 header plus 4 bytes into the TCP header. Flipping a bit there
  // breaks the checksum, and neither the socket's state nor the out queue shows any trace of the
  // segment, not even a reset.
  pkt[24] ^= 0x40;  // sequence number
  h.device().in.push_back(pkt);
  h.poll();
  std::vector<std::uint8_t> keep;
  EXPECT_FALSE(h.take(keep));
  EXPECT_EQ(h.socket().state(), TcpState::kListen);
}

// 256 KiB buffers, so the SYN-ACK below needs a window scale. Port 0 fails as an invalid endpoint,
// and a second listen from LISTEN fails as an invalid state.
TEST(TcpSocket, ListenAndOptions) {
  TcpSocket s(SocketBuffer(std::vector<std::uint8_t>(1 << 18)), SocketBuffer(std::vector<std::uint8_t>(1 << 18)));
  EXPECT_EQ(s.listen({IpAddress::v4(1, 2, 3, 4), 0}).error().kind, TcpError::Kind::kInvalidEndpoint);
  EXPECT_TRUE(s.listen({IpAddress::v4(1, 2, 3, 4), 80}));
  EXPECT_EQ(s.listen({IpAddress::v4(1, 2, 3, 4), 81}).error().kind, TcpError::Kind::kInvalidState);
  EXPECT_FALSE(s.send(std::vector<std::uint8_t>(1)));  // no connection
  EXPECT_FALSE(s.local_endpoint());

  // A SYN with options: the SYN-ACK offers our MSS for the MTU, a scale for 256 KiB, and SACK.
  Harness h;
  SocketSet set;
  // A 9000-byte MTU interface of its own; the Harness above only supplies the peer address.
  Interface iface(InterfaceConfig{9000, 1});
  iface.set_addresses({{IpAddress::v4(192, 0, 2, 1), 32}});
  iface.add_default_route(IpAddress::v4(192, 0, 2, 1));
  iface.set_any_ip(true);
  auto handle = set.add(std::move(s));
  QueueDevice dev;
  TcpHeader t;
  t.src_port = 40000, t.dst_port = 80, t.seq = Seq(5), t.flags = S, t.window = 1000;
  // The peer's own MSS and scale are set, but only what the stack offers back is checked.
  t.mss = 8960, t.window_scale = 9, t.sack_permitted = true;
  std::vector<std::uint8_t> pkt(100);
  pkt.resize(write_tcp_packet(pkt, h.peer_, IpAddress::v4(1, 2, 3, 4), t, {}, {}, 64));
  dev.in.push_back(pkt);
  iface.poll(Instant::from_millis(1), dev, set);
  ASSERT_EQ(dev.out.size(), 1u);
  auto seg = parse_tcp(*parse_ip(dev.out[0]));
  ASSERT_TRUE(seg);
  // 9000 minus a 20-byte IPv4 header and a 20-byte TCP header gives 8960.
  EXPECT_EQ(seg->header.mss, 9000 - 40);
  // 262144 >> 2 is 65536, one past 16 bits, so 3 is the smallest shift that fits.
  EXPECT_EQ(seg->header.window_scale, 3);  // 256 KiB >> 3 fits 16 bits
  EXPECT_TRUE(seg->header.sack_permitted);
  EXPECT_EQ(set.get(handle).local_endpoint()->to_string(), "1.2.3.4:80");
  EXPECT_EQ(set.get(handle).remote_endpoint()->to_string(), "198.18.0.1:40000");
}

// A window limit bounds what a new edge offers, but an edge already offered is never taken back.
TEST(TcpSocket, WindowLimitCapsOffersWithoutRetractingThem) {
  Harness h;
  std::vector<std::uint8_t> keep;
  // Drains the out queue and keeps the window of the last segment, the most recent offer.
  auto last_window = [&] {
    std::optional<std::uint16_t> w;
    while (auto seg = h.take(keep)) w = seg->header.window;
    return w;
  };
  // Injected with iss 0, since the stack's ISS is unknown until its SYN-ACK is taken.
  h.inject({S, kPeerIsn, 0, 0}, 0);  // no window scaling: windows are plain bytes
  auto synack = h.take(keep);
  ASSERT_TRUE(synack);
  std::uint32_t iss = synack->header.seq.value();
  EXPECT_EQ(synack->header.window, Harness::rx_size);
  // The limit is set only after the SYN-ACK offered the full 4096 bytes, so the edge at 1001 +
  // 4096 = 5097 already stands.
  h.inject({A, kPeerIsn + 1, 1, 0}, iss);
  h.socket().set_window_limit(1000);
  std::uint32_t seq = kPeerIsn + 1;
  // 3596 bytes arrive in four segments. They stay inside the edge offered earlier, so all are
  // taken although the limit is 1000, and 500 bytes of buffer stay free.
  for (std::size_t n : {1000, 1000, 1000, 596}) {
    h.inject({A, seq, 1, n}, iss);
    seq += static_cast<std::uint32_t>(n);
  }
  // 100 ms passes the 40 ms delayed ACK, so the acknowledgement carrying the window is sent.
  h.wait(100);
  EXPECT_EQ(last_window(), 500);  // the rest of the edge offered in the SYN-ACK
  std::vector<std::uint8_t> out(Harness::rx_size);
  EXPECT_EQ(h.socket().recv(out), 3596u);
  // After the read, this byte leaves 4095 bytes free. The old edge is now only 499 bytes ahead,
  // below the limit, so the limit sets the offer.
  h.inject({A, seq, 1, 1}, iss);
  h.wait(100);
  EXPECT_EQ(last_window(), 1000);  // 4095 bytes are free, 1000 are offered
}

// A poll dispatches only the sockets with something to do: those that took a segment, those changed
// through a handle that allows it, and those whose timer is due; the others are left alone however many
// there are. Segments find their connection among many, also once a slot has been reused.
TEST(TcpInterface, PollsOnlySocketsWithWork) {
  // Twelve sockets share one interface. inject only queues a packet; poll dispatches, reports in
  // polled which sockets the interface dispatched, and discards what was sent.
  Interface iface(InterfaceConfig{1500, 7});
  iface.set_addresses({{IpAddress::v4(192, 0, 2, 1), 32}});
  iface.add_default_route(IpAddress::v4(192, 0, 2, 1));
  iface.set_any_ip(true);
  SocketSet set;
  QueueDevice dev;
  const IpAddress peer = IpAddress::v4(198, 18, 0, 1), stack = IpAddress::v4(198, 19, 0, 1);
  Instant now = Instant::from_millis(1000);
  // Each call adds another socket listening on the same address and port, so each handshake below
  // ends up on a socket of its own.
  auto listener = [&] {
    TcpConfig cfg;
    cfg.ack_delay = std::chrono::milliseconds(40);
    TcpSocket s(SocketBuffer(std::vector<std::uint8_t>(4096)), SocketBuffer(std::vector<std::uint8_t>(4096)), cfg);
    s.set_nagle_enabled(false);
    EXPECT_TRUE(s.listen({stack, 80}));
    return set.add(std::move(s));
  };
  auto inject = [&](std::uint16_t port, std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, std::size_t len) {
    TcpHeader h;
    h.src_port = port, h.dst_port = 80, h.seq = Seq(seq), h.ack = Seq(ack), h.flags = flags, h.window = 0xffff;
    std::vector<std::uint8_t> data(len, 'x'), pkt(100 + len);
    pkt.resize(write_tcp_packet(pkt, peer, stack, h, data, {}, 64));
    dev.in.push_back(std::move(pkt));
  };
  std::vector<SocketHandle> polled;
  auto poll = [&] {
    polled.clear();
    iface.poll(now, dev, set, &polled);
    dev.out.clear();
    return polled.size();
  };
  // Twelve connections, each from its own port, each taken by a listening socket of its own.
  constexpr int kConns = 12;
  std::vector<SocketHandle> conns;
  std::vector<std::uint32_t> iss;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(listener());
    const auto port = static_cast<std::uint16_t>(40000 + i);
    // Peer ISN 100. The ISS is read from the SYN-ACK and the ACK is sent as iss + 1, absolute
    // here, unlike the Harness rows.
    inject(port, S, 100, 0, 0);
    polled.clear();
    iface.poll(now, dev, set, &polled);
    ASSERT_EQ(dev.out.size(), 1u);
    iss.push_back(parse_tcp(*parse_ip(dev.out.front()))->header.seq.value());
    dev.out.clear();
    inject(port, A, 101, iss.back() + 1, 0);
    poll();
  }
  for (auto h : conns) ASSERT_EQ(std::as_const(set).get(h).state(), TcpState::kEstablished);
  EXPECT_EQ(poll(), 0u);  // nothing to do anywhere

  // A segment for one connection: that socket alone, and it acknowledges once its delayed ACK is due.
  inject(40005, A | P, 101, iss[5] + 1, 10);
  // Only conns[5] is dispatched, and its ACK waits for the 40 ms delay, so the poll right after
  // has nothing to do.
  EXPECT_EQ(poll(), 1u);
  EXPECT_EQ(polled.at(0), conns[5]);
  EXPECT_EQ(std::as_const(set).get(conns[5]).recv_queue(), 10u);
  EXPECT_EQ(poll(), 0u);
  auto delay = iface.poll_delay(now, set);
  ASSERT_TRUE(delay);
  // The wake-up equals conns[5]'s ack_delay, the earliest deadline of any socket.
  EXPECT_EQ(*delay, std::chrono::milliseconds(40));
  now = now + *delay;
  polled.clear();
  iface.poll(now, dev, set, &polled);
  EXPECT_EQ(polled, std::vector<SocketHandle>{conns[5]});
  ASSERT_EQ(dev.out.size(), 1u);  // the ACK
  dev.out.clear();

  // Data queued through a handle that allows changing the socket: sent at the next poll. A socket only
  // looked at through the other handles stays out of it.
  std::vector<std::uint8_t> bytes(100, 'y');
  // get through the non-const set marks the socket for the next poll. get_unmarked and the const
  // find do not, so only conns[2] is dispatched.
  ASSERT_TRUE(set.get(conns[2]).send(bytes));
  (void)set.get_unmarked(conns[7]).recv_queue();
  (void)std::as_const(set).find(conns[8]);
  polled.clear();
  iface.poll(now, dev, set, &polled);
  EXPECT_EQ(polled, std::vector<SocketHandle>{conns[2]});
  EXPECT_EQ(dev.out.size(), 1u);
  dev.out.clear();
  // touch marks a socket without changing it, and it is dispatched although it has nothing to
  // send.
  set.touch(conns[9]);
  EXPECT_EQ(poll(), 1u);

  // A connection's slot taken over by another: its segments reach the new socket, not a stale entry.
  ASSERT_TRUE(set.remove(conns[3]));
  SocketHandle again = listener();
  EXPECT_EQ(again.index, conns[3].index);
  inject(40003, S, 500, 0, 0);
  EXPECT_EQ(poll(), 1u);
  EXPECT_EQ(polled.at(0), again);
  EXPECT_EQ(std::as_const(set).get(again).remote_endpoint()->port, 40003);
}

// Handles carry a generation besides the index. After remove and add, the old handle a shares b's
// index, yet find returns null for it and remove fails, and the set still counts one socket.
TEST(SocketSet, HandlesOutliveRemovals) {
  SocketSet set;
  auto mk = [] {
    return TcpSocket(SocketBuffer(std::vector<std::uint8_t>(16)), SocketBuffer(std::vector<std::uint8_t>(16)));
  };
  auto a = set.add(mk());
  EXPECT_TRUE(set.remove(a));
  auto b = set.add(mk());  // reuses the slot under a new generation
  EXPECT_EQ(a.index, b.index);
  EXPECT_EQ(set.find(a), nullptr);
  EXPECT_NE(set.find(b), nullptr);
  EXPECT_FALSE(set.remove(a));
  EXPECT_EQ(set.size(), 1u);
}

}  // namespace
}  // namespace qv::tcpip
