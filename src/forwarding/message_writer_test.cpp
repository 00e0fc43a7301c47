/*
 * Compares MessageWriter byte for byte with Beast's own serializer, then checks how it splits and
 * resumes writes. A list of steps describes how a body arrives, and byBeast and byWriter play the
 * same steps for the same message. Tables of messages and step lists are crossed, so each framing
 * meets each way of cutting the body. The later tests use a stream that takes a set number of
 * bytes at once, or fails, to drive writeNow and writeRest.
 */
#include "forwarding/message_writer.hpp"

#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

namespace wendrift::forwarding {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// Collects what Beast's own serializer writes, the reference.
struct StringSink {
  std::string out;
  template <class Buffers>
  std::size_t write_some(const Buffers& b) {
    auto s = beast::buffers_to_string(b);
    out += s;
    return s.size();
  }
  // Beast's calls below pass an error code and so land here; the sink itself cannot fail.
  template <class Buffers>
  std::size_t write_some(const Buffers& b, boost::system::error_code& ec) {
    ec = {};
    return write_some(b);
  }
};

// One call on the writer: the head alone, or a piece of the body with last marking its end. An
// empty piece with last set ends the body without data.
struct Step {
  bool headOnly = false;
  std::string data;
  bool last = false;
};

Step headOnly() { return {true, "", false}; }
Step piece(std::string data, bool last) { return {false, std::move(data), last}; }

// Takes the message by value because each step changes its body while the serializer refers to it.
template <bool isRequest>
std::string byBeast(http::message<isRequest, http::buffer_body> m, const std::vector<Step>& steps) {
  StringSink sink;
  http::serializer<isRequest, http::buffer_body> sr{m};
  for (const auto& s : steps) {
    boost::system::error_code ec;
    if (s.headOnly) {
      http::write_header(sink, sr, ec);
    } else {
      // buffer_body takes a non-const pointer, hence the cast. A null pointer says that this step
      // brings no data.
      m.body().data = s.data.empty() ? nullptr : const_cast<char*>(s.data.data());
      m.body().size = s.data.size();
      m.body().more = !s.last;
      http::write(sink, sr, ec);
      // need_buffer means that the serializer has written the piece and waits for the next one,
      // which is the expected end of a step that is not the last.
      if (ec == http::error::need_buffer) ec = {};
    }
    EXPECT_FALSE(ec) << ec.message();
  }
  return sink.out;
}

// The buffers are copied into out within each step, before the next piece call clears the prefix
// they point into.
template <bool isRequest>
std::string byWriter(const http::message<isRequest, http::buffer_body>& m, const std::vector<Step>& steps,
                     ExtraFields extra = {}) {
  MessageWriter writer{m, extra};
  std::string out;
  for (const auto& s : steps) {
    auto buffers = s.headOnly ? writer.piece(nullptr, 0, false) : writer.piece(s.data.data(), s.data.size(), s.last);
    out += beast::buffers_to_string(buffers);
  }
  return out;
}

http::response<http::buffer_body> answer(unsigned code, std::string_view reason, unsigned version,
                                         std::vector<std::pair<std::string, std::string>> fields) {
  http::response<http::buffer_body> m;
  m.result(code);
  // Without a reason of its own the message falls back to Beast's standard text for the code, and
  // the writer has to print the same.
  if (!reason.empty()) m.reason(reason);
  m.version(version);
  // insert rather than set, so a name given twice stays two fields, as the case with two
  // Transfer-Encoding fields needs.
  for (auto& [name, value] : fields) m.insert(name, value);
  return m;
}

http::request<http::buffer_body> request(std::string_view method, std::string_view target,
                                         std::vector<std::pair<std::string, std::string>> fields) {
  http::request<http::buffer_body> m;
  // Set as text, so a method without a Beast verb, such as PURGE, can be used too.
  m.method_string(method);
  m.target(target);
  m.version(11);
  for (auto& [name, value] : fields) m.insert(name, value);
  return m;
}

struct Case {
  const char* name;
  std::vector<Step> steps;
};

const std::string kBulk(70000, 'x');  // a chunk size of five hex digits

TEST(MessageWriter, WritesTheBytesBeastsSerializerWrites) {
  // The step lists differ in where the head leaves and where the end comes: with data, or alone
  // after it. The bulk case sends 70003 bytes, the length the sized POST declares.
  const std::vector<Case> cases = {
      {"whole body with the head", {piece("hello\n", true)}},
      {"no body", {piece("", true)}},
      {"head alone, then the body", {headOnly(), piece("hel", false), piece("lo\n", true)}},
      {"pieces, then an empty end", {piece("hel", false), piece("lo\n", false), piece("", true)}},
      {"head alone, then an empty end", {headOnly(), piece("", true)}},
      {"a bulk piece", {piece(kBulk, false), piece("end", true)}},
  };
  // The coding variants pin down when chunk framing is used. Only the last coding of the first
  // Transfer-Encoding field decides, in any letter case, so "chunked, gzip" and a "chunked" in a
  // second field both go out unframed.
  const std::vector<std::pair<const char*, http::response<http::buffer_body>>> answers = {
      {"sized", answer(200, "OK", 11, {{"Content-Length", "6"}, {"X-Custom", "a, b"}})},
      {"chunked", answer(200, "OK", 11, {{"Transfer-Encoding", "chunked"}, {"Set-Cookie", "a=1"}})},
      {"no reason given", answer(404, "", 11, {{"Transfer-Encoding", "gzip, chunked"}})},
      {"a coding after chunked", answer(200, "OK", 11, {{"Transfer-Encoding", "chunked, gzip"}})},
      {"chunked in a second field",
       answer(200, "OK", 11, {{"Transfer-Encoding", "gzip"}, {"Transfer-Encoding", "chunked"}})},
      {"chunked in another case", answer(200, "OK", 11, {{"transfer-encoding", "gzip ,CHUNKED"}})},
      {"own reason, HTTP/1.0", answer(299, "Fine Enough", 10, {{"Content-Type", "text/plain"}})},
      {"no fields", answer(204, "No Content", 11, {})},
  };
  const std::vector<std::pair<const char*, http::request<http::buffer_body>>> requests = {
      {"GET", request("GET", "/a?b=c", {{"Host", "app.local"}, {"Accept", "*/*"}})},
      {"unknown method, chunked", request("PURGE", "*", {{"Host", "x"}, {"Transfer-Encoding", "chunked"}})},
      {"sized POST", request("POST", "/upload", {{"Content-Length", "70003"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [name, m] : answers) {
      SCOPED_TRACE(name);
      EXPECT_EQ(byWriter(m, c.steps), byBeast(m, c.steps));
    }
    for (const auto& [name, m] : requests) {
      SCOPED_TRACE(name);
      EXPECT_EQ(byWriter(m, c.steps), byBeast(m, c.steps));
    }
  }
}

// Extra fields go out as if they were the head's last fields.
TEST(MessageWriter, WritesExtraFieldsAfterTheHeadsOwn) {
  const ExtraField extra[] = {{"X-Forwarded-Host", "app.local"}, {"X-Forwarded-For", "1.1.1.1, 10.1.2.3"}};
  const std::vector<Step> steps = {piece("hel", false), piece("lo\n", true)};
  const std::vector<std::pair<const char*, http::request<http::buffer_body>>> requests = {
      {"sized", request("POST", "/a", {{"Host", "app.local"}, {"Content-Length", "6"}})},
      {"chunked", request("POST", "/a", {{"Host", "x"}, {"Transfer-Encoding", "chunked"}})},
      {"no fields of its own", request("POST", "/a", {})},
  };
  for (const auto& [name, m] : requests) {
    SCOPED_TRACE(name);
    auto withExtra = m;
    // These names are new to each head, so insert puts them at its end, where the writer sends its
    // extra fields.
    for (const auto& f : extra) withExtra.insert(f.name, f.value);
    EXPECT_EQ(byWriter(m, steps, extra), byBeast(withExtra, steps));
  }
}

// A write never takes an empty buffer, which some streams would count as a
// write of its own, and a chunked piece goes out as one sequence.
TEST(MessageWriter, OneWriteHoldsOnlyWhatGoesOut) {
  auto m = answer(200, "OK", 11, {{"Transfer-Encoding", "chunked"}});
  MessageWriter writer{m};
  // With no data and no suffix, the two empty parts are left out and one buffer remains.
  EXPECT_EQ(writer.piece(nullptr, 0, false).size(), 1u);  // the head
  std::string data = "abc";
  auto buffers = writer.piece(data.data(), data.size(), false);
  // The size line, the data and the closing line end. The head is gone from the prefix by now, so
  // the text starts with "3".
  ASSERT_EQ(buffers.size(), 3u);
  EXPECT_EQ(beast::buffers_to_string(buffers), "3\r\nabc\r\n");
  EXPECT_EQ(beast::buffers_to_string(writer.piece(nullptr, 0, true)), "0\r\n\r\n");
}

// A stream whose writes at once take `now` bytes at most; the awaited
// writes take the rest.
struct PartlyFullStream {
  using executor_type = boost::asio::io_context::executor_type;
  boost::asio::io_context& io;
  std::size_t now;
  boost::system::error_code failNow;
  std::string out;

  executor_type get_executor() { return io.get_executor(); }
  template <class Buffers>
  std::size_t writeNow(const Buffers& b, boost::system::error_code& ec) {
    ec = failNow;
    // A failing stream takes nothing, so out stays as it was.
    if (ec) return 0;
    std::string bytes = beast::buffers_to_string(b).substr(0, now);
    out += bytes;
    return bytes.size();
  }
  // Takes everything offered in one go. The handler is posted rather than called here, because
  // Asio does not allow a completion to run inside the call that starts the operation.
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& b, Handler&& h) {
    std::string bytes = beast::buffers_to_string(b);
    out += bytes;
    boost::asio::post(io, [h = std::move(h), n = bytes.size()]() mutable { h(boost::system::error_code{}, n); });
  }
};

// What the socket took at once is not sent again, wherever it stopped: in
// the head, at a piece's boundary, inside the chunk framing.
TEST(MessageWriter, WhatAWriteNowLeavesGoesOutWithTheRest) {
  auto m = answer(200, "OK", 11, {{"Transfer-Encoding", "chunked"}});
  const std::string head = byWriter(m, {headOnly()});
  const std::string data = "hello";
  const std::string whole = byBeast(m, {piece(data, true)});
  // After the head come 15 bytes: "5\r\n", "hello" and a suffix of 7. So head.size() + 2 stops
  // inside the size line, + 4 after the "h", and whole.size() - 3 inside the suffix.
  for (std::size_t now : {std::size_t{0}, std::size_t{1}, head.size() - 1, head.size(), head.size() + 2,
                          head.size() + 4, whole.size() - 3, whole.size()}) {
    SCOPED_TRACE(now);
    boost::asio::io_context io;
    PartlyFullStream stream{io, now, {}, {}};
    MessageWriter writer{m};
    boost::system::error_code ec;
    bool done = writer.writeNow(stream, data.data(), data.size(), true, ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(done, now >= whole.size());
    if (!done) {
      // writeRest returns a deferred operation that starts only when called with a handler. The
      // writer and data must live until io.run() returns, since the buffers point into both.
      writer.writeRest(stream)([&](std::tuple<boost::system::error_code, std::size_t> r) { ec = std::get<0>(r); });
      io.run();
    }
    EXPECT_FALSE(ec);
    EXPECT_EQ(stream.out, whole);
  }
}

TEST(MessageWriter, AWriteNowThatFailsSaysSo) {
  auto m = answer(200, "OK", 11, {{"Content-Length", "5"}});
  boost::asio::io_context io;
  PartlyFullStream stream{io, 100, boost::asio::error::broken_pipe, {}};
  MessageWriter writer{m};
  boost::system::error_code ec;
  // True here means that nothing is left to await, not that the bytes went: a caller has to look
  // at ec as well.
  EXPECT_TRUE(writer.writeNow(stream, "hello", 5, true, ec));
  EXPECT_EQ(ec, boost::asio::error::broken_pipe);
}

}  // namespace
}  // namespace wendrift::forwarding
