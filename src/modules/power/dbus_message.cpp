/*
 * Turns messages into D-Bus wire bytes and back. encode() writes a fixed header, the header
 * fields, padding and the body; frameSize() works out a frame's length from its first 16 bytes,
 * and decode() takes exactly one such frame. Reader and Writer apply the alignment rules, counting
 * from the start of their buffer, which must therefore be the start of a frame or a body.
 * BodyWriter and BodyReader use them for one value at a time. Writing is little-endian, while
 * reading follows the order the message declares.
 */
#include "modules/power/dbus_message.hpp"

#include "base/error.hpp"

namespace wendrift::modules::power::dbus {

namespace {

// Four single bytes (byte order, type, flags, version) and three 32-bit numbers (body length,
// serial, fields length).
constexpr std::size_t kFixedHeader = 16;
// 134217728 bytes, or 128 MiB, for the whole frame.
constexpr std::uint64_t kMaxMessage = 1u << 27;
// The protocol allows 32 levels each of arrays and structs.
constexpr int kMaxDepth = 64;

enum Field : std::uint8_t {
  kPath = 1,
  kInterface = 2,
  kMember = 3,
  kErrorName = 4,
  kReplySerial = 5,
  kDestination = 6,
  kSender = 7,
  kSignature = 8,
};

[[noreturn]] void malformed(const char* what) { throw Error(std::string("malformed D-Bus message: ") + what); }

// Rounds up to a multiple of n: 13 with n = 8 gives 20 / 8 * 8 = 16, and 16 stays 16.
std::size_t alignUp(std::size_t at, std::size_t n) { return (at + n - 1) / n * n; }

std::size_t alignmentOf(char type) {
  switch (type) {
    case 'n':
    case 'q':
      return 2;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
    case 's':
    case 'o':
    case 'a':
      return 4;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{':
      return 8;
    default:
      return 1;
  }
}

// The length of the one complete type that sig begins with.
std::size_t typeLength(std::string_view sig, int depth = 0) {
  // The depth limit ends a long run of nested types with an error before the recursion can exhaust
  // the stack.
  if (sig.empty() || depth > kMaxDepth) malformed("bad signature");
  char c = sig[0];
  // An array's type includes its element: "a(su)" is 1 + 4 = 5 characters.
  if (c == 'a') return 1 + typeLength(sig.substr(1), depth + 1);
  if (c == '(' || c == '{') {
    char close = c == '(' ? ')' : '}';
    std::size_t at = 1;
    while (at < sig.size() && sig[at] != close) at += typeLength(sig.substr(at), depth + 1);
    // at is still 1 for an empty pair of brackets, and reaches the end when the closing one is
    // missing.
    if (at == 1 || at >= sig.size()) malformed("bad signature");
    return at + 1;
  }
  if (std::string_view("ybnqiuxtdhsogv").find(c) == std::string_view::npos) malformed("bad signature");
  return 1;
}

std::uint32_t readU32(const char* p, bool bigEndian) {
  // Going through unsigned char keeps bytes above 127 from being sign-extended into the upper
  // bits.
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  return bigEndian ? b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3) : b(3) << 24 | b(2) << 16 | b(1) << 8 | b(0);
}

class Reader {
 public:
  Reader(std::string_view data, bool bigEndian, std::size_t at = 0) : data_(data), bigEndian_(bigEndian), at_(at) {}

  std::size_t at() const { return at_; }
  void align(std::size_t n) { advance(alignUp(at_, n) - at_); }
  std::uint8_t u8() { return static_cast<std::uint8_t>(*take(1)); }
  std::uint32_t u32() {
    align(4);
    return readU32(take(4), bigEndian_);
  }
  std::string_view string() { return terminated(u32()); }
  std::string_view signature() { return terminated(u8()); }

  // Steps over one value of the complete type that sig begins with.
  void skip(std::string_view& sig, int depth = 0) {
    if (depth > kMaxDepth) malformed("nested too deeply");
    // The type is cut off sig before its value is read, so a caller can loop until sig is empty.
    std::string_view type = sig.substr(0, typeLength(sig));
    sig.remove_prefix(type.size());
    switch (type[0]) {
      case 's':
      case 'o':
        string();
        return;
      case 'g':
        signature();
        return;
      case 'v': {
        std::string_view inner = signature();
        std::string_view rest = inner;
        skip(rest, depth + 1);
        // A variant's signature must name exactly one type; an empty one already fails in
        // typeLength.
        if (!rest.empty()) malformed("variant holds more than one type");
        return;
      }
      case 'a': {
        std::uint32_t length = u32();
        std::string_view element = type.substr(1);
        // The padding before the first element is not part of the array's length, and it is
        // present even when the array is empty. The end is therefore worked out after aligning.
        align(alignmentOf(element[0]));
        std::size_t end = at_ + length;
        if (end > data_.size()) malformed("array past the end");
        while (at_ < end) {
          std::string_view e = element;
          skip(e, depth + 1);
        }
        // The last element may run past the array's end while still inside the data, which the
        // loop condition alone would miss.
        if (at_ != end) malformed("array length");
        return;
      }
      case '(':
      case '{': {
        align(8);
        // Drops the two brackets, leaving the members' types in a row.
        std::string_view members = type.substr(1, type.size() - 2);
        while (!members.empty()) skip(members, depth + 1);
        return;
      }
      default: {
        // The types left here have a fixed size equal to their alignment.
        std::size_t size = alignmentOf(type[0]);
        if (type[0] == 'y') size = 1;
        align(size);
        advance(size);
        return;
      }
    }
  }

 private:
  const char* take(std::size_t n) {
    const char* p = data_.data() + at_;
    advance(n);
    return p;
  }
  void advance(std::size_t n) {
    // Compares with what remains instead of adding to at_, so a huge length cannot wrap around.
    // This relies on at_ never exceeding the data's size.
    if (n > data_.size() - at_) malformed("value past the end");
    at_ += n;
  }
  std::string_view terminated(std::size_t length) {
    // The result points into data_ without copying, so the frame must outlive it. The length
    // leaves out the closing NUL, which is checked separately.
    const char* p = take(length);
    if (*take(1) != '\0') malformed("string not terminated");
    return {p, length};
  }

  std::string_view data_;
  bool bigEndian_;
  std::size_t at_;
};

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void align(std::size_t n) { out_.resize(alignUp(out_.size(), n), '\0'); }
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u32(std::uint32_t v) {
    align(4);
    // Lowest byte first, so 5 is written as 05 00 00 00.
    for (int i = 0; i < 4; ++i) u8(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void string(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.append(s);
    u8(0);
  }
  void signature(std::string_view s) {
    u8(static_cast<std::uint8_t>(s.size()));
    out_.append(s);
    u8(0);
  }

 private:
  std::string& out_;
};

}  // namespace

std::string encode(const Message& m) {
  std::string out;
  Writer w(out);
  w.u8('l');
  w.u8(static_cast<std::uint8_t>(m.type));
  w.u8(0);
  w.u8(1);
  w.u32(static_cast<std::uint32_t>(m.body.size()));
  w.u32(m.serial);
  w.u32(0);  // the fields' length, known below
  auto field = [&](Field code, char type, std::string_view value) {
    // Empty values mean the field is absent, so it is left out of the header.
    if (value.empty()) return;
    // Each field is a struct on the wire and so starts at a multiple of 8.
    w.align(8);
    w.u8(code);
    w.signature(std::string_view(&type, 1));
    if (type == 'g')
      w.signature(value);
    else
      w.string(value);
  };
  field(kPath, 'o', m.path);
  field(kInterface, 's', m.interface);
  field(kMember, 's', m.member);
  field(kErrorName, 's', m.errorName);
  field(kDestination, 's', m.destination);
  field(kSender, 's', m.sender);
  field(kSignature, 'g', m.signature);
  if (m.replySerial != 0) {
    w.align(8);
    w.u8(kReplySerial);
    w.signature("u");
    w.u32(m.replySerial);
  }
  // Taken before the final padding, which the protocol does not count. With 61 bytes written the
  // length is 45, and the body then starts at 64.
  auto fieldsLength = static_cast<std::uint32_t>(out.size() - kFixedHeader);
  for (int i = 0; i < 4; ++i) out[12 + i] = static_cast<char>(fieldsLength >> (8 * i));
  w.align(8);
  out.append(m.body);
  return out;
}

// Returns 0 while fewer than 16 bytes are there, which tells the caller to read on.
std::size_t frameSize(std::string_view data) {
  if (data.size() < kFixedHeader) return 0;
  if (data[0] != 'l' && data[0] != 'B') malformed("byte order");
  if (data[3] != 1) malformed("protocol version");
  bool big = data[0] == 'B';
  std::uint64_t fields = readU32(data.data() + 12, big);
  std::uint64_t body = readU32(data.data() + 4, big);
  // The body starts at a multiple of 8: with 45 bytes of fields and 10 of body, 61 rounds up to 64
  // and the total is 74.
  std::uint64_t total = alignUp(kFixedHeader + fields, 8) + body;
  if (total > kMaxMessage) malformed("too large");
  return static_cast<std::size_t>(total);
}

Message decode(std::string_view frame) {
  // An empty frame needs its own test, since frameSize gives 0 for it and the lengths would match.
  if (frame.empty() || frameSize(frame) != frame.size()) malformed("length");
  Message m;
  m.bigEndian = frame[0] == 'B';
  // Starts after the byte-order mark. Reading the type leaves the position at 2, and the next u32
  // aligns to 4, stepping over flags and version.
  Reader fixed(frame, m.bigEndian, 1);
  m.type = static_cast<MessageType>(fixed.u8());
  std::uint32_t bodyLength = fixed.u32();
  m.serial = fixed.u32();
  std::size_t fieldsEnd = kFixedHeader + fixed.u32();

  // Cutting the view at fieldsEnd stops a field from reading into the body, while keeping the
  // frame's start keeps the alignment right.
  Reader r(frame.substr(0, fieldsEnd), m.bigEndian, kFixedHeader);
  while (r.at() < fieldsEnd) {
    r.align(8);
    auto code = r.u8();
    std::string_view type = r.signature();
    // Checks the field's declared type before reading it, because a signature has a one-byte
    // length and the other texts a four-byte one.
    auto text = [&](std::string& into, const char* expected) {
      if (type != expected) malformed("header field type");
      into = expected[0] == 'g' ? r.signature() : r.string();
    };
    switch (code) {
      case kPath:
        text(m.path, "o");
        break;
      case kInterface:
        text(m.interface, "s");
        break;
      case kMember:
        text(m.member, "s");
        break;
      case kErrorName:
        text(m.errorName, "s");
        break;
      case kDestination:
        text(m.destination, "s");
        break;
      case kSender:
        text(m.sender, "s");
        break;
      case kSignature:
        text(m.signature, "g");
        break;
      case kReplySerial:
        if (type != "u") malformed("header field type");
        m.replySerial = r.u32();
        break;
      default: {
        // Fields this reader does not know are skipped, as the protocol asks.
        std::string_view rest = type;
        r.skip(rest);
        if (!rest.empty()) malformed("header field type");
      }
    }
  }
  // frameSize has matched the frame to its lengths, so the whole body is there.
  m.body = frame.substr(alignUp(fieldsEnd, 8), bodyLength);
  return m;
}

BodyWriter& BodyWriter::string(std::string_view s) {
  // Aligning within out_ alone is enough, because the body starts at a multiple of 8 in the frame.
  Writer(out_).string(s);
  return *this;
}

BodyWriter& BodyWriter::boolean(bool b) {
  Writer(out_).u32(b ? 1 : 0);
  return *this;
}

std::string BodyReader::string() {
  Reader r(data_, bigEndian_, at_);
  std::string s(r.string());
  // Moves on only after a successful read; a throw leaves the position where it was.
  at_ = r.at();
  return s;
}

bool BodyReader::boolean() {
  Reader r(data_, bigEndian_, at_);
  std::uint32_t v = r.u32();
  at_ = r.at();
  // A D-Bus boolean takes four bytes and may hold only 0 or 1.
  if (v > 1) malformed("boolean");
  return v == 1;
}

}  // namespace wendrift::modules::power::dbus
