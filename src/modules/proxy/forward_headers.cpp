/*
 * Turns a client's request head into the head sent to the target. buildOutgoing copies the fields,
 * lets the route's rules edit the copy, strips hop-by-hop fields and only then writes the protocol
 * switch, X-Forwarded-For and body framing, so neither client nor rules have the last word on
 * framing. A route without rules can leave the X-Forwarded fields outside the head, in the
 * caller's ForwardedFields.
 */
#include "modules/proxy/forward_headers.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/container/small_vector.hpp>

#include "configstore/header_template.hpp"
#include "forwarding/header_rules.hpp"

namespace wendrift::modules::proxy {

namespace http = boost::beast::http;
using boost::beast::iequals;

namespace {

// Compares whole list members, ignoring case: "keep-alive, Upgrade" contains "upgrade", while
// "upgrades" does not.
bool listsToken(boost::beast::string_view list, std::string_view token) {
  for (auto t : http::token_list(list))
    if (iequals(t, token)) return true;
  return false;
}

// A pass over a head's few fields costs less than a search of their tree.
bool listsToken(const http::fields& f, http::field name, std::string_view token) {
  // Goes on past a field that lacks the token, since Connection and TE may be repeated.
  for (const auto& field : f)
    if (field.name() == name && listsToken(field.value(), token)) return true;
  return false;
}

std::string hostOnly(std::string_view peer) {
  auto colon = peer.rfind(':');
  if (colon != std::string_view::npos) peer = peer.substr(0, colon);
  if (peer.size() >= 2 && peer.front() == '[' && peer.back() == ']') peer = peer.substr(1, peer.size() - 2);
  return std::string(peer);
}

}  // namespace

std::string upgradeType(const http::fields& f) {
  if (!listsToken(f, http::field::connection, "upgrade")) return "";
  return std::string(f[http::field::upgrade]);
}

void removeHopByHop(http::fields& f) {
  // The names point into the Connection fields' values, which stay in place
  // while other fields go; Connection itself goes last, with the fixed list.
  boost::container::small_vector<boost::beast::string_view, 4> named;
  // "connection" as a listed name is skipped: erasing that field in the loop below would free the
  // text the other names view.
  for (const auto& field : f)
    if (field.name() == http::field::connection)
      for (auto t : http::token_list(field.value()))
        if (!iequals(t, "connection")) named.push_back(t);
  for (auto n : named) f.erase(n);
  forwarding::eraseFields(f, forwarding::kRequestHopByHop);
}

namespace {

constexpr std::string_view kForwardedFor = "X-Forwarded-For";
constexpr std::string_view kReplaced[] = {"X-Forwarded-Host", "X-Forwarded-Proto", "X-Forwarded-Port"};

bool named(const http::fields::value_type& f, std::string_view name) {
  // Beast reports unknown for names outside its own list, so the enum and the length settle most
  // fields before any text is compared.
  return f.name() == http::field::unknown && f.name_string().size() == name.size() && iequals(f.name_string(), name);
}

// Set further down whatever the client sent: copying them would only mean
// erasing them again.
bool replacedLater(const http::fields::value_type& f) {
  if (f.name() == http::field::content_length) return true;
  for (auto name : kReplaced)
    if (named(f, name)) return true;
  return false;
}

void appendList(std::string& list, std::string_view value) {
  if (!list.empty()) list += ", ";
  list += value;
}

}  // namespace

void buildOutgoing(http::request_header<>& out, const http::request_header<>& in, const Route& route,
                   Scheme scheme, const std::string& port, const std::string& peer, bool chunked,
                   std::optional<std::uint64_t> contentLength, ForwardedFields* beside) {
  out.method_string(in.method_string());
  out.target(in.target());
  out.version(11);
  // Without rules nothing but the client touches X-Forwarded-For, so its
  // values are gathered on the way instead of looked up afterwards.
  const bool rules = !route.headers.empty();
  // Rules act on the head, so with rules the X-Forwarded fields must be in it.
  if (rules) beside = nullptr;
  std::string ownForwardedFor;
  std::string& forwardedFor = beside ? beside->forwardedFor() : ownForwardedFor;
  auto forwarded = [&out, beside](std::string_view name, std::string_view value) {
    if (beside)
      beside->add(name, value);
    else
      out.insert(http::field::unknown, name, value);
  };
  // Acted on only after the loop, because more X-Forwarded-For fields may follow the Connection
  // field that names it.
  bool forwardedForIsHopByHop = false;  // Connection names it, so the client's values go
  for (const auto& f : in) {
    if (replacedLater(f)) continue;
    if (!rules && named(f, kForwardedFor)) {
      appendList(forwardedFor, f.value());
      continue;
    }
    if (f.name() == http::field::connection && listsToken(f.value(), kForwardedFor)) forwardedForIsHopByHop = true;
    out.insert(f.name(), f.name_string(), f.value());
  }
  if (forwardedForIsHopByHop) forwardedFor.clear();
  const std::string_view clientHost = forwarding::firstValue(in, http::field::host);
  forwarded(kReplaced[0], clientHost);
  forwarded(kReplaced[1], schemeName(scheme));
  forwarded(kReplaced[2], port);

  forwarding::FieldsTarget target(out);
  if (rules) {
    configstore::HeaderVariables vars{{std::string(configstore::kVarTargetHost), route.targetHost},
                                      {std::string(configstore::kVarOriginalHost), std::string(clientHost)}};
    configstore::applyHeaders(route.headers, vars, target);
  }

  // Both are read after the rules, which may change them, and before the removal, which erases the
  // fields they come from.
  std::string upType = upgradeType(out);
  bool teTrailers = listsToken(out, http::field::te, "trailers");
  removeHopByHop(out);
  if (teTrailers) out.set(http::field::te, "trailers");
  // Connection returns with "Upgrade" alone; other tokens the client listed are gone.
  if (!upType.empty()) {
    out.set(http::field::connection, "Upgrade");
    out.set(http::field::upgrade, upType);
  }

  // A rule that removed X-Forwarded-For keeps it out.
  if (!target.forwardedForRemoved()) {
    if (rules) {
      auto range = out.equal_range(kForwardedFor);
      for (auto it = range.first; it != range.second; ++it) appendList(forwardedFor, it->value());
      out.erase(kForwardedFor);
    }
    appendList(forwardedFor, hostOnly(peer));
    // Must follow the last append: ForwardedFields keeps a view of this string, and growing it
    // could move the text.
    forwarded(kForwardedFor, forwardedFor);
  }

  // The client's length was not copied, but a rule may have set one. Chunked wins over a length,
  // and a zero or absent length adds no field.
  if (rules) out.erase(http::field::content_length);
  if (chunked)
    out.insert(http::field::transfer_encoding, "chunked");
  else if (contentLength && *contentLength > 0)
    out.insert(http::field::content_length, std::to_string(*contentLength));
}

}  // namespace wendrift::modules::proxy
