#include "qv-ipc/line_reader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "qv-base/async.h"
#include "qv-base/co_test.h"
#include "qv-ipc/request.h"

namespace {

using namespace qv::ipc;
using namespace std::chrono_literals;
using asio::awaitable;
using asio::ip::tcp;

// One read_line result, flattened for comparison.
struct Got {
  enum Kind { Line, End, Error } kind;
  std::string text;  // the line, or the error's message
  friend bool operator==(const Got&, const Got&) = default;
};

void PrintTo(const Got& g, std::ostream* os) {
  *os << (g.kind == Got::Line  ? "line "
          : g.kind == Got::End ? "end"
                               : "error ")
      << g.text.size() << " bytes: \"" << g.text.substr(0, 40) << "\"";
}

Got line(std::string s) { return {Got::Line, std::move(s)}; }
const Got kEnd{Got::End, ""};
const Got kTooLong{Got::Error, "line too long or truncated"};

awaitable<std::pair<tcp::socket, tcp::socket>> socket_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(ex);
  co_await client.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket server = co_await acceptor.async_accept(asio::use_awaitable);
  co_return std::make_pair(std::move(client), std::move(server));
}

// Sends `chunks` over a real loopback connection, one write each with a short pause between them, then
// closes the sending side. Reads lines with `limit` until end of stream, an error, or `max_reads`.
std::vector<Got> read_all(const std::vector<std::string>& chunks, std::size_t limit = kMaxLineLength,
                          std::size_t max_reads = 16) {
  qv::async::Runtime rt;
  return rt.block_on(
      [](std::vector<std::string> chunks, std::size_t limit, std::size_t max_reads) -> awaitable<std::vector<Got>> {
        auto [client, server] = co_await socket_pair();
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(
            ex,
            [](tcp::socket client, std::vector<std::string> chunks) -> awaitable<void> {
              asio::steady_timer timer(client.get_executor());
              for (const std::string& chunk : chunks) {
                co_await asio::async_write(client, asio::buffer(chunk), asio::use_awaitable);
                timer.expires_after(2ms);
                co_await timer.async_wait(asio::use_awaitable);
              }
              client.shutdown(tcp::socket::shutdown_send);
              // Keep the socket open until the reader has seen the end.
              char byte;
              std::error_code ec;
              co_await client.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
            }(std::move(client), std::move(chunks)),
            asio::detached);
        BufferedReader<tcp::socket> reader(server);
        std::vector<Got> out;
        while (out.size() < max_reads) {
          const LineResult r = co_await read_line(reader, limit);
          if (!r) {
            out.push_back({Got::Error, r.error().message()});
            if (r.error() != LineError::TooLongOrTruncated) break;
            continue;  // the stream goes on after a refused line
          }
          if (!*r) {
            out.push_back(kEnd);
            break;
          }
          out.push_back(line(**r));
        }
        co_return out;
      }(chunks, limit, max_reads));
}

TEST(ReadLine, LinesOverARealStream) {
  const std::string max_content(kMaxLineLength, 'x');
  const std::string over_limit(kMaxLineLength + 1, 'y');
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<Got> want;
  };
  const std::vector<Case> cases = {
      {"empty stream", {}, {kEnd}},
      {"end right after a line feed", {"a\n"}, {line("a"), kEnd}},
      {"lone line feed is an empty line", {"\n"}, {line(""), kEnd}},
      {"carriage return stays in the content", {"{\"cmd\":\"hello\"}\r\n"}, {line("{\"cmd\":\"hello\"}\r"), kEnd}},
      {"bytes after the line feed stay for the next read",
       {"one\ntwo\n\nthree\n"},
       {line("one"), line("two"), line(""), line("three"), kEnd}},
      {"a line split over several reads", {"hel", "lo\nwor", "ld", "\n"}, {line("hello"), line("world"), kEnd}},
      {"65,536 content bytes are accepted", {max_content + "\nnext\n"}, {line(max_content), line("next"), kEnd}},
      {"65,536 content bytes in small pieces",
       {max_content.substr(0, 9000), max_content.substr(9000) + "\n"},
       {line(max_content), kEnd}},
      // The refused line's line feed lies beyond the limit and is read as the next (empty) line.
      {"65,537 content bytes are refused", {over_limit + "\n"}, {kTooLong, line(""), kEnd}},
      {"missing final line feed", {"{\"cmd\":\"hello\"}"}, {kTooLong, kEnd}},
      {"missing final line feed after a line", {"a\nb"}, {line("a"), kTooLong, kEnd}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_all(c.chunks), c.want);
  }
}

TEST(ReadLine, CallerGivenLimit) {
  EXPECT_EQ(read_all({"abcd\nabcde\n"}, 4), (std::vector<Got>{line("abcd"), kTooLong, line(""), kEnd}));
  EXPECT_EQ(read_all({"\n"}, 0), (std::vector<Got>{line(""), kEnd}));
}

TEST(ReadLine, ErrorIsInvalidDataWithItsText) {
  const std::error_code ec = LineError::TooLongOrTruncated;
  EXPECT_EQ(ec.message(), "line too long or truncated");
  EXPECT_EQ(&ec.category(), &line_category());
}

TEST(ReadLine, ServesRequestsAndRepliesOnOneConnection) {
  // The calling order of a pipe connection: read, decode, reply, until the client closes.
  qv::async::Runtime rt;
  rt.block_on([]() -> awaitable<void> {
    auto [client, server] = co_await socket_pair();
    const std::string requests = "{\"cmd\":\"hello\"}\n[\"status\"]\n{\"cmd\":\"Status\"}\n";
    co_await asio::async_write(client, asio::buffer(requests), asio::use_awaitable);
    client.shutdown(tcp::socket::shutdown_send);
    BufferedReader<tcp::socket> reader(server);
    for (;;) {
      const LineResult r = co_await read_line(reader);
      CO_ASSERT_TRUE(r.has_value());
      if (!*r) break;
      const auto request = decode_request(**r);
      const Response reply = request ? Response(Response::Ok{}) : Response(Response::Error{ErrorCode::BadRequest});
      co_await asio::async_write(server, asio::buffer(encode_line(reply)), asio::use_awaitable);
    }
    server.shutdown(tcp::socket::shutdown_send);
    std::string replies;
    std::error_code ec;
    co_await asio::async_read(client, asio::dynamic_buffer(replies), asio::redirect_error(asio::use_awaitable, ec));
    CO_ASSERT_EQ(ec, asio::error::eof);
    EXPECT_EQ(replies,
              "{\"type\":\"ok\"}\n{\"type\":\"ok\"}\n{\"type\":\"error\",\"reason\":{\"code\":\"bad_request\"}}\n");
  }());
}

}  // namespace
