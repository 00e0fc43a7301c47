#pragma once
// The inspector's copy of one body: the first bytes up to a limit, and the
// count of every byte that passed.

#include <cstdint>
#include <string>
#include <string_view>

namespace wendrift::modules::proxy {

struct BodyCopy {
  explicit BodyCopy(std::int64_t limit) : limit(limit < 0 ? 0 : limit) {}

  void add(std::string_view bytes) {
    total += static_cast<std::int64_t>(bytes.size());
    if (exceeded) return;
    auto room = static_cast<std::size_t>(limit) - buf.size();
    buf.append(bytes.substr(0, room));
    // A body of exactly the limit may have been cut, so it is not saved.
    if (buf.size() >= static_cast<std::size_t>(limit)) exceeded = true;
  }
  bool saved() const { return !buf.empty() && !exceeded; }

  std::int64_t limit;
  std::string buf;
  bool exceeded = false;
  std::int64_t total = 0;
};

}  // namespace wendrift::modules::proxy
