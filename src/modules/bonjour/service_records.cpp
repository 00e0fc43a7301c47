/*
 * Builds the DNS records of one service and the messages that carry them. nameRecords derives four
 * names from the description, small builders put them into PTR, SRV, TXT and address records, and
 * the messages and the conflict check draw on those same builders, so what is announced, answered
 * and compared agrees. Callers pass in the interface's addresses, which are used only when the
 * description has none of its own. After construction only rename changes the state, and it has to
 * rebuild the names.
 */
#include "modules/bonjour/service_records.hpp"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/error.hpp"
#include "modules/bonjour/interfaces.hpp"

namespace wendrift::modules::bonjour {

namespace ip = boost::asio::ip;

namespace {

std::string machineHostLabel() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "localhost";
  std::string name(buf);
  return name.substr(0, name.find('.'));
}

DnsName join(std::initializer_list<const DnsName*> parts) {
  DnsName out;
  for (const auto* p : parts) out.labels.insert(out.labels.end(), p->labels.begin(), p->labels.end());
  return out;
}

bool classMatches(std::uint16_t klass) {
  // In multicast DNS the top bit is a flag and not part of the class, so it is cleared before
  // comparing; 255 is the wildcard class.
  auto c = static_cast<std::uint16_t>(klass & ~kClassTopBit);
  return c == kClassIN || c == 255;
}

bool typeMatches(std::uint16_t asked, std::uint16_t have) { return asked == have || asked == rrtype::kANY; }

void addOnce(std::vector<Record>& list, const Record& r) {
  if (std::find(list.begin(), list.end(), r) == list.end()) list.push_back(r);
}

// A record the asker already holds with at least half our TTL left.
bool knownToAsker(const Message& query, const Record& r) {
  // For a TTL of 120, a copy with 60 left suppresses the record and one with 59 does not.
  for (const auto& k : query.answers) {
    if (k.type == r.type && k.name.sameAs(r.name) && k.rdata == r.rdata && k.ttl >= r.ttl / 2) return true;
  }
  return false;
}

}  // namespace

ServiceDescription describeService(std::string instance, std::string type, std::string domain, std::string host,
                                   std::vector<ip::address> addresses, int port) {
  if (instance.empty()) throw errorf("invalid name \"{}\"", instance);
  if (type.empty()) throw errorf("invalid type \"{}\"", type);
  // Keeps the cast below lossless: 70000 would otherwise wrap to 4464.
  if (port < 1 || port > 65535) throw errorf("invalid port \"{}\"", port);
  if (host.empty()) host = machineHostLabel();
  return {std::move(instance), std::move(type), std::move(domain), std::move(host), std::move(addresses),
          static_cast<std::uint16_t>(port)};
}

ServiceRecords::ServiceRecords(ServiceDescription d)
    : d_(std::move(d)), baseInstance_(d_.instance), baseHost_(d_.host) {
  nameRecords();
}

void ServiceRecords::nameRecords() {
  DnsName domain = DnsName::parse(d_.domain);
  DnsName type = DnsName::parse(d_.type);
  // Taken as one label without parsing, so dots in an instance name do not split it. Shop v1.2
  // with type _http._tcp and domain local gives the labels Shop v1.2, _http, _tcp and local.
  DnsName instance{{d_.instance}};
  // A dotted host label (sub.shop) names the host sub.shop.local.
  DnsName host = DnsName::parse(d_.host);
  DnsName services = DnsName::parse("_services._dns-sd._udp");
  type_ = join({&type, &domain});
  instance_ = join({&instance, &type, &domain});
  host_ = join({&host, &domain});
  enumeration_ = join({&services, &domain});
}

void ServiceRecords::rename(int attempt) {
  // Numbers start from the base names, so repeated renames give Shop (2), then Shop (3), not Shop
  // (2) (3).
  d_.instance = fmt::format("{} ({})", baseInstance_, attempt);
  d_.host = fmt::format("{}-{}", baseHost_, attempt);
  nameRecords();
}

std::vector<Record> ServiceRecords::addressRecords(const std::vector<ip::address>& ifaceAddrs) const {
  // Configured addresses replace the interface's; the two lists are not merged.
  const auto& addrs = d_.addresses.empty() ? ifaceAddrs : d_.addresses;
  std::vector<Record> out;
  for (const auto& a : addrs) {
    if (a.is_loopback()) continue;
    if (auto v4 = asIPv4(a))
      addOnce(out, addressRecord(host_, v4->to_bytes(), kHostRecordTTL, true));
    else
      addOnce(out, addressRecord(host_, a.to_v6().to_bytes(), kHostRecordTTL, true));
  }
  return out;
}

Record ServiceRecords::srv() const { return srvRecord(instance_, d_.port, host_, kHostRecordTTL); }
Record ServiceRecords::txt() const { return emptyTxtRecord(instance_, kSharedRecordTTL); }
Record ServiceRecords::servicePtr(std::uint32_t ttl) const { return ptrRecord(type_, instance_, ttl); }
Record ServiceRecords::enumerationPtr() const { return ptrRecord(enumeration_, type_, kSharedRecordTTL); }

Message ServiceRecords::announcement(const std::vector<ip::address>& ifaceAddrs) const {
  Message m;
  m.flags = kFlagsAuthoritativeResponse;
  m.answers = {servicePtr(kSharedRecordTTL), enumerationPtr(), srv(), txt()};
  for (auto& r : addressRecords(ifaceAddrs)) m.answers.push_back(std::move(r));
  return m;
}

Message ServiceRecords::goodbye() const {
  Message m;
  m.flags = kFlagsAuthoritativeResponse;
  // TTL 0 withdraws only the pointer that lists the instance; the host, SRV and TXT records are
  // left to expire in caches.
  m.answers = {servicePtr(0)};
  return m;
}

Message ServiceRecords::probe(const std::vector<ip::address>& ifaceAddrs) const {
  Message m;
  // ANY asks for whatever records exist under either name, and the top bit of a question's class
  // asks for a unicast reply.
  m.questions = {{host_, rrtype::kANY, static_cast<std::uint16_t>(kClassIN | kClassTopBit)},
                 {instance_, rrtype::kANY, static_cast<std::uint16_t>(kClassIN | kClassTopBit)}};
  m.authorities = {srv(), txt()};
  for (auto& r : addressRecords(ifaceAddrs)) m.authorities.push_back(std::move(r));
  return m;
}

std::optional<Reply> ServiceRecords::answer(const Message& query, std::uint16_t fromPort,
                                            const std::vector<ip::address>& ifaceAddrs) const {
  std::vector<Record> answers, extra;
  // Cleared by a matching question that lacks the unicast bit, so one such question is enough to
  // send the whole reply to the group.
  bool allUnicast = true;
  auto addrs = addressRecords(ifaceAddrs);
  auto hasType = [&](std::uint16_t t) {
    return std::any_of(addrs.begin(), addrs.end(), [&](const Record& r) { return r.type == t; });
  };
  auto hostNsec = [&] {
    std::vector<std::uint16_t> types;
    if (hasType(rrtype::kA)) types.push_back(rrtype::kA);
    if (hasType(rrtype::kAAAA)) types.push_back(rrtype::kAAAA);
    return nsecRecord(host_, types, kSharedRecordTTL);
  };
  // Bounds the work for one query; the 17th question and later ones are ignored.
  std::size_t n = std::min<std::size_t>(query.questions.size(), 16);
  for (std::size_t i = 0; i < n; ++i) {
    const auto& q = query.questions[i];
    if (!classMatches(q.klass)) continue;
    bool asked = false;
    if (q.name.sameAs(type_) && typeMatches(q.type, rrtype::kPTR)) {
      asked = true;
      addOnce(answers, servicePtr(kSharedRecordTTL));
      addOnce(extra, srv());
      addOnce(extra, txt());
      for (const auto& r : addrs) addOnce(extra, r);
    } else if (q.name.sameAs(enumeration_) && typeMatches(q.type, rrtype::kPTR)) {
      asked = true;
      addOnce(answers, enumerationPtr());
    } else if (q.name.sameAs(instance_)) {
      if (typeMatches(q.type, rrtype::kSRV)) {
        asked = true;
        addOnce(answers, srv());
        for (const auto& r : addrs) addOnce(extra, r);
      }
      if (typeMatches(q.type, rrtype::kTXT)) {
        asked = true;
        addOnce(answers, txt());
      }
    } else if (q.name.sameAs(host_)) {
      asked = true;
      for (const auto& r : addrs)
        if (typeMatches(q.type, r.type)) addOnce(answers, r);
      // The NSEC record lists the address types the host has, so an AAAA question for an IPv4-only
      // host gets a definite no instead of silence.
      if ((q.type == rrtype::kA && !hasType(rrtype::kA)) || (q.type == rrtype::kAAAA && !hasType(rrtype::kAAAA)) ||
          q.type == rrtype::kANY)
        addOnce(extra, hostNsec());
    }
    if (asked && (q.klass & kClassTopBit) == 0) allUnicast = false;
  }
  std::erase_if(answers, [&](const Record& r) { return knownToAsker(query, r); });
  // Runs after the answers are filtered, so that a record still being sent as an answer is not
  // repeated here.
  std::erase_if(extra, [&](const Record& r) {
    return std::find(answers.begin(), answers.end(), r) != answers.end() || knownToAsker(query, r);
  });
  // Extras alone still make a reply: the AAAA case above has no answer, only an NSEC record.
  if (answers.empty() && extra.empty()) return std::nullopt;

  Reply reply;
  reply.message.flags = kFlagsAuthoritativeResponse;
  reply.message.answers = std::move(answers);
  reply.message.additionals = std::move(extra);
  if (fromPort != 5353) {
    // A plain DNS client: it matches the answer by ID and question and
    // caches nothing of the multicast rules.
    reply.unicast = true;
    reply.message.id = query.id;
    reply.message.questions = std::vector<Question>(query.questions.begin(), query.questions.begin() + n);
    for (auto* section : {&reply.message.answers, &reply.message.additionals})
      for (auto& r : *section) {
        r.ttl = std::min(r.ttl, kLegacyUnicastTTL);
        // In a record this bit tells multicast DNS caches to flush; a plain client would read it
        // as part of an unknown class.
        r.klass = static_cast<std::uint16_t>(r.klass & ~kClassTopBit);
      }
  } else {
    reply.unicast = allUnicast;
  }
  return reply;
}

bool ServiceRecords::conflictsWith(const Message& response, const std::vector<ip::address>& ownAddrs) const {
  auto ours = addressRecords(ownAddrs);
  ours.push_back(srv());
  ours.push_back(txt());
  for (const auto* section : {&response.answers, &response.additionals}) {
    for (const auto& r : *section) {
      // TTL 0 withdraws a record, so it claims nothing.
      if (r.ttl == 0) continue;
      bool unique = r.name.sameAs(host_) || r.name.sameAs(instance_);
      if (!unique) continue;
      if (r.type != rrtype::kA && r.type != rrtype::kAAAA && r.type != rrtype::kSRV && r.type != rrtype::kTXT)
        continue;
      // TTL and class stay out of the comparison, since they may differ for the same data.
      bool mine = std::any_of(ours.begin(), ours.end(), [&](const Record& o) {
        return o.type == r.type && o.rdata == r.rdata && o.name.sameAs(r.name);
      });
      if (!mine) return true;
    }
  }
  return false;
}

}  // namespace wendrift::modules::bonjour
