/*
 * Polls the daemon once per update and draws the answer. LiveView::update makes the call named by
 * method(), recovers a lost connection and hands the parsed JSON to the subclass's show, which
 * redraws the screen, prints lines or writes JSON events. Between updates the base class keeps the
 * count of failed reconnects, and the subclasses keep the request ids already printed and the last
 * counts sent, so that a stream does not repeat them.
 */
#include "cli/quick/live_view.hpp"

#include <map>
#include <optional>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/json.hpp"
#include "base/time.hpp"
#include "cli/quick/forward.hpp"
#include "models/captured.hpp"

namespace wendrift::cli::quick {

namespace bj = boost::json;

namespace {

// Counts failed reconnects in a row, not failed calls: the first two let the view go on, the third
// ends it.
constexpr int kMaxFailures = 3;

// Nothing means that the call threw, which update takes as a lost link. A reply that does not
// parse comes back as null and causes no reconnect.
std::optional<bj::value> callJSON(client::Client& c, const char* method) {
  std::string raw;
  try {
    raw = c.call(method);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A daemon that sends no result still answered.
  return json::tryParse(raw).value_or(bj::value(nullptr));
}

// A list of records, or nothing when any element does not decode.
template <class T>
std::optional<std::vector<T>> decodeList(const bj::value& v) {
  if (v.is_null()) return std::vector<T>{};
  if (!v.is_array()) return std::nullopt;
  std::vector<T> out;
  try {
    for (const auto& e : v.as_array()) out.push_back(bj::value_to<T>(e));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return out;
}

struct RespInfo {
  int statusCode = 0;
  std::chrono::nanoseconds duration{0};
  std::int64_t bodyBytes = 0;
};

// A failed call or an undecodable list gives an empty map: the screen then shows "..." for each
// request, and the stream holds them back until a later update.
std::map<std::string, RespInfo> responsesByRequest(client::Client& c) {
  std::map<std::string, RespInfo> out;
  auto answer = callJSON(c, "request-inspector.get-responses");
  if (!answer) return out;
  auto list = decodeList<models::CapturedResponse>(*answer);
  if (!list) return out;
  for (const auto& r : *list) out[r.requestId] = {r.statusCode, r.duration, r.bodyBytes};
  return out;
}

}  // namespace

LiveView::LiveView(std::vector<std::string> header, bool interactive, ViewOutput out, Relink relink)
    : header_(std::move(header)), interactive_(interactive), out_(std::move(out)), relink_(std::move(relink)) {}

void LiveView::print(const std::string& text) const {
  std::fwrite(text.data(), 1, text.size(), out_.out);
  std::fflush(out_.out);
}

void LiveView::drawTop(const std::string& title) const {
  // Cursor to the top left, then clear to the end of the screen.
  std::string s = "\033[H\033[J";
  for (const auto& l : header_) s += l + "\n";
  if (!header_.empty()) s += "\n";
  s += title + "\n\n";
  print(s);
}

bool LiveView::update(client::Client& c, const std::string& projectId) {
  auto answer = callJSON(c, method());
  if (answer) {
    failures_ = 0;
  } else {
    try {
      c.reconnect();
    } catch (const std::exception&) {
      ++failures_;
      return failures_ < kMaxFailures;
    }
    failures_ = 0;
    std::fputs("Reconnected to daemon\n", out_.err);
    std::fflush(out_.err);
    // The old connection took the quick project with it; a view over a
    // tunnel that no longer exists must not look alive.
    if (relink_ && !relink_(c)) return false;
    // After the relink, so that the project is owned again, and before the repeated call, so that
    // its answer comes from a connection already set up.
    afterReconnect(c);
    answer = callJSON(c, method());
    // The link itself is back, so a second failed call only skips this drawing.
    if (!answer) return true;
  }
  show(c, projectId, *answer);
  return true;
}

void RequestView::afterReconnect(client::Client& c) {
  try {
    c.call("request-inspector.enable");
  } catch (const std::exception&) {
  }
}

void RequestView::show(client::Client& c, const std::string& projectId, const bj::value& answer) {
  auto requests = decodeList<models::CapturedRequest>(answer);
  if (!requests) return;
  auto responses = responsesByRequest(c);

  if (interactive_) {
    int width = out_.width ? out_.width() : 0;
    if (width < 1) width = 80;
    drawTop("Requests (Ctrl+C to stop):");
    std::string s;
    std::size_t rows = 0;
    for (const auto& r : *requests) {
      if (r.projectId != projectId) continue;
      // Counted after the project check, so requests of other projects take no row; the eleventh
      // match ends the loop.
      if (rows++ == kMaxRows) break;
      auto resp = responses.find(r.id);
      std::string status = resp == responses.end() ? "..." : std::to_string(resp->second.statusCode);
      std::string line = fmt::format("{} {:>6} {:>3}  {}", formatClock(r.timestamp), r.method, status, r.path);
      // Leaves the last column free: at width 40 a line is cut to 39 bytes.
      if (line.size() >= static_cast<std::size_t>(width)) line.resize(static_cast<std::size_t>(width - 1));
      s += line + "\n";
    }
    print(s);
    return;
  }

  // Walks the list from its end so that, with the newest first, the lines come out oldest first.
  for (auto it = requests->rbegin(); it != requests->rend(); ++it) {
    const auto& r = *it;
    if (r.projectId != projectId || seen_.count(r.id)) continue;
    auto resp = responses.find(r.id);
    // Not marked as seen, so an unfinished request is printed by the update that finds its
    // response.
    if (resp == responses.end()) continue;
    const auto& info = resp->second;
    if (out_.writer.isJSON()) {
      out_.writer.jsonLine(bj::object{
          {"event", "request"},
          {"time", formatRFC3339(r.timestamp)},
          {"method", r.method},
          {"status", info.statusCode},
          {"path", r.path},
          {"duration_ms", std::chrono::duration_cast<std::chrono::milliseconds>(info.duration).count()},
          {"response_bytes", info.bodyBytes},
      });
    } else {
      print(fmt::format("{} {:>6} {:>3}  {}\n", formatClock(r.timestamp), r.method, info.statusCode, r.path));
    }
    seen_.insert(r.id);
  }
  // Above 20 ids, forget those the daemon no longer lists. Ids still listed must stay, or their
  // requests would be printed again.
  if (seen_.size() > 2 * kMaxRows) {
    std::set<std::string> current;
    for (const auto& r : *requests)
      if (r.projectId == projectId) current.insert(r.id);
    std::erase_if(seen_, [&](const std::string& id) { return !current.count(id); });
  }
}

void ConnectionView::show(client::Client&, const std::string& projectId, const bj::value& answer) {
  if (!answer.is_array() && !answer.is_null()) return;
  std::int64_t active = 0, total = 0;
  if (answer.is_array()) {
    for (const auto& row : answer.as_array()) {
      auto* o = row.if_object();
      // A malformed row returns before anything is drawn, so partial sums are not shown.
      if (!o) return;
      auto* p = o->if_contains("project_id");
      if (p && !p->is_string()) return;
      // A missing count adds nothing; one of a wrong type rejects the whole answer, even in
      // another project's row.
      auto count = [&](const char* key, std::int64_t& sum) {
        auto* v = o->if_contains(key);
        if (!v) return true;
        if (!v->is_int64() && !v->is_uint64()) return false;
        if (p && p->as_string() == projectId) sum += v->to_number<std::int64_t>();
        return true;
      };
      if (!count("active", active) || !count("total", total)) return;
    }
  }

  if (out_.writer.isJSON()) {
    // Both last values start at -1, so the first update reports even 0 and 0.
    if (active == lastActive_ && total == lastTotal_) return;
    out_.writer.jsonLine(bj::object{{"event", "connections"}, {"time", nowRFC3339()}, {"active", active}, {"total", total}});
    lastActive_ = active;
    lastTotal_ = total;
    return;
  }
  if (interactive_) drawTop("Connections (Ctrl+C to stop):");
  print(fmt::format("  Active: {}    Total: {}\n", active, total));
}

}  // namespace wendrift::cli::quick
