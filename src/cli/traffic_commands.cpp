/*
 * Shows and controls the daemon's captured HTTP traffic. Plain subcommands share one client opened
 * in trafficCmd, while get and watch open their own. Listing fetches requests and responses
 * separately and joins them into rows; watching does the same join one pair at a time as
 * notifications arrive. Both use parseTrafficFilter and trafficLine, so filters and columns agree
 * between them. Watch's handlers run on the client's reader thread, while the main thread only
 * waits for an interrupt or a lost connection.
 */
#include "cli/traffic_commands.hpp"

#include <charconv>
#include <cstdio>
#include <map>
#include <mutex>

#include <boost/json.hpp>

#include "app/cli.hpp"
#include "app/daemon_control.hpp"
#include "base/json.hpp"
#include "base/params.hpp"
#include "cli/daemon_calls.hpp"
#include "cli/dispatch.hpp"
#include "cli/formats.hpp"
#include "cli/interrupt.hpp"
#include "models/captured.hpp"
#include "output/tab_aligner.hpp"

namespace wendrift::cli {

namespace bj = boost::json;
using inspectorexport::Filter;
using inspectorexport::Summary;

namespace {

using namespace std::chrono_literals;

const std::string kGetUsage = "Usage: wendrift traffic get <id> [--format markdown|curl|http|har|json] [--redact]\n";

// An answer that does not decode is an empty list.
template <typename T>
std::vector<T> listOf(const std::string& raw) {
  // One element that does not convert discards the whole list, including the elements converted
  // before it.
  std::vector<T> out;
  try {
    auto v = json::tryParse(raw);
    if (!v || !v->is_array()) return {};
    for (const auto& item : v->as_array()) out.push_back(bj::value_to<T>(item));
  } catch (const std::exception&) {
    return {};
  }
  return out;
}

template <typename T>
std::optional<T> decoded(const std::string& params) {
  // Text that does not parse and JSON of the wrong shape both come back as nullopt, which the
  // Watch handlers take as a notification to skip.
  try {
    auto v = json::tryParse(params);
    if (!v) return std::nullopt;
    return bj::value_to<T>(*v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The status answer's fields; what is missing or mistyped reads as 0.
struct CaptureStatus {
  bool enabled = false;
  std::int64_t entries = 0, memoryUsed = 0, diskUsed = 0;
};

CaptureStatus readStatus(const std::string& raw) {
  CaptureStatus s;
  auto v = json::tryParse(raw);
  if (!v || !v->is_object()) return s;
  const auto& o = v->as_object();
  // Each number has its own try, so one mistyped field reads as 0 without losing the others.
  auto number = [&](const char* key) -> std::int64_t {
    try {
      return params::optionalInt(o, key).value_or(0);
    } catch (const std::exception&) {
      return 0;
    }
  };
  // Anything but a real boolean leaves capture shown as off.
  if (auto* e = o.if_contains("enabled"); e && e->is_bool()) s.enabled = e->get_bool();
  s.entries = number("entries");
  s.memoryUsed = number("memory_used");
  s.diskUsed = number("disk_used");
  return s;
}

// A failed call counts as off. The answer only picks which hint or error text to print, so callers
// need not handle an exception.
bool captureEnabled(client::Client& c) {
  try {
    return readStatus(c.call("request-inspector.status")).enabled;
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<Summary> listExchanges(client::Client& c, const Filter& filter) {
  // The lists come from two calls, so an exchange captured between them can have its response here
  // without its request.
  auto requests = listOf<models::CapturedRequest>(callOrFatal(c, "request-inspector.get-requests"));
  auto responses = listOf<models::CapturedResponse>(callOrFatal(c, "request-inspector.get-responses"));
  return inspectorexport::joinExchanges(requests, responses, filter);
}

void simple(client::Client& c, const output::Writer& out, const char* method, const char* done) {
  std::string raw = callOrFatal(c, method);
  if (out.isJSON())
    out.json(raw);
  else
    out.success(done);
}

void statusView(client::Client& c, const output::Writer& out) {
  std::string raw = callOrFatal(c, "request-inspector.status");
  if (out.isJSON()) {
    out.json(raw);
    return;
  }
  auto s = readStatus(raw);
  out.keyValue({{"Capture", s.enabled ? "on" : "off"},
                {"Entries", std::to_string(s.entries)},
                {"Memory", humanBytes(s.memoryUsed)},
                {"Disk", humanBytes(s.diskUsed)}});
}

void listView(client::Client& c, const std::vector<std::string>& words, const output::Writer& out) {
  // 20 is the value of last when the words give no usable --last.
  auto rows = listExchanges(c, parseTrafficFilter(words, 20));
  if (out.isJSON()) {
    // One JSON object per line, so no rows means no output at all, and the hint below is not
    // printed.
    for (const auto& r : rows) out.jsonLine(bj::value_from(r));
    return;
  }
  if (rows.empty()) {
    // The daemon is asked for its capture state only when the list is empty, to tell "nothing yet"
    // from "switched off".
    printErr(captureEnabled(c) ? "No captured traffic yet.\n"
                               : "No captured traffic. Capture is off. Enable it with: wendrift traffic enable\n");
    return;
  }
  // Rows are gathered and aligned together, so the text is written in one go after the last row.
  output::TabAligner aligner;
  aligner.write("ID\tTIME\tMETHOD\tSTATUS\tDUR\tPATH\tHOST\n");
  for (const auto& r : rows) aligner.write(trafficLine(r) + "\n");
  std::string text = aligner.flush();
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The id, the format and redaction, read from get's words.
struct GetArgs {
  std::string id, format;
  bool redact = false;
};

// The first word without a leading "-" is the id, and later ones are ignored. "abc --format har
// --redact" gives the id abc, the format har and redaction on; a --format with nothing after it
// changes nothing.
GetArgs parseGetArgs(const std::vector<std::string>& words) {
  GetArgs a;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--format") {
      if (i + 1 < words.size()) a.format = words[++i];
    } else if (w == "--redact") {
      a.redact = true;
    } else if (!w.empty() && w[0] != '-' && a.id.empty()) {
      a.id = w;
    }
  }
  return a;
}

void getView(bool devMode, const std::vector<std::string>& words, const output::Writer& out) {
  auto a = parseGetArgs(words);
  if (a.id.empty()) failWith(kGetUsage);
  auto c = app::getClient(devMode);
  // JSON output overrides --format; with neither, the format is markdown.
  std::string format = out.isJSON() ? "json" : a.format.empty() ? "markdown" : a.format;
  bj::object params{{"id", a.id}, {"format", format}, {"redact", a.redact}, {"include_response", true}};
  std::string raw;
  try {
    raw = c->call("request-inspector.export", paramsOf(params));
  } catch (const std::exception& e) {
    // Capture being off is the likelier cause to tell the user about, so it is checked before the
    // original error is reported.
    if (!captureEnabled(*c)) failWith("Inspector is off. Run: wendrift traffic enable\n");
    app::fatal(e);
  }
  c->close();
  std::string content;
  try {
    auto v = json::tryParse(raw);
    if (v && v->is_object()) content = params::optionalString(v->as_object(), "content").value_or("");
  } catch (const std::exception&) {
  }
  // Written by length and with no newline added, so the exported content reaches stdout byte for
  // byte.
  std::fwrite(content.data(), 1, content.size(), stdout);
  std::fflush(stdout);
}

// Joins each response with the request seen before it and prints the row
// when it passes the filter.
class Watch {
 public:
  // The writer is held by reference and must outlive this object and the handlers that share it.
  Watch(Filter filter, const output::Writer& out) : filter_(std::move(filter)), out_(out) {}

  void onRequest(const std::string& params) {
    auto r = decoded<models::CapturedRequest>(params);
    if (!r) return;
    std::lock_guard lock(mu_);
    // A second request with the same id replaces the first.
    pending_[r->id] = std::move(*r);
  }

  void onResponse(const std::string& params) {
    auto resp = decoded<models::CapturedResponse>(params);
    if (!resp) return;
    std::optional<models::CapturedRequest> req;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(resp->requestId);
      // A response whose request was not seen, for instance one sent before watching began, is
      // dropped.
      if (it == pending_.end()) return;
      // Moved out and erased under the lock, so a request is paired at most once, and the printing
      // below runs without holding the lock.
      req = std::move(it->second);
      pending_.erase(it);
    }
    // A join of one request with one response applies the same filter as the list view. When the
    // filter rejects the pair the loop has no rows and nothing prints.
    for (const auto& row : inspectorexport::joinExchanges({*req}, {*resp}, filter_)) {
      if (out_.isJSON()) {
        // The event name is put in first, so it leads the line, and the row's fields follow at the
        // same level.
        bj::object event{{"event", "exchange"}};
        bj::value fields = bj::value_from(row);
        for (auto& [k, v] : fields.as_object()) event[k] = v;
        out_.jsonLine(event);
      } else {
        output::TabAligner aligner;
        aligner.write(trafficLine(row) + "\n");
        std::string text = aligner.flush();
        std::fwrite(text.data(), 1, text.size(), stdout);
        // Flushed after each row, since stdout into a pipe is buffered and a live view would lag
        // behind.
        std::fflush(stdout);
      }
    }
  }

 private:
  const Filter filter_;
  const output::Writer& out_;
  std::mutex mu_;
  std::map<std::string, models::CapturedRequest> pending_;
};

void watchView(bool devMode, const std::vector<std::string>& words, const output::Writer& out) {
  auto filter = parseTrafficFilter(words, 0);
  InterruptWait interrupt;
  auto c = app::getClient(devMode);
  if (!captureEnabled(*c))
    printErr("Capture is off, so nothing will stream yet. Enable it with: wendrift traffic enable\n");
  // Shared because both handlers keep a copy of the pointer, so the Watch lives for as long as
  // either of them does.
  auto watch = std::make_shared<Watch>(filter, out);
  // A notification that cannot be shown is dropped; the reader thread goes on.
  auto guarded = [watch](void (Watch::*handle)(const std::string&)) {
    return [watch, handle](const std::string& p) {
      try {
        (*watch.*handle)(p);
      } catch (const std::exception&) {
      }
    };
  };
  auto offRequest = c->onNotification("request-inspector.new-request", guarded(&Watch::onRequest));
  auto offResponse = c->onNotification("request-inspector.new-response", guarded(&Watch::onResponse));
  printErr("Watching traffic (Ctrl-C to stop)...\n");
  // The wait doubles as a timer: about every 250 ms without an interrupt, the connection is
  // checked.
  while (!interrupt.wait(250ms)) {
    if (c->connectionLost()) {
      printErr("Lost the connection to the daemon; stopped watching.\n");
      // _Exit skips destructors and the usual flushing of stdio, so buffered output has to be
      // written out first.
      std::fflush(nullptr);
      std::_Exit(1);
    }
  }
  // Both handlers are removed before the client they belong to is closed.
  offResponse();
  offRequest();
  c->close();
}

}  // namespace

// Words that are not one of the five flags are skipped, and a repeated flag keeps its last value.
// The caller's last stays in place unless --last gives a valid number.
Filter parseTrafficFilter(const std::vector<std::string>& words, int last) {
  Filter f;
  f.last = last;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    std::string* text = w == "--host"      ? &f.host
                        : w == "--project" ? &f.project
                        : w == "--method"  ? &f.method
                        : w == "--status"  ? &f.status
                                           : nullptr;
    if (!text && w != "--last") continue;
    // The next word is the value even if it looks like a flag: "--host --last 5" sets the host to
    // "--last" and then skips the 5. A flag at the end gets an empty value.
    std::string value = i + 1 < words.size() ? words[++i] : "";
    if (text) {
      *text = value;
      continue;
    }
    // A leading "+" is a sign too.
    std::string_view digits = value;
    // from_chars accepts a leading "-" but not a "+", so the plus is removed by hand.
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    int n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    // The whole value must be one int. "+5" gives 5 and "-3" gives -3, while "5x", an empty value
    // or a number too large for int leaves last unchanged. "+-5" would read as -5 once the plus is
    // gone, so that pair of signs is refused.
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty() &&
        !(value[0] == '+' && digits[0] == '-'))
      f.last = n;
  }
  return f;
}

std::string trafficLine(const Summary& row) {
  // The fields follow the order of the header in listView, so the two must change together. The id
  // is cut to eight characters, a shorter one being kept whole, and a status of 0 prints as "-".
  return row.id.substr(0, 8) + "\t" + shortTime(row.time) + "\t" + row.method + "\t" +
         (row.status == 0 ? std::string("-") : std::to_string(row.status)) + "\t" + std::to_string(row.durationMs) +
         "ms\t" + row.path + "\t" + row.host;
}

void trafficCmd(bool devMode, const std::vector<std::string>& words, const output::Writer& out) {
  if (words.empty()) failWith("Usage: wendrift traffic <status|enable|disable|clear|ls|get|watch>\n");
  const std::string& sub = words[0];
  std::vector<std::string> rest(words.begin() + 1, words.end());
  // get and watch go first because they check their words before opening a client of their own.
  if (sub == "get") return getView(devMode, rest, out);
  if (sub == "watch") return watchView(devMode, rest, out);
  // Names are checked before connecting, so a typo is reported without the daemon. The last branch
  // below stands for both ls and list, so a name added here without its own branch would run the
  // list view.
  bool known = sub == "status" || sub == "enable" || sub == "disable" || sub == "clear" || sub == "ls" || sub == "list";
  if (!known) failWith("Unknown traffic command: " + sub + "\n");
  auto c = app::getClient(devMode);
  if (sub == "status")
    statusView(*c, out);
  else if (sub == "enable")
    simple(*c, out, "request-inspector.enable", "Traffic capture enabled");
  else if (sub == "disable")
    simple(*c, out, "request-inspector.disable", "Traffic capture disabled");
  else if (sub == "clear")
    simple(*c, out, "request-inspector.clear", "Captured traffic cleared");
  else
    listView(*c, rest, out);
  c->close();
}

}  // namespace wendrift::cli
