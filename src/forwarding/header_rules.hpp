#pragma once
// Header handling shared by the local proxy and the tunnel forwarder: the
// header rules applied to Beast fields, the hop-by-hop lists, and the
// joined header map a captured exchange records.

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

#include <boost/beast/http/fields.hpp>

#include "configstore/header_template.hpp"
#include "models/captured.hpp"

namespace wendrift::forwarding {

// Known field names, each looked up by its number.
class FieldSet {
 public:
  constexpr FieldSet(std::initializer_list<boost::beast::http::field> names) {
    for (auto n : names) in_[static_cast<std::size_t>(n)] = true;
  }
  constexpr bool contains(boost::beast::http::field f) const { return in_[static_cast<std::size_t>(f)]; }

 private:
  std::array<bool, static_cast<std::size_t>(boost::beast::http::field::xref) + 1> in_{};
};

// Dropped by the local proxy from the request it forwards, together with
// the names Connection lists; a protocol switch keeps its own.
inline constexpr FieldSet kRequestHopByHop = {
    boost::beast::http::field::connection,          boost::beast::http::field::proxy_connection,
    boost::beast::http::field::keep_alive,          boost::beast::http::field::proxy_authenticate,
    boost::beast::http::field::proxy_authorization, boost::beast::http::field::te,
    boost::beast::http::field::trailer,             boost::beast::http::field::transfer_encoding,
    boost::beast::http::field::upgrade};
// Dropped by the tunnel forwarder from a target's answer; "Upgrade" is not one.
inline constexpr FieldSet kAnswerHopByHop = {
    boost::beast::http::field::connection,          boost::beast::http::field::keep_alive,
    boost::beast::http::field::proxy_authenticate,  boost::beast::http::field::proxy_authorization,
    boost::beast::http::field::te,                  boost::beast::http::field::trailer,
    boost::beast::http::field::transfer_encoding};

// One pass over the fields by their known names, where erasing each name
// searched the fields' tree with case-blind string compares.
void eraseFields(boost::beast::http::fields& f, const FieldSet& names);

// The first value of a known field, or empty, as operator[] gives it; a
// pass over a head's few fields costs less than a search of their tree.
std::string_view firstValue(const boost::beast::http::fields& f, boost::beast::http::field name);

// Header rules applied to Beast fields. Remembers whether a rule removed
// X-Forwarded-For (and no later rule set it again).
class FieldsTarget : public configstore::HeaderTarget {
 public:
  explicit FieldsTarget(boost::beast::http::fields& f) : f_(f) {}
  void setHost(const std::string& host) override;
  void set(const std::string& name, const std::string& value) override;
  void append(const std::string& name, const std::string& value) override;
  void remove(const std::string& name) override;
  bool forwardedForRemoved() const { return xffRemoved_; }

 private:
  boost::beast::http::fields& f_;
  bool xffRemoved_ = false;
};

// A known field's name in lower case, as the records keep it.
std::string_view lowerFieldName(boost::beast::http::field name);
// Header names in lower case to their values joined by ", ", without the
// names in skip (lower case).
models::Headers headerMap(const boost::beast::http::fields& f, std::initializer_list<std::string_view> skip);
// Adds one more field to such a map; lowerName is its name in lower case.
void addToHeaderMap(models::Headers& map, std::string lowerName, std::string_view value);

}  // namespace wendrift::forwarding
