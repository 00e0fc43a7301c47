/*
 * Maps each record's members to their keys and omit rules through a Boost.Describe declaration and
 * a recordFields overload. The codecs pick the overload by record type; the pointer argument is
 * only a tag and is not read. A row holds the member name, the JSON key, the JSON rule and the
 * YAML rule, with an optional fifth cell for a different YAML key. Rows follow the order of the
 * declared members, which is also the order in which the JSON is written. A new member therefore
 * needs an entry in both the declaration and the table.
 */
#pragma once
// The one description of each configuration record: its members, and per
// member the key and omit rule of the JSON form and of the YAML files.

#include <boost/describe/class.hpp>

#include "base/record.hpp"
#include "configstore/records.hpp"

namespace wendrift::configstore {

using record::Rule;
// Short names keep the tables readable. The same rule can sit in either column, so the position of
// a cell decides which format it governs.
inline constexpr Rule kAlways = Rule::kAlways;
inline constexpr Rule kOmit = Rule::kOmitEmpty;
// Writes an unset switch as true. Reading does not fill it in, so an absent key stays unset.
inline constexpr Rule kTrue = Rule::kDefaultTrue;
inline constexpr Rule kNone = Rule::kAbsent;
// Marks members whose format is handled by code of its own instead of the table.
inline constexpr Rule kOwn = Rule::kOwnForm;

// The empty parentheses are the list of base classes; none of the records has one.
BOOST_DESCRIBE_STRUCT(ProxyConfig, (), (enabled, port))
constexpr auto recordFields(const ProxyConfig*) {
  // A port of 0 shows in JSON but is left out of the YAML file.
  return record::table("ProxyConfig", {{"enabled", "enabled", kAlways, kAlways}, {"port", "port", kAlways, kOmit}});
}

BOOST_DESCRIBE_STRUCT(InspectorConfig, (), (maxEntries, maxBodySize, bodyMemoryThreshold, bodyMemoryCap, bodyDiskCap))
constexpr auto recordFields(const InspectorConfig*) {
  // All five limits are omitted at 0 in both formats, so a written 0 and an absent key can't be
  // told apart afterwards.
  return record::table("InspectorConfig", {{"maxEntries", "max_entries", kOmit, kOmit},
                                           {"maxBodySize", "max_body_size", kOmit, kOmit},
                                           {"bodyMemoryThreshold", "body_memory_threshold", kOmit, kOmit},
                                           {"bodyMemoryCap", "body_memory_cap", kOmit, kOmit},
                                           {"bodyDiskCap", "body_disk_cap", kOmit, kOmit}});
}

BOOST_DESCRIBE_STRUCT(MCPConfig, (), (enabled, redact, access))
constexpr auto recordFields(const MCPConfig*) {
  // The switches are optional, so kOmit drops only an unset one and an explicit false is still
  // written. Absent switches are read as on by mcpEnabled and mcpRedact.
  return record::table("MCPConfig", {{"enabled", "enabled", kOmit, kOmit},
                                     {"redact", "redact", kOmit, kOmit},
                                     {"access", "access", kOmit, kOmit}});
}

// The account key has no JSON form; the settings file spells its own keys
// with hyphens.
BOOST_DESCRIBE_STRUCT(DaemonConfig, (),
                      (accountKey, deviceId, deviceName, termsVersion, usageDataAllowed, proxyHttp, proxyHttps,
                       inspector, mcp))
constexpr auto recordFields(const DaemonConfig*) {
  // Changing the JSON rule of accountKey would put the key into every JSON form of the settings.
  // Rows with a fifth cell differ by format, such as device_id in JSON and device-id in YAML; the
  // others give one key for both.
  return record::table("DaemonConfig", {{"accountKey", "", kNone, kOmit, "account-key"},
                                        {"deviceId", "device_id", kOmit, kOmit, "device-id"},
                                        {"deviceName", "device_name", kOmit, kOmit, "device-name"},
                                        {"termsVersion", "terms_version", kOmit, kOmit, "terms-version"},
                                        {"usageDataAllowed", "usage_data_allowed", kOmit, kOmit, "usage-data-allowed"},
                                        {"proxyHttp", "proxy_http", kOmit, kOmit},
                                        {"proxyHttps", "proxy_https", kOmit, kOmit},
                                        {"inspector", "inspector", kOmit, kOmit},
                                        {"mcp", "mcp", kOmit, kOmit}});
}

BOOST_DESCRIBE_STRUCT(HeaderEntry, (), (name, value, mode, enabled))
constexpr auto recordFields(const HeaderEntry*) {
  // JSON always shows the value and the resolved switch, while the YAML file keeps only what was
  // set. An entry with just a name and an empty value is therefore a single key in YAML but has
  // name, value and enabled in JSON.
  return record::table("HeaderEntry", {{"name", "name", kAlways, kAlways},
                                       {"value", "value", kAlways, kOmit},
                                       {"mode", "mode", kOmit, kOmit},
                                       {"enabled", "enabled", kTrue, kOmit}});
}

BOOST_DESCRIBE_STRUCT(BasicAuth, (), (username, password, enabled))
constexpr auto recordFields(const BasicAuth*) {
  // Username and password are written even when empty, so an entry always shows both keys.
  return record::table("BasicAuth", {{"username", "username", kAlways, kAlways},
                                     {"password", "password", kAlways, kAlways},
                                     {"enabled", "enabled", kTrue, kOmit}});
}

BOOST_DESCRIBE_STRUCT(SnapshotConfig, (), (enabled, managed, appRoot, folder, publishedAt))
constexpr auto recordFields(const SnapshotConfig*) {
  // Here enabled is a plain bool that defaults to off, hence kAlways and not kTrue. In YAML,
  // managed appears only when true.
  return record::table("SnapshotConfig", {{"enabled", "enabled", kAlways, kAlways},
                                          {"managed", "managed", kAlways, kOmit},
                                          {"appRoot", "app_root", kOmit, kOmit},
                                          {"folder", "folder", kOmit, kOmit},
                                          {"publishedAt", "published_at", kOmit, kOmit}});
}

BOOST_DESCRIBE_STRUCT(PolicyMatch, (), (allow, deny))
constexpr auto recordFields(const PolicyMatch*) {
  // An empty list is left out, so it reads back the same as one that was never given.
  return record::table("PolicyMatch", {{"allow", "allow", kOmit, kOmit}, {"deny", "deny", kOmit, kOmit}});
}

BOOST_DESCRIBE_STRUCT(PolicyAccess, (), (who, password, ip, userAgent))
constexpr auto recordFields(const PolicyAccess*) {
  // The ip and userAgent matches are optional records: when set but empty, they are still written
  // as an empty object.
  return record::table("PolicyAccess", {{"who", "who", kOmit, kOmit},
                                        {"password", "password", kOmit, kOmit},
                                        {"ip", "ip", kOmit, kOmit},
                                        {"userAgent", "user_agent", kOmit, kOmit}});
}

BOOST_DESCRIBE_STRUCT(PolicyBody, (), (access))
constexpr auto recordFields(const PolicyBody*) {
  // An absent access block and an empty one stay distinct, because the member is optional.
  return record::table("PolicyBody", {{"access", "access", kOmit, kOmit}});
}

// PolicyRef has forms of its own in both formats; in YAML the lists also
// take a one-line short form per item, and the policy is read with its own
// strict keys.
BOOST_DESCRIBE_STRUCT(Endpoint, (),
                      (provider, url, scheme, protocol, enabled, proxy, inspect, snapshot, headers, basicAuth, policy))
constexpr auto recordFields(const Endpoint*) {
  // The proxy switch uses kOmit and not kTrue since its default depends on the service's target,
  // which the endpoint doesn't know. Headers, basicAuth and policy are kOwn only in the YAML
  // column; in JSON they follow the ordinary omit rule.
  return record::table("Endpoint", {{"provider", "provider", kOmit, kOmit},
                                    {"url", "url", kOmit, kOmit},
                                    {"scheme", "scheme", kOmit, kOmit},
                                    {"protocol", "protocol", kOmit, kOmit},
                                    {"enabled", "enabled", kTrue, kOmit},
                                    {"proxy", "proxy", kOmit, kOmit},
                                    {"inspect", "inspect", kTrue, kOmit},
                                    {"snapshot", "snapshot", kOmit, kOmit},
                                    {"headers", "headers", kOmit, kOwn},
                                    {"basicAuth", "basic_auth", kOmit, kOwn},
                                    {"policy", "policy", kOmit, kOwn}});
}

BOOST_DESCRIBE_STRUCT(Service, (), (name, target, endpoints))
constexpr auto recordFields(const Service*) {
  // The target is always written, even when empty.
  return record::table("Service", {{"name", "name", kOmit, kOmit},
                                   {"target", "target", kAlways, kAlways},
                                   {"endpoints", "endpoints", kOmit, kOmit}});
}

BOOST_DESCRIBE_STRUCT(Project, (), (name, icon, services))
constexpr auto recordFields(const Project*) {
  // The services key is always present, so an empty project is written as an empty map under that
  // key and not as an empty document.
  return record::table("Project", {{"name", "name", kOmit, kOmit},
                                   {"icon", "icon", kOmit, kOmit},
                                   {"services", "services", kAlways, kAlways}});
}

}  // namespace wendrift::configstore
