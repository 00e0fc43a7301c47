/*
 * Shows and changes who may open a public URL. accessCmd takes the first word as the subcommand
 * and hands on the rest; password, clear and show insist on a URL before they connect to the
 * daemon. show and ls both build on accessRows, which pairs each public endpoint with its
 * protection, while password and clear send policy calls. The client is closed before results are
 * printed.
 */
#include "cli/access_commands.hpp"

#include <algorithm>
#include <cstdio>

#include <boost/json.hpp>

#include "app/cli.hpp"
#include "app/daemon_control.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "cli/daemon_calls.hpp"
#include "cli/dispatch.hpp"
#include "cli/prompt.hpp"
#include "cli/public_urls.hpp"
#include "cli/usage.hpp"
#include "configstore/text.hpp"
#include "namegen/secrets.hpp"

namespace wendrift::cli {

namespace bj = boost::json;

namespace {

struct AccessRow {
  std::string url, mode, password;
};

// The password goes in only when asked for and not empty: show and password ask for it, ls does
// not, and an endpoint without one gets no password field.
bj::object rowJSON(const AccessRow& r, bool withPassword) {
  bj::object o{{"url", r.url}, {"mode", r.mode}};
  if (withPassword && !r.password.empty()) o["password"] = r.password;
  return o;
}

std::vector<AccessRow> accessRows(client::Client& c) {
  std::vector<AccessRow> rows;
  for (const auto& e : publicEndpoints(c)) {
    AccessRow r{e.url, protectionMode(e.policy), ""};
    // Only an inline body carries a password into the row; for a named policy the row holds just
    // the name.
    if (e.policy && e.policy->name.empty() && e.policy->inlineBody && e.policy->inlineBody->access)
      r.password = e.policy->inlineBody->access->password;
    rows.push_back(std::move(r));
  }
  // Sorted by URL, so the output does not depend on the order in which the endpoints arrive.
  std::sort(rows.begin(), rows.end(), [](const AccessRow& a, const AccessRow& b) { return a.url < b.url; });
  return rows;
}

// The first word that is no flag; with skipEmpty, the first non-empty one.
std::string firstPositional(const std::vector<std::string>& words, bool skipEmpty) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--set") {
      // Skips the value too, so "--set pw url" yields url and not pw.
      ++i;
      continue;
    }
    // Without skipEmpty an empty word is returned at once, which the caller takes for a missing
    // URL even if another word follows.
    if (skipEmpty && w.empty()) continue;
    if (w.empty() || w[0] != '-') return w;
  }
  return "";
}

void passwordCmd(bool devMode, const std::vector<std::string>& words, const output::Writer& out) {
  std::string url = firstPositional(words, true), password;
  if (url.empty()) failWith("Usage: wendrift access password <url> [--set <pw>]\n");
  // A repeated --set overrides the earlier one.
  for (size_t i = 0; i < words.size(); ++i)
    if (words[i] == "--set" && i + 1 < words.size()) password = words[++i];
  auto c = app::getClient(devMode);
  // "--set -" keeps the password out of the shell's history.
  if (password == "-") password = promptSecret("Password: ");
  // Reached without --set, with an empty value or after an empty answer to the prompt. The
  // generated password is part of the output below, where the user learns it.
  if (password.empty()) {
    try {
      password = namegen::password();
    } catch (const std::exception& e) {
      app::fatal(e);
    }
  }
  bj::object policy{{"inline", bj::object{{"access", bj::object{{"who", "password"}, {"password", password}}}}}};
  callOrFatal(*c, "tunnel.policy.set", paramsOf(bj::object{{"url", url}, {"policy", policy}}));
  c->close();
  if (out.isJSON()) {
    // The row is built from what was sent, not from the daemon's reply, with the URL in its
    // normalised form.
    out.json(json::write(rowJSON({configstore::normaliseLookupURL(url), "password", password}, true)));
    return;
  }
  std::printf("Password: %s\n", password.c_str());
  std::fflush(stdout);
  printErr(url + " is now password-protected. Share the password with whoever should have access.\n");
}

void clearCmd(bool devMode, const std::vector<std::string>& words, const output::Writer& out) {
  std::string url = firstPositional(words, false);
  if (url.empty()) failWith("Usage: wendrift access clear <url>\n");
  auto c = app::getClient(devMode);
  std::string raw = callOrFatal(*c, "tunnel.policy.clear", paramsOf(bj::object{{"url", url}}));
  c->close();
  if (out.isJSON())
    out.json(raw);
  else
    out.success(url + " is now public");
}

void showCmd(bool devMode, const std::vector<std::string>& words, const output::Writer& out) {
  std::string url = firstPositional(words, false);
  if (url.empty()) failWith("Usage: wendrift access show <url>\n");
  auto c = app::getClient(devMode);
  auto rows = accessRows(*c);
  c->close();
  // Both sides are normalised, so the URL may be typed in any form that normaliseLookupURL maps to
  // the same text as the endpoint's.
  std::string want = configstore::normaliseLookupURL(url);
  auto it = std::find_if(rows.begin(), rows.end(),
                         [&](const AccessRow& r) { return configstore::normaliseLookupURL(r.url) == want; });
  // failWith does not return, so the iterator is valid from here on.
  if (it == rows.end())
    failWith("No Public URL matching " + goQuote(url) + ". Run `wendrift tunnel ls` to see your URLs.\n");
  if (out.isJSON()) {
    out.json(json::write(rowJSON(*it, true)));
    return;
  }
  std::string text = "URL:        " + it->url + "\nProtection: " + it->mode + "\n";
  if (!it->password.empty()) text += "Password:   " + it->password + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void listCmd(bool devMode, const output::Writer& out) {
  auto c = app::getClient(devMode);
  auto rows = accessRows(*c);
  c->close();
  if (out.isJSON()) {
    // With no endpoints JSON output is an empty array; the hint below is for text output only.
    bj::array list;
    for (const auto& r : rows) list.push_back(rowJSON(r, false));
    out.json(json::write(list));
    return;
  }
  if (rows.empty()) {
    printErr("No Public URLs. Create one with: wendrift http <port>\n");
    return;
  }
  std::vector<std::vector<std::string>> lines = {{"URL", "PROTECTION"}};
  for (const auto& r : rows) lines.push_back({r.url, r.mode});
  printTable(lines);
}

}  // namespace

// A policy name wins over an inline body. No policy, no access part, or a who other than
// "password" and "link" all count as public.
std::string protectionMode(const std::optional<configstore::PolicyRef>& policy) {
  if (!policy) return "public";
  if (!policy->name.empty()) return policy->name;
  if (!policy->inlineBody || !policy->inlineBody->access) return "public";
  const std::string& who = policy->inlineBody->access->who;
  return who == "password" || who == "link" ? who : "public";
}

void accessCmd(bool devMode, const std::vector<std::string>& words, const output::Writer& out) {
  std::string usage = commandHelp("access").value_or("");
  if (words.empty()) failWith(usage);
  const std::string& sub = words[0];
  std::vector<std::string> rest(words.begin() + 1, words.end());
  if (sub == "password") return passwordCmd(devMode, rest, out);
  if (sub == "clear") return clearCmd(devMode, rest, out);
  if (sub == "show") return showCmd(devMode, rest, out);
  if (sub == "ls" || sub == "list") return listCmd(devMode, out);
  failWith("Unknown access command: " + sub + "\n" + usage);
}

}  // namespace wendrift::cli
