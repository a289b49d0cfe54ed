/*
 * Tests ResponseParser by feeding each response through `parse`, either whole or in small pieces,
 * and calling finish when the case marks an end of stream. Every well-formed framing must end Done
 * with the same status, keep-alive, body and count of used bytes at each piece size. A response
 * followed by more bytes must stop exactly at its own end. Malformed, oversized or cut-off input
 * must end Failed.
 */
#include <gtest/gtest.h>

#include <string>

#include "qv-phone/doh.h"

namespace {

using qv::doh::ResponseParser;
using Result = ResponseParser::Result;

// Views the characters as bytes without copying, so the result is valid only while `s`'s storage
// lives; in `parse` that is the test case's string.
std::span<const std::uint8_t> byte_span(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The parser's state after a run, with the body turned into a string so cases can compare it with
// a literal.
struct Outcome {
  Result result;
  int status = 0;
  bool keep_alive = false;
  std::string body;
  std::size_t used = 0;  // bytes of the input that belong to the response
};

// Feeds `input` in pieces of `step` bytes (0: all at once), then the end of the stream when `eof`.
Outcome parse(std::string_view input, bool eof, std::size_t step = 0) {
  ResponseParser p;
  std::size_t offset = 0;
  while (offset < input.size() && p.result() == Result::NeedMore) {
    // Step 0 hands over the whole remainder at once; step 7 on a 41-byte input feeds 7, 7, 7, 7, 7
    // and then 6 bytes.
    const std::size_t n = step == 0 ? input.size() - offset : std::min(step, input.size() - offset);
    std::size_t used = 0;
    p.feed(byte_span(input.substr(offset, n)), used);
    offset += used;
    // The parser took fewer bytes than it was given, so it reached Done or Failed inside this
    // piece; `offset` then counts only the bytes the response took.
    if (used < n) break;
  }
  // Without finish, a body that runs to the end of the connection stays NeedMore, so
  // close-delimited cases set `eof`.
  if (eof) p.finish();
  return {p.result(), p.status(), p.keep_alive(), std::string(p.body().begin(), p.body().end()), offset};
}

// Each case is run whole, byte by byte and in 7-byte pieces, so every line end, header and chunk
// boundary is also split across reads.
TEST(DohResponse, FramingsAndConnectionReuse) {
  struct Case {
    const char* what;
    std::string input;
    bool eof;
    int status;
    bool keep_alive;
    std::string body;
  } cases[] = {
      {"content-length", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Type: application/dns-message\r\n\r\nabc",
       false, 200, true, "abc"},
      {"header names in any case, LF line ends", "HTTP/1.1 200 OK\ncOnTeNt-LeNgTh:   2 \n\nhi", false, 200, true, "hi"},
      {"chunked with extensions and trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;name=value\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Trailer: "
       "1\r\n\r\n",
       false, 200, true, "abc0123456789"},
      {"chunked is the last coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nz\r\n0\r\n\r\n",
       false, 200, true, "z"},
      {"chunked wins over content-length, connection not reused",
       "HTTP/1.1 200 OK\r\nContent-Length: 99\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", false, 200,
       false, "ok"},
      {"other transfer coding: to the end of the connection", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nabc",
       true, 200, false, "abc"},
      {"no length: to the end of the connection", "HTTP/1.1 200 OK\r\n\r\nclose-delimited", true, 200, false,
       "close-delimited"},
      {"connection close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx", false, 200, false,
       "x"},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false, 200, false, "x"},
      {"HTTP/1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx", false, 200,
       true, "x"},
      {"repeated equal lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1, 1\r\nContent-Length: 1\r\n\r\nx", false, 200,
       true, "x"},
      {"interim responses skipped",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\nHTTP/1.1 200 "
       "OK\r\nContent-Length: 2\r\n\r\nok",
       false, 200, true, "ok"},
      {"204 has no body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false, 204, true, ""},
      {"status line without a reason", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", false, 200, true, ""},
      {"error status with a body", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\n\r\noops", false, 500,
       true, "oops"},
      {"largest DNS message", "HTTP/1.1 200 OK\r\nContent-Length: 65535\r\n\r\n" + std::string(65535, 'm'), false, 200,
       true, std::string(65535, 'm')},
  };
  for (const auto& c : cases) {
    for (std::size_t step : {0, 1, 7}) {
      SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(step));
      const Outcome o = parse(c.input, c.eof, step);
      ASSERT_EQ(o.result, Result::Done);
      EXPECT_EQ(o.status, c.status);
      EXPECT_EQ(o.keep_alive, c.keep_alive);
      EXPECT_EQ(o.body, c.body);
      // The input holds exactly one response, so every byte of it must count as used.
      EXPECT_EQ(o.used, c.input.size());
    }
  }
}

// The bytes after the body start a second response, which the parser must leave untouched for the
// next exchange.
TEST(DohResponse, StopsAtTheEndOfTheResponse) {
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
  // The head and body take 17 + 19 + 2 + 3 = 41 bytes; the 17 bytes of the next status line must
  // stay unused, and the Content-Length alone ends the body, so no end of stream is needed.
  const Outcome o = parse(response + "HTTP/1.1 200 OK\r\n", false);
  EXPECT_EQ(o.result, Result::Done);
  EXPECT_EQ(o.used, response.size());
  EXPECT_EQ(o.body, "abc");
}

TEST(DohResponse, Failures) {
  // One byte more than kMaxAnswerSize, which makes the close-delimited body too long.
  const std::string big(65536, 'b');
  struct Case {
    const char* what;
    std::string input;
    bool eof;
  } cases[] = {
      {"content-length above the largest DNS message", "HTTP/1.1 200 OK\r\nContent-Length: 65536\r\n\r\n", false},
      {"huge content-length", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", false},
      {"chunks adding up to too much",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8000\r\n" + std::string(0x8000, 'c') + "\r\n8000\r\n",
       false},
      {"one huge chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFFFFFFFFFFFFFFFFF\r\n", false},
      {"close-delimited body too long", "HTTP/1.1 200 OK\r\n\r\n" + big, true},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", false},
      {"HTTP/2 status line", "HTTP/2 200 OK\r\n\r\n", false},
      {"status not three digits", "HTTP/1.1 20 OK\r\n\r\n", false},
      {"status below 100", "HTTP/1.1 099 OK\r\n\r\n", false},
      {"junk after the status", "HTTP/1.1 200x\r\n\r\n", false},
      {"bad content-length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\nx", false},
      {"negative content-length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", false},
      {"conflicting content-lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxx", false},
      {"header without a colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", false},
      {"space in a header name", "HTTP/1.1 200 OK\r\nContent Length: 1\r\n\r\nx", false},
      {"folded header", "HTTP/1.1 200 OK\r\nX-A: 1\r\n continued\r\nContent-Length: 0\r\n\r\n", false},
      {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", false},
      {"chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n", false},
      {"protocol switch", "HTTP/1.1 101 Switching Protocols\r\n\r\n", false},
      {"head too large", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(9000, 'h') + "\r\n\r\n", false},
      {"end of stream before the response", "", true},
      {"end of stream inside the head", "HTTP/1.1 200 OK\r\nContent-Le", true},
      {"end of stream inside a content-length body", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nab", true},
      {"end of stream inside a chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", true},
  };
  for (const auto& c : cases) {
    // Byte-wise feeding checks that each failure is also caught when its input arrives in pieces.
    for (std::size_t step : {0, 1}) {
      SCOPED_TRACE(std::string(c.what) + ", step " + std::to_string(step));
      EXPECT_EQ(parse(c.input, c.eof, step).result, Result::Failed);
    }
  }
  // The error names what went wrong.
  ResponseParser p;
  std::size_t used = 0;
  // Only the head is fed: a Content-Length of 70000 is rejected as soon as the head is parsed,
  // before any body bytes arrive.
  p.feed(byte_span("HTTP/1.1 200 OK\r\nContent-Length: 70000\r\n\r\n"), used);
  EXPECT_EQ(p.error(), "answer too large");
}

}  // namespace
