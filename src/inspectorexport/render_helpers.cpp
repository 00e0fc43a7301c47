/*
 * Holds the text rules the export formats share: capping, sizes, body notes, code fences, shell
 * quoting and line endings. They keep no state and return new values, except for the newline
 * helper, which edits its argument.
 */
#include "inspectorexport/render_helpers.hpp"

#include <cstdio>

#include "base/json.hpp"

namespace wendrift::inspectorexport {

CappedText capText(std::string_view text, size_t limit) {
  if (text.size() <= limit) return {std::string(text), false};
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return {std::string(text.substr(0, end)), true};
}

std::string sizeText(std::int64_t n, std::string_view byteUnit) {
  // printf rounds exact halves to even, as the sizes must.
  char buf[64];
  if (n >= 1048576) {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / 1048576);
  } else if (n < 1024) {
    // The precision argument bounds the copy, since a string_view need not end in a null.
    std::snprintf(buf, sizeof buf, "%lld %.*s", static_cast<long long>(n), static_cast<int>(byteUnit.size()),
                  byteUnit.data());
  } else {
    // Exact halves go to the even side: 1536 is 1.5 and prints "2 KB", and 2560 is 2.5 and also
    // prints "2 KB".
    std::snprintf(buf, sizeof buf, "%.0f KB", static_cast<double>(n) / 1024);
  }
  return buf;
}

std::string humanSize(std::int64_t n) { return sizeText(n, "B"); }

std::string bodyNote(std::string_view verb, const Body& body) {
  if (!body.note.empty()) return body.note;
  std::string kind = body.kind.empty() ? "body" : body.kind;
  return kind + " body " + std::string(verb) + " (" + humanSize(body.size) + ")";
}

std::string codeFence(std::string_view text) {
  // Tracks the longest run of backticks; a fence one longer cannot be closed by the text. A run of
  // five gives a fence of six.
  size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<size_t>(3, longest + 1), '`');
}

std::optional<std::string> reindentJSON(std::string_view text) { return json::indent(text, "", "  "); }

std::string prettyJSON(std::string_view text) {
  auto pretty = reindentJSON(text);
  return pretty ? *pretty : std::string(text);
}

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string statusText(const Response& response) {
  if (!response.statusText.empty()) return response.statusText;
  return std::string(httpStatusText(response.statusCode));
}

std::string_view markdownLang(std::string_view kind) { return kind == "json" ? "json" : ""; }

std::string oneLine(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

bool isBinaryKind(std::string_view kind) { return kind == "image" || kind == "binary"; }

void endWithOneNewline(std::string& text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  text += '\n';
}

}  // namespace wendrift::inspectorexport
