/*
 * Turns YAML text into settings and project records and back. The shared field readers handle the
 * plain fields; the code here adds what an endpoint needs beyond them: one-line forms for headers
 * and basic auth, and a policy that is a name or a mapping. A project text may be parsed a second
 * time as events, and the aliased policies found there reach the endpoint reader through a
 * thread-local pointer set for the length of the decode. An unreadable policy does not fail the
 * project: its YAML and error message stay in the record, and the writer puts that YAML back.
 */
#include "configstore/yaml_codec.hpp"

#include <set>
#include <sstream>
#include <utility>

#include <yaml-cpp/eventhandler.h>

#include "base/error.hpp"
#include "base/strings.hpp"
#include "base/yaml_record.hpp"
#include "configstore/record_fields.hpp"
#include "configstore/text.hpp"

namespace wendrift::configstore {

// The endpoint's own YAML form: short forms in its lists, and its policy.
void yamlRead(const YAML::Node& n, Endpoint& e);
void yamlWrite(YAML::Emitter& out, const Endpoint& e);

namespace {

using YAML::Node;

// Marks of `policy` keys whose value is an alias: the document tree resolves
// aliases, so only the event stream tells them apart.
using MarkSet = std::set<std::pair<int, int>>;

// Keeps a stack of open containers to tell keys from values. For `policy: *p` the scalar event
// sets policyKey and keyMark, then the alias event arrives in value position and the key's mark is
// recorded. The key's position is used because in the tree an alias is the anchored node itself,
// with no place of its own.
class AliasedPolicyFinder : public YAML::EventHandler {
 public:
  MarkSet found;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& m, YAML::anchor_t) override { node(m, false, nullptr); }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t) override { node(m, true, nullptr); }
  void OnScalar(const YAML::Mark& m, const std::string&, YAML::anchor_t, const std::string& v) override {
    node(m, false, &v);
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    // Counted in the parent before the push: the sequence is itself a key or value there, while
    // its items must not move the parent's turn.
    node(m, false, nullptr);
    stack_.push_back({false});
  }
  void OnSequenceEnd() override { stack_.pop_back(); }
  void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    node(m, false, nullptr);
    stack_.push_back({true});
  }
  void OnMapEnd() override { stack_.pop_back(); }

 private:
  struct Frame {
    bool isMap;
    bool expectKey = true;
    bool policyKey = false;
    std::pair<int, int> keyMark{};
  };
  void node(const YAML::Mark& m, bool alias, const std::string* scalar) {
    // The document root and sequence items are neither key nor value.
    if (stack_.empty() || !stack_.back().isMap) return;
    Frame& f = stack_.back();
    if (f.expectKey) {
      // Nulls, aliases and containers used as keys come without a scalar, so they clear the flag
      // left by an earlier key.
      f.policyKey = scalar && *scalar == "policy";
      f.keyMark = {m.line, m.column};
    } else if (f.policyKey && alias) {
      found.insert(f.keyMark);
    }
    f.expectKey = !f.expectKey;
  }
  std::vector<Frame> stack_;
};

MarkSet findAliasedPolicies(std::string_view text) {
  // An alias cannot be written without `*`, so a text that has none skips the second parse.
  if (text.find('*') == std::string_view::npos) return {};
  std::istringstream in{std::string(text)};
  YAML::Parser parser(in);
  AliasedPolicyFinder finder;
  while (parser.HandleNextDocument(finder)) {
  }
  return std::move(finder.found);
}

[[noreturn]] void policyError(std::string msg) { throw Error(std::move(msg)); }

// Builds into a local, so `out` stays untouched when a key or list is bad. An empty mapping still
// sets `out`, with both lists empty.
void readPolicyMatch(const Node& n, std::string_view key, std::optional<PolicyMatch>& out) {
  if (!n.IsMap()) policyError(fmt::format("Invalid policy: access.{} must be a mapping with allow/deny lists", key));
  PolicyMatch m;
  for (const auto& kv : n) {
    // A sequence or mapping used as key falls back to the empty string and is then refused as
    // unknown.
    std::string k = kv.first.as<std::string>("");
    std::vector<std::string>* list = k == "allow" ? &m.allow : k == "deny" ? &m.deny : nullptr;
    if (!list) policyError(fmt::format("Unknown key {} in policy access.{}", goQuote(k), key));
    try {
      yaml::read(kv.second, *list);
    } catch (const Error& e) {
      throw Error::wrap(fmt::format("Decoding policy access.{}.{}", key, k), e);
    }
  }
  out = std::move(m);
}

PolicyAccess readPolicyAccess(const Node& n) {
  if (!n.IsMap()) policyError("Invalid policy: access must be a mapping");
  PolicyAccess a;
  for (const auto& kv : n) {
    std::string k = kv.first.as<std::string>("");
    if (k == "who") {
      yaml::read(kv.second, a.who);
    } else if (k == "password") {
      yaml::read(kv.second, a.password);
    } else if (k == "ip") {
      readPolicyMatch(kv.second, k, a.ip);
    } else if (k == "user_agent") {
      readPolicyMatch(kv.second, k, a.userAgent);
    } else {
      policyError(fmt::format("Unknown key {} in policy access", goQuote(k)));
    }
  }
  return a;
}

// nullopt for no policy at all.
std::optional<PolicyRef> readPolicy(const Node& n, bool isAlias) {
  PolicyRef ref;
  // Must precede the kind checks: the node is already resolved, so an alias to a good mapping
  // would pass them.
  if (isAlias) policyError("Invalid policy: expected a policy name or a mapping");
  if (n.IsMap()) {
    PolicyBody body;
    for (const auto& kv : n) {
      std::string k = kv.first.as<std::string>("");
      if (k != "access") policyError(fmt::format("Unknown key {} in policy", goQuote(k)));
      body.access = readPolicyAccess(kv.second);
    }
    ref.inlineBody = std::move(body);
    return ref;
  }
  // `policy: ~` means no policy, whereas `policy: ""` is a scalar and gives a reference with an
  // empty name.
  if (n.IsNull()) return std::nullopt;
  if (n.IsScalar()) {
    ref.name = n.Scalar();
    return ref;
  }
  policyError("Invalid policy: expected a policy name or a mapping");
}

// A list of rules that also takes a one-line short form per item; a node
// that is not a sequence leaves the list empty.
template <class T, class Short, class Long>
void readEntries(const Node& n, std::vector<T>& out, std::string_view what, std::string_view shortSyntax,
                 Short&& fromShort, Long&& fromMapping) {
  // IsDefined goes first, since asking the node of a missing key for its type throws.
  if (!n.IsDefined() || !n.IsSequence()) return;
  for (const auto& item : n) {
    T entry{};
    if (item.IsScalar() || item.IsNull()) {
      std::string text = item.IsScalar() ? item.Scalar() : "";
      // The first colon splits: `X-A: b: c` gives `X-A` and ` b: c`, so values and passwords may
      // hold colons. A null item becomes empty text and fails here for want of one.
      auto colon = text.find(':');
      if (colon == std::string::npos)
        throw errorf("Invalid {} short syntax {}: expected {}", what, goQuote(text), goQuote(shortSyntax));
      fromShort(entry, std::string_view(text).substr(0, colon), std::string_view(text).substr(colon + 1));
    } else {
      try {
        yaml::recordNode(item, fmt::format("{} entry", what));
        fromMapping(item, entry);
      } catch (const Error& e) {
        throw Error::wrap(fmt::format("Decoding {} entry", what), e);
      }
    }
    out.push_back(std::move(entry));
  }
}

void readHeaders(const Node& n, std::vector<HeaderEntry>& out) {
  readEntries(
      n, out, "header", "Name: value",
      [](HeaderEntry& h, std::string_view name, std::string_view value) {
        h.name = trimSpace(name);
        h.value = trimSpace(value);
        h.mode = "set";
      },
      [](const Node& item, HeaderEntry& h) {
        yaml::readFields(item, h);
        if (h.mode.empty()) h.mode = "set";
      });
}

// Unlike headers, neither part is trimmed, because spaces may belong to a password: ` ann : p:w `
// gives ` ann ` and ` p:w `.
void readBasicAuth(const Node& n, std::vector<BasicAuth>& out) {
  readEntries(
      n, out, "basic_auth", "user:pass",
      [](BasicAuth& b, std::string_view user, std::string_view pass) {
        b.username = std::string(user);
        b.password = std::string(pass);
      },
      [](const Node& item, BasicAuth& b) { yaml::readFields(item, b); });
}

// The aliased policies of the project text being read.
thread_local const MarkSet* aliasedPolicies = nullptr;

// Turns a policy error into a record that keeps the node's YAML and the message, so the rest of
// the project still loads. With no project decode running on this thread the pointer is null and
// the policy counts as not aliased.
std::optional<PolicyRef> readPolicyKept(const Node& key, const Node& value) {
  bool alias = aliasedPolicies && aliasedPolicies->count({key.Mark().line, key.Mark().column}) > 0;
  try {
    return readPolicy(value, alias);
  } catch (const Error& err) {
    PolicyRef bad;
    bad.unparsedYAML = YAML::Dump(value);
    bad.parseError = err.message();
    return bad;
  }
}

void writePolicy(YAML::Emitter& out, const PolicyRef& p) {
  // Tested first: an unparsed reference has neither name nor body and would otherwise be written
  // as an empty name.
  if (p.unparsed()) {
    out << YAML::Load(p.unparsedYAML);
  } else if (p.inlineBody) {
    yaml::writeRecord(out, *p.inlineBody);
  } else {
    yaml::writeString(out, p.name);
  }
}

}  // namespace

void yamlRead(const Node& n, Endpoint& e) {
  yaml::readFields(n, e);
  readHeaders(n["headers"], e.headers);
  readBasicAuth(n["basic_auth"], e.basicAuth);
  // Walks the pairs instead of looking up `policy`, because the key node is needed for its mark.
  // The first such key wins.
  for (const auto& kv : n) {
    if (!kv.first.IsScalar() || kv.first.Scalar() != "policy") continue;
    e.policy = readPolicyKept(kv.first, kv.second);
    break;
  }
}

void yamlWrite(YAML::Emitter& out, const Endpoint& e) {
  out << YAML::BeginMap;
  yaml::writeFields(out, e);
  yaml::writeMember(out, "headers", e.headers, Rule::kOmitEmpty);
  yaml::writeMember(out, "basic_auth", e.basicAuth, Rule::kOmitEmpty);
  if (e.policy) {
    out << YAML::Key << "policy" << YAML::Value;
    writePolicy(out, *e.policy);
  }
  out << YAML::EndMap;
}

DaemonConfig decodeDaemonConfigYAML(std::string_view text) {
  const Node root = yaml::load(text);
  DaemonConfig c;
  if (yaml::recordNode(root, "DaemonConfig")) yaml::readFields(root, c);
  return c;
}

Project decodeProjectYAML(std::string_view text) {
  const Node root = yaml::load(text);
  Project p;
  if (!yaml::recordNode(root, "Project")) return p;
  MarkSet aliased = findAliasedPolicies(text);
  // The pointer refers to a local, so it must be put back on both ways out, before `aliased` is
  // destroyed. Restoring the former value instead of null keeps an enclosing decode on this thread
  // intact.
  const MarkSet* outer = std::exchange(aliasedPolicies, &aliased);
  try {
    yaml::readFields(root, p);
  } catch (...) {
    aliasedPolicies = outer;
    throw;
  }
  aliasedPolicies = outer;
  return p;
}

bool yamlNeedsQuotes(std::string_view s) { return yaml::needsQuotes(s); }

namespace {

template <class T>
std::string encode(const T& record) {
  YAML::Emitter out;
  out.SetIndent(2);
  yaml::writeRecord(out, record);
  return yaml::finish(out);
}

}  // namespace

std::string encodeDaemonConfigYAML(const DaemonConfig& c) { return encode(c); }
std::string encodeProjectYAML(const Project& p) { return encode(p); }

}  // namespace wendrift::configstore
