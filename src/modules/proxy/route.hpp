#pragma once
// Which local endpoint serves a requested host name on a listener's scheme.
// A table is built from the store in one pass, never changed afterwards,
// and replaced whole; request and handshake tasks read it without a lock.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/url/url.hpp>

#include "configstore/header_template.hpp"
#include "configstore/records.hpp"
#include "configstore/store.hpp"
#include "forwarding/scheme.hpp"
#include "forwarding/target_address.hpp"

namespace wendrift::modules::proxy {

using forwarding::Scheme;

struct Route {
  std::string domain;  // the endpoint's URL lower-cased; a wildcard keeps its "*."
  bool isWildcard = false;
  Scheme scheme = Scheme::Http;  // of the listener that serves it
  boost::urls::url targetURL;
  std::string targetBase;  // scheme://host[:port] of targetURL, as captures record it
  std::string targetHost;  // without port or IPv6 brackets
  forwarding::TargetAddress target;  // what connections to the target are dialled and pooled by
  std::string projectId;
  std::string serviceId;
  int endpointIdx = 0;
  std::vector<configstore::CompiledHeader> headers;  // disabled rules kept, skipped at use
  std::vector<configstore::BasicAuth> basicAuth;
  bool inspect = true;
};

struct ParsedHost {
  std::string name;   // lower-cased, port removed
  std::string group;  // the last two labels of name, or name itself
};

// Removes a port (also after a bracketed IPv6 literal) and lower-cases.
ParsedHost parseHost(std::string_view host);

class RouteTable {
 public:
  using Routes = std::vector<std::shared_ptr<const Route>>;

  // The routes of the projects the store shows.
  static std::shared_ptr<const RouteTable> build(const configstore::Store& store);
  static std::shared_ptr<const RouteTable> build(const configstore::ProjectMap& projects);

  // An exact name first, then the wildcard with the longest base; null when none.
  std::shared_ptr<const Route> lookup(std::string_view host, Scheme scheme) const;
  // The same without a count of its own: the route lives as long as the table.
  const Route* find(std::string_view host, Scheme scheme) const;
  // By the scheme's name; none for a name that is no scheme.
  std::shared_ptr<const Route> lookup(std::string_view host, std::string_view scheme) const;
  // Routes by domain group, each list in the order the routes were added.
  const std::map<std::string, Routes, std::less<>>& byGroup() const { return byGroup_; }

 private:
  const std::shared_ptr<const Route>* match(std::string_view host, Scheme scheme) const;

  std::map<std::string, Routes, std::less<>> byGroup_;
};

// lookup on a table that may not exist yet.
std::shared_ptr<const Route> lookup(const std::shared_ptr<const RouteTable>& table, std::string_view host,
                                    Scheme scheme);
std::shared_ptr<const Route> lookup(const std::shared_ptr<const RouteTable>& table, std::string_view host,
                                    std::string_view scheme);

// The proxy's current table, swapped whole. Each thread keeps the table it
// read last and reads the cell again only once it was replaced: loading an
// atomic shared_ptr locks it and counts a reference, and every loop's
// requests writing those shared lines cost them each other's caches.
class RouteCell {
 public:
  struct ThreadView;

  // A request's hold on the table as its thread sees it.
  class Held {
   public:
    Held() = default;
    explicit Held(ThreadView* v) : view_(v) {}
    Held(Held&& o) noexcept : view_(std::exchange(o.view_, nullptr)) {}
    Held& operator=(Held&& o) noexcept;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();
    const RouteTable* get() const;

   private:
    ThreadView* view_ = nullptr;
  };

  RouteCell();
  std::shared_ptr<const RouteTable> load() const { return table_.load(std::memory_order_acquire); }
  Held hold() const;
  void replace(std::shared_ptr<const RouteTable> table);

 private:
  std::atomic<std::shared_ptr<const RouteTable>> table_;
  // Unique across all cells, so a view never takes a new cell at a dead
  // one's address for it.
  std::atomic<std::uint64_t> version_;
};

}  // namespace wendrift::modules::proxy
