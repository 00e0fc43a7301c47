/*
 * Renders one exchange as a HAR 1.2 log with a single entry. renderHAR builds the JSON tree and
 * hands one cut flag by reference to harRequest and then harResponse; each can only set it, so it
 * ends true if either side reports a cut, and it becomes the result's truncated field. Binary
 * bodies differ by side: a request's is replaced by a comment, a response's is embedded when its
 * base64 is at hand.
 */
#include <map>
#include <optional>
#include <vector>

#include <boost/json.hpp>

#include "base/strings.hpp"
#include "inspectorexport/render_helpers.hpp"
#include "inspectorexport/renderers.hpp"

namespace wendrift::inspectorexport {

namespace bj = boost::json;

namespace {

// HAR uses this name and value shape for headers and query parameters alike.
bj::object nv(std::string_view name, std::string_view value) {
  bj::object o;
  o["name"] = name;
  o["value"] = value;
  return o;
}

// Keeps the captured order and repeated names.
bj::array headerNVs(const Headers& headers) {
  bj::array out;
  for (auto& [name, value] : headers) out.push_back(nv(name, value));
  return out;
}

// Form decoding: percent escapes and "+" as a space.
std::optional<std::string> formDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // An escape cut off by the end of the text, such as "%2", leaves a digit at -1 and fails the
      // whole string. In "b%20c" the digits 2 and 0 give 2 * 16 + 0 = 32, a space, and i skips
      // both.
      int hi = i + 1 < s.size() ? hexDigitValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexDigitValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Names in byte order, each name's values in query order.
// The query as a lenient URL parser splits it off: after the first "?" and
// before any "#"; escapes are checked per pair, not for the whole URL.
std::optional<std::string_view> rawQuery(std::string_view url) {
  // A control character anywhere, even in the fragment, rejects the URL. The unsigned type
  // matters: as negative chars, bytes from 0x80 up would pass for control characters.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  // The fragment goes first, so that a "?" after the "#" does not start a query.
  url = url.substr(0, url.find('#'));
  size_t q = url.find('?');
  return q == std::string_view::npos ? std::string_view() : url.substr(q + 1);
}

// For "tag=b%20c&page=2&tag=a+d" the map yields page "2", then tag "b c" and tag "a d". A rejected
// URL and one without a query both give an empty array.
bj::array queryNVs(std::string_view url) {
  bj::array out;
  auto raw = rawQuery(url);
  if (!raw) return out;
  std::string_view query = *raw;
  std::map<std::string, std::vector<std::string>> byName;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" splits, so "a=b=c" is a with the value "b=c". Without one the whole pair
    // is the name and the value is empty.
    size_t eq = pair.find('=');
    auto name = formDecode(pair.substr(0, eq));
    auto value = formDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A bad escape drops its own pair and leaves the others.
    if (!name || !value) continue;
    byName[*name].push_back(*value);
  }
  for (auto& [name, values] : byName)
    for (auto& v : values) out.push_back(nv(name, v));
  return out;
}

// A piece of the HAR tree, with a flag for body content that was left out or shortened.
struct Part {
  bj::object json;
  bool cut = false;
};

// No value means no postData at all, for an empty body and an uncaptured one alike; the latter
// still shows through bodySize. A binary body gets a comment but does not set cut, unlike a
// response's in harContentFor.
std::optional<Part> harPost(const Body& body) {
  if (!body.present || !body.saved) return std::nullopt;
  Part p;
  p.json["mimeType"] = body.mime;
  if (isBinaryKind(body.kind)) {
    p.json["text"] = "";
    p.json["comment"] = bodyNote("not included", body);
  } else {
    auto text = capText(body.text, kBodyTextLimit);
    p.json["text"] = text.text;
    p.cut = text.cut;
  }
  return p;
}

Part harContentFor(const Body& body) {
  Part p;
  p.json["size"] = body.size;
  p.json["mimeType"] = body.mime;
  std::string text, encoding, comment;
  // An uncaptured body is explained in the comment and leaves cut false.
  if (body.present && !body.saved) {
    comment = bodyNote("not captured", body);
  } else if (body.saved && isBinaryKind(body.kind)) {
    if (!body.base64.empty()) {
      text = body.base64;
      encoding = "base64";
    } else {
      comment = bodyNote("not embedded", body);
      p.cut = true;
    }
  } else {
    // An empty body also comes here; its empty text then leaves the text key out below.
    auto capped = capText(body.text, kBodyTextLimit);
    text = std::move(capped.text);
    p.cut = capped.cut;
  }
  if (!text.empty()) p.json["text"] = text;
  if (!encoding.empty()) p.json["encoding"] = encoding;
  if (!comment.empty()) p.json["comment"] = comment;
  return p;
}

bj::object harRequest(const Request& rq, bool& cut) {
  bj::object o;
  o["method"] = rq.method;
  o["url"] = rq.url;
  o["httpVersion"] = "HTTP/1.1";
  o["cookies"] = bj::array();
  o["headers"] = headerNVs(rq.headers);
  o["queryString"] = queryNVs(rq.url);
  if (auto post = harPost(rq.body)) {
    o["postData"] = std::move(post->json);
    cut = cut || post->cut;
  }
  // HAR uses -1 for a size that is not known. bodySize is the captured body's full size, even when
  // the exported text was cut.
  o["headersSize"] = -1;
  o["bodySize"] = rq.body.size;
  return o;
}

// HAR requires a response object, so an exchange without one gets status 0, empty content and a
// bodySize of -1.
bj::object harResponse(const std::optional<Response>& rs, bool& cut) {
  bj::object o;
  bj::object content;
  o["status"] = rs ? rs->statusCode : 0;
  o["statusText"] = rs ? statusText(*rs) : "";
  o["httpVersion"] = "HTTP/1.1";
  o["cookies"] = bj::array();
  o["headers"] = rs ? headerNVs(rs->headers) : bj::array();
  if (rs) {
    auto part = harContentFor(rs->body);
    content = std::move(part.json);
    cut = cut || part.cut;
  } else {
    content["size"] = 0;
    content["mimeType"] = "";
  }
  o["content"] = std::move(content);
  o["redirectURL"] = "";
  o["headersSize"] = -1;
  o["bodySize"] = rs ? rs->body.size : -1;
  return o;
}

}  // namespace

Result renderHAR(const Exchange& ex, std::string_view version) {
  bool cut = false;
  // Only the total duration is known. It is all booked as wait, with send and receive at 0, so
  // that the timings add up to the entry's time as HAR asks.
  std::int64_t ms = ex.response ? ex.response->durationMs : 0;

  bj::object creator;
  creator["name"] = "Wendrift";
  creator["version"] = version.empty() ? std::string_view("unknown") : version;

  bj::object timings;
  timings["send"] = 0;
  timings["wait"] = ms;
  timings["receive"] = 0;

  bj::object entry;
  entry["startedDateTime"] = ex.request.timestamp;
  entry["time"] = ms;
  entry["request"] = harRequest(ex.request, cut);
  entry["response"] = harResponse(ex.response, cut);
  entry["cache"] = bj::object();
  entry["timings"] = std::move(timings);
  if (!ex.request.publicUrl.empty()) entry["comment"] = "original client URL: " + ex.request.publicUrl;

  bj::object inner;
  inner["version"] = "1.2";
  inner["creator"] = std::move(creator);
  inner["entries"] = bj::array{std::move(entry)};
  bj::object log;
  log["log"] = std::move(inner);

  std::string text;
  try {
    text = marshalIndentNoEscape(log);
  } catch (const std::exception&) {
    // If serializing throws, the caller still gets a result holding valid JSON, though not a HAR
    // log.
    text = "{}";
  }
  return {text + "\n", resultFilename(ex.id, "har"), "application/json", false, cut};
}

}  // namespace wendrift::inspectorexport
