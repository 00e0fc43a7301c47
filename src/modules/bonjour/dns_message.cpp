/*
 * Converts DNS messages between wire bytes and plain structs. Decoding lets ldns parse and expand
 * compressed names, then copies the result into Message, so no ldns memory outlives the call.
 * Encoding writes the header counts first and then the sections in the same order, with appendName
 * enforcing the length limits on each name. The record builders prepare rdata in that same wire
 * form, which lets appendRecord copy it unchanged.
 */
#include "modules/bonjour/dns_message.hpp"

#include <ldns/ldns.h>

#include <algorithm>
#include <memory>

#include "base/error.hpp"

namespace wendrift::modules::bonjour {

namespace {

// Done by hand so that the locale plays no part and bytes outside A to Z, such as those of UTF-8
// text, stay as they are.
char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// DNS integers are big-endian, so the high byte goes first: 0x8400 becomes 84 00.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v >> 16));
  put16(out, static_cast<std::uint16_t>(v));
}

// ldns keeps a name's labels uncompressed in wire form.
DnsName nameFromRdf(const ldns_rdf* rdf) {
  DnsName n;
  const std::uint8_t* p = ldns_rdf_data(rdf);
  std::size_t size = ldns_rdf_size(rdf);
  std::size_t i = 0;
  while (i < size && p[i] != 0) {
    std::size_t len = p[i];
    // Stops before a label that would run past the data, keeping the labels read so far.
    if (i + 1 + len > size) break;
    n.labels.emplace_back(reinterpret_cast<const char*>(p + i + 1), len);
    i += 1 + len;
  }
  return n;
}

Record recordFromLdns(const ldns_rr* rr) {
  Record r;
  r.name = nameFromRdf(ldns_rr_owner(rr));
  r.type = static_cast<std::uint16_t>(ldns_rr_get_type(rr));
  r.klass = static_cast<std::uint16_t>(ldns_rr_get_class(rr));
  r.ttl = ldns_rr_ttl(rr);
  for (std::size_t i = 0; i < ldns_rr_rd_count(rr); ++i) {
    const ldns_rdf* f = ldns_rr_rdf(rr, i);
    // ldns splits rdata into fields; joined in order they give the wire form again, with names
    // inside already expanded.
    r.rdata.insert(r.rdata.end(), ldns_rdf_data(f), ldns_rdf_data(f) + ldns_rdf_size(f));
  }
  return r;
}

std::vector<Record> recordsOf(const ldns_rr_list* list) {
  std::vector<Record> out;
  if (!list) return out;
  for (std::size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) out.push_back(recordFromLdns(ldns_rr_list_rr(list, i)));
  return out;
}

void appendRecord(std::vector<std::uint8_t>& out, const Record& r) {
  appendName(out, r.name);
  put16(out, r.type);
  put16(out, r.klass);
  put32(out, r.ttl);
  // The length field has 16 bits, so a larger size would be cut by the cast and misalign whatever
  // follows.
  if (r.rdata.size() > 0xffff) throw Error("record data too long");
  put16(out, static_cast<std::uint16_t>(r.rdata.size()));
  out.insert(out.end(), r.rdata.begin(), r.rdata.end());
}

}  // namespace

std::string DnsName::text() const {
  std::string out;
  for (const auto& l : labels) {
    out += l;
    out += '.';
  }
  // No labels means the root name, which is written as a single dot.
  return out.empty() ? "." : out;
}

DnsName DnsName::parse(std::string_view dotted) {
  DnsName n;
  if (!dotted.empty() && dotted.back() == '.') dotted.remove_suffix(1);
  while (!dotted.empty()) {
    auto dot = dotted.find('.');
    // Without a further dot, substr takes the whole rest. Doubled dots, as in "a..b", give an
    // empty label that passes here but makes appendName throw.
    n.labels.emplace_back(dotted.substr(0, dot));
    if (dot == std::string_view::npos) break;
    dotted.remove_prefix(dot + 1);
  }
  return n;
}

// Unlike operator==, which compares bytes exactly, this treats "Shop.LOCAL" and "shop.local" as
// one name.
bool DnsName::sameAs(const DnsName& other) const {
  if (labels.size() != other.labels.size()) return false;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const auto& a = labels[i];
    const auto& b = other.labels[i];
    if (a.size() != b.size()) return false;
    for (std::size_t j = 0; j < a.size(); ++j)
      if (lowerAscii(a[j]) != lowerAscii(b[j])) return false;
  }
  return true;
}

std::optional<Message> decodeMessage(std::span<const std::uint8_t> wire) {
  ldns_pkt* raw = nullptr;
  // A DNS header takes 12 bytes; the size test also guards the direct reads of wire[0] to wire[3]
  // below.
  if (wire.size() < 12 || ldns_wire2pkt(&raw, wire.data(), wire.size()) != LDNS_STATUS_OK || !raw) return std::nullopt;
  // Owns the packet from here on, so it is freed even if copying a record throws.
  std::unique_ptr<ldns_pkt, decltype(&ldns_pkt_free)> pkt(raw, ldns_pkt_free);
  Message m;
  // Id and flags come from the raw header, high byte first: 12 34 gives 0x1234.
  m.id = static_cast<std::uint16_t>(wire[0] << 8 | wire[1]);
  m.flags = static_cast<std::uint16_t>(wire[2] << 8 | wire[3]);
  if (const ldns_rr_list* qs = ldns_pkt_question(pkt.get())) {
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(qs); ++i) {
      const ldns_rr* q = ldns_rr_list_rr(qs, i);
      m.questions.push_back({nameFromRdf(ldns_rr_owner(q)), static_cast<std::uint16_t>(ldns_rr_get_type(q)),
                             static_cast<std::uint16_t>(ldns_rr_get_class(q))});
    }
  }
  m.answers = recordsOf(ldns_pkt_answer(pkt.get()));
  m.authorities = recordsOf(ldns_pkt_authority(pkt.get()));
  m.additionals = recordsOf(ldns_pkt_additional(pkt.get()));
  return m;
}

void appendName(std::vector<std::uint8_t>& out, const DnsName& name) {
  // Starts at 1 for the closing zero byte. "shop.local" counts 1 + 5 + 6 = 12.
  std::size_t total = 1;
  for (const auto& l : name.labels) {
    // A zero length would read as the end of the name, and lengths above 63 collide with the two
    // top bits that mark a compression pointer.
    if (l.empty() || l.size() > 63) throw errorf("invalid label length {} in name \"{}\"", l.size(), name.text());
    total += 1 + l.size();
    out.push_back(static_cast<std::uint8_t>(l.size()));
    out.insert(out.end(), l.begin(), l.end());
  }
  // Checked after the labels are written, so on a throw the buffer holds a partial name and must
  // be discarded.
  if (total > 255) throw errorf("name \"{}\" longer than 255 bytes", name.text());
  out.push_back(0);
}

std::vector<std::uint8_t> encodeMessage(const Message& m) {
  // The header counts have 16 bits; 65536 records would otherwise be announced as 0.
  if (m.questions.size() > 0xffff || m.answers.size() > 0xffff || m.authorities.size() > 0xffff ||
      m.additionals.size() > 0xffff)
    throw Error("too many records");
  std::vector<std::uint8_t> out;
  out.reserve(512);
  put16(out, m.id);
  put16(out, m.flags);
  put16(out, static_cast<std::uint16_t>(m.questions.size()));
  put16(out, static_cast<std::uint16_t>(m.answers.size()));
  put16(out, static_cast<std::uint16_t>(m.authorities.size()));
  put16(out, static_cast<std::uint16_t>(m.additionals.size()));
  for (const auto& q : m.questions) {
    appendName(out, q.name);
    put16(out, q.type);
    put16(out, q.klass);
  }
  // This order has to match the counts above, since a reader tells the sections apart by count
  // alone.
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& r : *section) appendRecord(out, r);
  return out;
}

Record addressRecord(const DnsName& name, const std::array<std::uint8_t, 4>& v4, std::uint32_t ttl, bool flush) {
  return {name, rrtype::kA, static_cast<std::uint16_t>(kClassIN | (flush ? kClassTopBit : 0)), ttl,
          std::vector<std::uint8_t>(v4.begin(), v4.end())};
}

Record addressRecord(const DnsName& name, const std::array<std::uint8_t, 16>& v6, std::uint32_t ttl, bool flush) {
  return {name, rrtype::kAAAA, static_cast<std::uint16_t>(kClassIN | (flush ? kClassTopBit : 0)), ttl,
          std::vector<std::uint8_t>(v6.begin(), v6.end())};
}

Record ptrRecord(const DnsName& name, const DnsName& target, std::uint32_t ttl) {
  // No flush bit: several instances share one service type name, and flushing would drop the other
  // hosts' entries from caches.
  Record r{name, rrtype::kPTR, kClassIN, ttl, {}};
  appendName(r.rdata, target);
  return r;
}

Record srvRecord(const DnsName& name, std::uint16_t port, const DnsName& target, std::uint32_t ttl) {
  Record r{name, rrtype::kSRV, kClassIN | kClassTopBit, ttl, {}};
  put16(r.rdata, 0);  // priority
  put16(r.rdata, 0);  // weight
  put16(r.rdata, port);
  appendName(r.rdata, target);
  return r;
}

Record emptyTxtRecord(const DnsName& name, std::uint32_t ttl) {
  // The single zero byte is the length of one empty string.
  return {name, rrtype::kTXT, kClassIN | kClassTopBit, ttl, {0}};
}

Record nsecRecord(const DnsName& name, const std::vector<std::uint16_t>& types, std::uint32_t ttl) {
  Record r{name, rrtype::kNSEC, kClassIN | kClassTopBit, ttl, {}};
  // In multicast DNS the "next name" field of an NSEC record repeats the record's own name.
  appendName(r.rdata, name);
  std::array<std::uint8_t, 32> bitmap{};
  std::size_t used = 0;
  for (auto t : types) {
    // Only window block 0 is written, which covers types 0 to 255 and fits the 32-byte bitmap.
    if (t >= 256) continue;
    // Bits count from the left: type 1 sets 0x40 in byte 0, type 28 sets 0x08 in byte 3. Together
    // they make used 4 and the bitmap 40 00 00 08.
    bitmap[t / 8] |= static_cast<std::uint8_t>(0x80 >> (t % 8));
    used = std::max<std::size_t>(used, t / 8 + 1);
  }
  r.rdata.push_back(0);  // window block 0
  r.rdata.push_back(static_cast<std::uint8_t>(used));
  r.rdata.insert(r.rdata.end(), bitmap.begin(), bitmap.begin() + static_cast<std::ptrdiff_t>(used));
  return r;
}

}  // namespace wendrift::modules::bonjour
