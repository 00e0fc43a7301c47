/*
 * Serialises a message head into one string and cuts the body into writes of at most three
 * buffers: prefix, data and suffix. appendHead sizes the fields first, reserves once, then copies
 * them in, and reports whether the body is chunked. piece uses that answer to put chunk framing
 * around the data. Its buffers point into prefix_, which the next call rewrites, so one write must
 * be finished before the next piece is made.
 */
#include "forwarding/message_writer.hpp"

#include <cstring>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>

namespace wendrift::forwarding {

namespace http = boost::beast::http;

namespace {

void appendVersion(std::string& out, unsigned version) {
  out += "HTTP/";
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
}

// What the pass that sizes the head also learns: whether the body is
// chunked, which Beast's chunked() would find with a search of its own.
struct FieldsShape {
  std::size_t size = 2;  // the fields and the blank line after them, as written
  bool chunked = false;  // the first Transfer-Encoding field ends with chunked
};

// Each field costs its name, its value and 4 bytes for ": " and the line end: "Host" with "x"
// counts 9. This sum must match what appendFields writes.
FieldsShape shapeOf(const http::fields& fields, ExtraFields extra) {
  FieldsShape shape;
  for (const auto& f : extra) shape.size += f.name.size() + f.value.size() + 4;
  bool sawCodings = false;
  for (const auto& f : fields) {
    shape.size += f.name_string().size() + f.value().size() + 4;
    if (f.name() == http::field::transfer_encoding && !sawCodings) {
      sawCodings = true;
      std::string_view last;
      // Only the last coding counts: "gzip, chunked" is chunked, "chunked, gzip" is not.
      for (auto coding : http::token_list(f.value())) last = coding;
      shape.chunked = boost::beast::iequals(last, "chunked");
    }
  }
  return shape;
}

// The head's size is known before it is written, so it takes one allocation
// (with room for a chunk's size line) instead of growing field by field.
void reserveHead(std::string& out, std::size_t startLine, std::size_t fields) {
  out.reserve(out.size() + startLine + 2 + fields + 16);
}

char* put(char* p, std::string_view s) { return static_cast<char*>(std::memcpy(p, s.data(), s.size())) + s.size(); }

char* putField(char* p, std::string_view name, std::string_view value) {
  p = put(p, name);
  p = put(p, ": ");
  p = put(p, value);
  return put(p, "\r\n");
}

void appendFields(std::string& out, const http::fields& fields, ExtraFields extra, std::size_t size) {
  std::size_t at = out.size();
  // The string gets its final length first and is then filled through a raw pointer without bounds
  // checks, so size must be exactly what the loops below write.
  out.resize(at + size);
  char* p = out.data() + at;
  for (const auto& f : fields) p = putField(p, f.name_string(), f.value());
  for (const auto& f : extra) p = putField(p, f.name, f.value);
  put(p, "\r\n");
}

void appendHex(std::string& out, std::size_t n) {
  char digits[2 * sizeof n];
  char* end = digits + sizeof digits;
  char* p = end;
  // The digits are filled in from the end of the array, lowest first; 70000 becomes "11170". The
  // do loop makes 0 come out as "0".
  do {
    *--p = "0123456789abcdef"[n & 0xf];
    n >>= 4;
  } while (n != 0);
  out.append(p, end);
}

}  // namespace

bool appendHead(std::string& out, const http::request_header<>& head, ExtraFields extra) {
  const FieldsShape shape = shapeOf(head, extra);
  const std::size_t fields = shape.size;
  // The 11 covers the two spaces and the eight characters of "HTTP/1.1".
  reserveHead(out, head.method_string().size() + head.target().size() + 11, fields);
  out += head.method_string();
  out += ' ';
  out += head.target();
  out += ' ';
  appendVersion(out, head.version());
  out += "\r\n";
  appendFields(out, head, extra, fields);
  return shape.chunked;
}

bool appendHead(std::string& out, const http::response_header<>& head, ExtraFields extra) {
  const FieldsShape shape = shapeOf(head, extra);
  const std::size_t fields = shape.size;
  reserveHead(out, head.reason().size() + 15, fields);
  appendVersion(out, head.version());
  unsigned code = head.result_int();
  out += ' ';
  out += static_cast<char>('0' + code / 100);
  out += static_cast<char>('0' + code / 10 % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  out += head.reason();
  out += "\r\n";
  appendFields(out, head, extra, fields);
  return shape.chunked;
}

MessageWriter::Buffers MessageWriter::piece(const char* data, std::size_t n, bool last) {
  // The first call keeps the head in prefix_, so a size line is appended behind it and both leave
  // as one buffer. Later calls start from an empty prefix.
  if (headSent_) prefix_.clear();
  headSent_ = true;
  std::string_view suffix;
  // An empty piece gets no size line, because a chunk of size 0 would end the body.
  if (chunked_ && n > 0) {
    appendHex(prefix_, n);
    prefix_ += "\r\n";
    // A last piece "abc" thus goes out as "3\r\nabc\r\n0\r\n\r\n", data and end in one write.
    suffix = last ? "\r\n0\r\n\r\n" : "\r\n";
  } else if (chunked_ && last) {
    suffix = "0\r\n\r\n";
  }
  const boost::asio::const_buffer parts[] = {
      {prefix_.data(), prefix_.size()}, {data, n}, {suffix.data(), suffix.size()}};
  Buffers buffers;
  for (const auto& b : parts)
    if (b.size() > 0) buffers.push_back(b);
  return buffers;
}

// Skips the first n bytes of rest_. With buffers of 10, 5 and 2 bytes and n 12, the first is
// dropped, 3 bytes of the second stay and the third stays whole.
void MessageWriter::dropSent(std::size_t n) {
  Buffers left;
  for (const auto& b : rest_) {
    if (n >= b.size()) {
      n -= b.size();
      continue;
    }
    left.push_back(b + n);
    n = 0;
  }
  rest_ = left;
}

}  // namespace wendrift::forwarding
