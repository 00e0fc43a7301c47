/*
 * Builds the table of tools offered to agents, pairing each name, description, input schema and
 * behaviour hint with the handler that does the work. Small helpers turn short parameter lists
 * into JSON schemas with sorted keys, buildTable uses them for every entry, and tools and findTool
 * hand out the one finished table. The descriptions name other tools to guide the agent from one
 * step to the next, so renaming a tool or changing what it returns means updating the texts that
 * mention it.
 */
#include "mcp/tools.hpp"

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "mcp/access_tools.hpp"
#include "mcp/comment_tools.hpp"
#include "mcp/create_tools.hpp"
#include "mcp/public_url_tools.hpp"
#include "mcp/snapshot_tools.hpp"
#include "mcp/traffic_tools.hpp"

namespace wendrift::mcp {

namespace bj = boost::json;

namespace {

// These strings are initialized from top to bottom, so kDomain has to stay above the two built
// from it. The table reads them when it is built, so tools must not be called from another source
// file's static initializers.
const std::string kDomain(kPublicURLDomain);
const std::string kExample = "my-app-12." + kDomain;
const std::string kWildcard = "*." + kDomain;

// One input parameter. Entries fill the fields by position, so reordering them would change the
// meaning of the whole table; a required parameter without fixed choices needs {} as a placeholder
// before true.
struct Prop {
  std::string name;
  std::string type;
  std::string description;
  // Empty means that any value of the type is allowed, and no enum key is written.
  std::vector<std::string> enumValues = {};
  // Not part of the parameter's own schema; schema collects the names of required parameters in a
  // list beside the properties.
  bool required = false;
};

// Leaves out an empty description or enum instead of writing an empty value. For example, the
// headers' "name" parameter becomes just {"type":"string"}.
bj::object property(const Prop& p) {
  bj::object o{{"type", p.type}};
  if (!p.description.empty()) o["description"] = p.description;
  if (!p.enumValues.empty()) {
    bj::array e;
    for (auto& v : p.enumValues) e.emplace_back(v);
    o["enum"] = std::move(e);
  }
  return json::sorted(std::move(o));
}

// The properties are sorted by name, while required keeps the order in which the parameters were
// given. An empty list gives an object schema with empty properties and no required key, which is
// how tools without arguments are declared.
bj::object schema(const std::vector<Prop>& props) {
  bj::object properties;
  bj::array required;
  for (auto& p : props) {
    properties[p.name] = property(p);
    if (p.required) required.emplace_back(p.name);
  }
  bj::object o{{"type", "object"}, {"properties", json::sorted(std::move(properties))}};
  if (!required.empty()) o["required"] = std::move(required);
  return json::sorted(std::move(o));
}

// One fragment for every list of header rules.
bj::object headersSchema() {
  // These describe a single rule. The defaults for mode and enabled are told in the text, since
  // Prop has no field for a default value.
  bj::object items = schema({
      {"name", "string", ""},
      {"value", "string", "Ignored for mode remove."},
      {"mode", "string", "Defaults to set.", {"set", "append", "remove"}},
      {"enabled", "boolean", "Defaults to true."},
  });
  // Only the name is mandatory, because value is ignored for remove and the other two have
  // defaults. The key is added after schema has sorted its result, so items is sorted once more
  // below.
  items["required"] = bj::array{"name"};
  // The description is a plain raw string that never passes through a formatter, so the double
  // braces around target_host and original_host reach the agent unchanged.
  return json::sorted({
      {"type", "array"},
      {"description",
       R"(Request header rules applied before forwarding, each {name, value, mode?, enabled?}. Values may use {{target_host}} (the target's hostname) or {{original_host}} (the public hostname). A Host rule is what makes a virtual host (Laravel Herd, Valet, an nginx server_name) serve the right site: {"name":"Host","value":"{{target_host}}"}. get_public_url_status reports rules in this same shape.)"},
      {"items", json::sorted(std::move(items))},
  });
}

// Adds the headers parameter to a finished schema, because Prop can't express an array of objects.
// It expects the properties object that schema creates even for an empty list.
bj::object withHeaders(bj::object s, bool required) {
  s["properties"].as_object()["headers"] = headersSchema();
  // The new key was appended at the end, so the properties are sorted again; for
  // create_public_url, headers moves ahead of host, name, port and protocol.
  s["properties"] = json::sorted(std::move(s["properties"].as_object()));
  if (required) {
    // schema omits the list when nothing is required, so it may have to be created first. For
    // set_public_url_headers the list exists and grows from ["url"] to ["url","headers"].
    if (!s.contains("required")) s["required"] = bj::array{};
    s["required"].as_array().emplace_back("headers");
  }
  return json::sorted(std::move(s));
}

// One choice per tool that decides both the annotations the client sees and the table's own write
// flag, so the two can't be set separately.
enum class Hint { Read, Write, Destructive, Idempotent };

// Produces the standard MCP hint keys. Idempotent says nothing about read-only or destructive
// behaviour, and only Destructive sets two keys.
bj::object annotations(Hint h) {
  switch (h) {
    case Hint::Read: return {{"readOnlyHint", true}};
    case Hint::Write: return {{"readOnlyHint", false}};
    case Hint::Destructive: return json::sorted({{"readOnlyHint", false}, {"destructiveHint", true}});
    case Hint::Idempotent: return {{"idempotentHint", true}};
  }
  // Reached only for a value outside the enumeration; the switch returns for every named one.
  return {};
}

// Assembles one table entry. The Tool is filled by position, so the order here must follow the
// order of its fields.
Tool tool(std::string name, std::string title, std::string description, bj::object inputSchema, Hint hint,
          ToolHandler handler) {
  // Idempotent does not count as a write, so enable_capture has a false flag although it switches
  // capture on.
  bool write = hint == Hint::Write || hint == Hint::Destructive;
  return Tool{std::move(name), std::move(title), std::move(description), std::move(inputSchema), annotations(hint),
              write,           std::move(handler)};
}

// The parameter is called "url" because that is the key the handlers read, and it is required
// wherever it is used; only the description varies.
Prop urlArg(std::string description) { return {"url", "string", std::move(description), {}, true}; }

// Lists the tools in the order in which tools presents them. Names have to be unique, since
// findTool stops at the first match and a second entry would never be reached.
std::vector<Tool> buildTable() {
  // These four differ only in wording, to suit the tool that uses them; the example address is the
  // same in each.
  const std::string u1 = "The public URL, e.g. " + kExample + ".";
  const std::string u2 = "The existing Public URL, e.g. " + kExample + ".";
  const std::string u3 = "The Public URL, e.g. " + kExample + ".";
  const std::string u4 = "The Public URL to protect, e.g. " + kExample + ".";
  // Two texts for an optional name: the first is for create_public_url and mentions the random
  // fallback, the second is for publish_snapshot.
  const std::string n1 = "Optional. A name for the address, e.g. \"stripe\" gives stripe-42." + kDomain +
                         ". Omit for a random name.";
  const std::string n2 = "Optional. Shapes the address, e.g. \"acme\" → acme-31." + kDomain + ".";
  // Shared by resolve_comment and reopen_comment; reply_comment has its own longer text that rules
  // out the id of a reply.
  const std::string commentId = "The thread's comment_id from list_comments.";

  std::vector<Tool> t;
  t.push_back(tool(
      "get_status", "Traffic capture status",
      "Report the Wendrift traffic inspector state: whether capture is on, how many exchanges are buffered, and "
      "memory/disk used. Call this first; if capture is off, call enable_capture.",
      schema({}), Hint::Read, getStatus));
  // Idempotent fits because turning capture on twice leaves it on.
  t.push_back(tool("enable_capture", "Enable traffic capture",
                   "Turn on traffic capture so subsequent requests through Wendrift are recorded. Capture is off by "
                   "default and resets when the daemon restarts.",
                   schema({}), Hint::Idempotent, enableCapture));
  // The status filter is a string, not an integer, because it takes a class such as 5xx as well as
  // an exact code such as 404.
  t.push_back(tool("list_traffic", "List captured traffic",
                   "List recently captured HTTP exchanges (newest first), optionally filtered. Returns a JSON array "
                   "of summaries; use an id with get_exchange to read the full request/response.",
                   schema({{"last", "integer", "Max rows to return (default 20)."},
                           {"host", "string", "Filter by public host substring."},
                           {"project", "string", "Filter by project id."},
                           {"method", "string", "Filter by HTTP method."},
                           {"status", "string",
                            "Filter by response status: an exact code (200, 404) or a class (1xx-5xx)."}}),
                   Hint::Read, listTraffic));
  // Only the id is required. The markdown and true defaults appear just in the text, so the schema
  // itself doesn't supply them to a client that omits the values.
  t.push_back(tool("get_exchange", "Get captured exchange",
                   "Get one captured exchange (request + response) by id. format defaults to 'markdown'; use 'json' "
                   "for structured data, 'curl'/'http'/'har' for reproduction/import. Secrets are redacted per the "
                   "daemon's MCP policy.",
                   schema({{"id", "string", "Exchange id from list_traffic (full id or any unique prefix).", {}, true},
                           {"format", "string", "Output format (default markdown).",
                            {"markdown", "curl", "http", "har", "json"}},
                           {"include_response", "boolean", "Include the response leg (default true)."}}),
                   Hint::Read, getExchange));
  t.push_back(tool("list_services", "List services",
                   "List the services Wendrift is configured to serve. Each has a `service` handle "
                   "(`<project>/<service>`), name, local target, and endpoint count. Pass the handle to "
                   "add_public_url.",
                   schema({}), Hint::Read, listServices));
  // A raw string, because the text contains quotation marks. The possible values of state, serving
  // and access are spelled out again in get_public_url_status, so a change belongs in both texts.
  t.push_back(tool(
      "list_public_urls", "List public URLs",
      R"(List your public URLs (tunnels), including paused ones. Each row: url, service handle, state (active | paused | error | starting | inactive), serving (live | snapshot | none), access (protection mode: none | password | link | a team-policy name), a snapshot block when one is published, local target, protocol, and edge when connected. A URL with serving:snapshot is reachable even while state:paused — answer "is the link up?" from serving, not state.)",
      schema({}), Hint::Read, listPublicURLs));
  t.push_back(tool(
      "get_public_url_status", "Public URL status",
      R"(Report whether a public URL is active, paused, or has an error, plus what it's serving and whether it's protected. Returns {url, state, access, target, headers?, serving, snapshot?, reason?}: state is active | paused | error | starting | inactive, access is the protection mode (none | password | link | a team-policy name), serving is live | snapshot | none, and headers lists the request header rules set before forwarding (change them with set_public_url_headers). A URL with serving:snapshot is reachable by visitors even while state:paused — the parked tunnel serves the offline snapshot. Answer "is the link up?" from serving, not state.)",
      schema({urlArg(u1)}), Hint::Read, getPublicURLStatus));
  // setPublicURLEnabled is called while the table is being built and returns the handler, so
  // pausing and resuming share one implementation. The hint is Write and not Destructive, since
  // resume_public_url brings the same address back.
  t.push_back(tool("pause_public_url", "Pause public URL",
                   "Take a public URL offline without releasing it, so it can be resumed later at the same address. "
                   "A generated " +
                       kWildcard +
                       " address stays reserved for 7 days while paused; custom domains never expire. Pass a URL "
                       "from list_public_urls.",
                   schema({urlArg(u1)}), Hint::Write, setPublicURLEnabled(false)));
  t.push_back(tool("resume_public_url", "Resume public URL",
                   "Bring a paused public URL back online at the same address. Pass a URL from list_public_urls.",
                   schema({urlArg(u1)}), Hint::Write, setPublicURLEnabled(true)));
  // Destructive because a generated address is given up. The text points to pause_public_url and
  // remove_snapshot, so an agent that wants less than that can choose the milder tool.
  t.push_back(tool(
      "remove_public_url", "Remove public URL",
      "Permanently remove a public URL. A generated " + kWildcard +
          " address is released; a custom domain stays yours and can be added again. To take a URL offline "
          "temporarily and keep its address, use pause_public_url. To keep the address but stop serving a Snapshot, "
          "use remove_snapshot. If it was the service's only endpoint, the emptied service (and project) is removed "
          "too. Pass a URL from list_public_urls.",
      schema({urlArg(u1)}), Hint::Destructive, removePublicURL));
  // Only port is required. Passing false keeps headers optional here, unlike in
  // set_public_url_headers, and the text tells the agent when a virtual host needs both host and a
  // Host rule.
  t.push_back(tool(
      "create_public_url", "Create public URL",
      "Create a public URL (tunnel) that forwards internet traffic to a local port, on localhost unless host names "
      "the machine or virtual host. Makes a new Wendrift project and returns the assigned URL, e.g. " +
          kExample +
          ". Takes a few seconds. For an app served as a virtual host (Laravel Herd or Valet at myapp.test, an nginx "
          "server_name), pass host and a Host rule in headers, or the app serves its default site. To expose an "
          "already-configured service instead, use add_public_url. For a link that stays up after this machine goes "
          "offline, add a Snapshot to it with add_snapshot. To restrict who can open it, password-protect it with "
          "set_password.",
      withHeaders(schema({{"port", "integer", "The local port to forward to, e.g. 3000.", {}, true},
                          {"name", "string", n1},
                          {"protocol", "string", "Defaults to http.", {"http", "tcp"}},
                          {"host", "string",
                           "Optional hostname or IP the port belongs to; defaults to localhost. Use it for a virtual "
                           "host such as Laravel Herd's myapp.test, together with a Host rule in headers."}}),
                  false),
      Hint::Write, createPublicURL));
  // There is no protocol parameter, because the protocol follows from the target of the service.
  t.push_back(tool("add_public_url", "Add public URL",
                   "Add a public URL (tunnel) to an existing service, so its local target is reachable from the "
                   "internet. Pass the <project>/<service> handle from list_services. The protocol follows the "
                   "service's target (a tcp:// target gets a TCP tunnel). Returns the assigned URL. Takes a few "
                   "seconds.",
                   schema({{"service", "string",
                            "The <project>/<service> handle from list_services, e.g. my-app/backend.", {}, true}}),
                   Hint::Write, addPublicURL));
  // The schema can only say that path is a string; publishSnapshot itself refuses one that doesn't
  // begin with a slash. An earlier publication of the same folder doesn't stop it and only adds a
  // note to the answer.
  t.push_back(tool(
      "publish_snapshot", "Publish a Snapshot",
      "Publish a folder as a Snapshot on a NEW Public URL, so it stays reachable after your machine goes offline. "
      "Point `path` at built static output (a dist/build/out dir) when you can — pass a project root only if you "
      "can't build it yourself, and Wendrift runs its build script (dependencies must already be installed; "
      "Wendrift does not run install). `name` shapes the address, e.g. name \"acme\" → acme-31." +
          kDomain +
          ". This always creates a new URL — to add a Snapshot to a URL you already have, use add_snapshot.",
      schema({{"path", "string",
               "Absolute path to the folder to publish. Prefer built static output (a dist/build/out directory).",
               {},
               true},
              {"name", "string", n2}}),
      Hint::Write, publishSnapshot));
  // Both parameters are required, in line with addSnapshot, which fails if either is empty and
  // also if the URL already has a Snapshot.
  t.push_back(tool("add_snapshot", "Add a Snapshot to a Public URL",
                   "Add a Snapshot to a Public URL you already have (e.g. a live tunnel), so it keeps serving after "
                   "your machine goes offline. Find the URL in list_public_urls. `path` is the folder to publish "
                   "(built static output, same guidance as publish_snapshot). If the URL already has a Snapshot, use "
                   "update_snapshot to refresh it instead.",
                   schema({urlArg(u2), {"path", "string", "Absolute path to the folder to publish.", {}, true}}),
                   Hint::Write, addSnapshot));
  // path is optional because updateSnapshot then sends no folder. There is deliberately no name
  // parameter: the handler answers one with an error.
  t.push_back(tool("update_snapshot", "Update a Snapshot",
                   "Refresh the Snapshot already on a Public URL (find it in list_public_urls/get_snapshot_status, "
                   "matching by source). Omit `path` to rebuild from the same source; pass `path` to repoint at a "
                   "different folder. If the URL has no Snapshot yet, use add_snapshot.",
                   schema({urlArg("The Public URL whose Snapshot to refresh."),
                           {"path", "string", "Optional absolute path to publish instead of the stored source."}}),
                   Hint::Write, updateSnapshot));
  // Destructive although the address survives, because the published Snapshot is taken away.
  t.push_back(tool("remove_snapshot", "Remove a Snapshot",
                   "Remove the Snapshot from a Public URL. The URL itself stays yours and reserved: it keeps serving "
                   "your live tunnel while that's up, and shows the branded offline page when the tunnel is down. To "
                   "release the address entirely, use remove_public_url.",
                   schema({urlArg("The Public URL whose Snapshot to remove.")}), Hint::Destructive, removeSnapshot));
  // The text says the version appears only once comments have been on, which matches
  // getSnapshotStatus: it writes version only for a latest sequence above 0.
  t.push_back(tool("get_snapshot_status", "Snapshot status",
                   "Report the Snapshot on a Public URL: its source folder, when it was published, whether the "
                   "source has changed since (stale), and whether the URL is currently serving live or the "
                   "snapshot. Use `stale` to notice a shared link is behind your latest work. Also carries its "
                   "review comments (comments: state on | paused | off, open_count, unread_count) and, once "
                   "comments have been on, the Snapshot's version number; read the threads with list_comments.",
                   schema({urlArg(u3)}), Hint::Read, getSnapshotStatus));
  // The password is optional, as an omitted one is generated and returned. get_access_status is
  // named because it is the place to read the password again later.
  t.push_back(tool("set_password", "Password-protect a Public URL",
                   "Password-protect a Public URL so only people who have the password can open it. Enforced on "
                   "Wendrift's servers, so it also covers a Snapshot on that URL. Omit password to have a strong one "
                   "generated, or pass your own. Returns the password to share (also readable later with "
                   "get_access_status).",
                   schema({urlArg(u4), {"password", "string", "Optional. Omit to generate a strong password."}}),
                   Hint::Write, setPassword));
  // Marked Destructive because the URL becomes open to everyone, even though neither the URL nor
  // its Snapshot is removed.
  t.push_back(tool("clear_access", "Remove access protection",
                   "Remove password protection from a Public URL, making it public again. Does not remove the URL or "
                   "its Snapshot.",
                   schema({urlArg("The Public URL to make public again.")}), Hint::Destructive, clearAccess));
  // Changes nothing and so counts as Read, but its answer can contain the current password.
  t.push_back(tool("get_access_status", "Access status",
                   "Report a Public URL's protection — access is none (public), password, link, or a team-policy "
                   "name — and return its current password when password-protected. The password is never returned "
                   "in list_public_urls, only here. Use set_password to set or change a password.",
                   schema({urlArg(u3)}), Hint::Read, getAccessStatus));
  // Passing true makes headers required next to url. The call replaces the whole list and an empty
  // list clears it, so leaving the list out has no meaning of its own.
  t.push_back(tool("set_public_url_headers", "Set a Public URL's request headers",
                   "Replace the request header rules on a Public URL — the headers Wendrift sets before forwarding "
                   "to your local app. Pass the full list; an empty list clears them. Typical use: a Host rule so a "
                   "virtual host (Laravel Herd, Valet, an nginx server_name) serves the right site. "
                   "get_public_url_status reports the current rules in the same shape, so read them, edit, and write "
                   "the list back.",
                   withHeaders(schema({urlArg(u1)}), true), Hint::Write, setPublicURLHeaders));
  // Only url is required; the other three parameters narrow the result. The version filter takes
  // the same number that a thread carries as version_seq.
  t.push_back(tool("list_comments", "List review comments",
                   "List the review comments reviewers left on a Public URL's Snapshot, grouped into threads with "
                   "their replies. Each thread carries what you need to find the spot: page_path, anchor.target (a "
                   "CSS selector plus nx/ny, the pin's position as a fraction of that element), client_meta "
                   "(viewport vw/vh and dpr), user_agent, and version_seq (the Snapshot version it was left on). mine "
                   "marks comments posted by this account. Open threads only by default. You cannot start threads "
                   "(reviewers pin them on the page), and listing never marks anything read.",
                   schema({urlArg(u3),
                           {"status", "string", "Defaults to open.", {"open", "resolved", "all"}},
                           {"page", "string", "Only threads on this page path, e.g. /pricing."},
                           {"version", "integer", "Only threads left on this Snapshot version number."}}),
                   Hint::Read, listComments));
  // All three parameters are required. The text warns that reviewers may get the reply by email,
  // because a posted reply reaches people and not just the daemon.
  t.push_back(tool("reply_comment", "Reply to a comment thread",
                   "Post a reply into a review comment thread on a Public URL's Snapshot. The reply is posted under "
                   "this account's name, and reviewers on the thread get it by email unless reply notifications are "
                   "off for the team or they unsubscribed, so write it for them: what changed, and in which version. "
                   "Replies only — new threads are pinned on the page by reviewers.",
                   schema({urlArg(u3),
                           {"comment_id", "string",
                            "The thread's comment_id from list_comments (the root comment, not a reply).",
                            {},
                            true},
                           {"body", "string", "The reply text.", {}, true}}),
                   Hint::Write, replyComment));
  // setCommentStatus returns a handler bound to the word passed here, so this entry and
  // reopen_comment differ only in that word and their texts. Each undoes the other, hence Write
  // for both.
  t.push_back(tool("resolve_comment", "Resolve a comment thread",
                   "Mark a review comment thread resolved, replies included. Reply first when the reviewer should "
                   "hear what changed; reopen_comment undoes it.",
                   schema({urlArg(u3), {"comment_id", "string", commentId, {}, true}}), Hint::Write, setCommentStatus("resolve")));
  t.push_back(tool("reopen_comment", "Reopen a comment thread",
                   "Reopen a resolved review comment thread, replies included.",
                   schema({urlArg(u3), {"comment_id", "string", commentId, {}, true}}), Hint::Write, setCommentStatus("reopen")));
  // The empty description is dropped by property, so the choices are explained in the tool's own
  // text. The same three words come back from get_snapshot_status, which reports the daemon's
  // "open" as "on".
  t.push_back(tool("set_comments", "Turn review comments on or off",
                   "Switch review comments on a Public URL's Snapshot: on lets everyone who can open the Snapshot "
                   "leave comments, paused keeps existing threads readable and answerable but takes no new ones, off "
                   "hides the comment badge. Needs a protected URL (set_password first).",
                   schema({urlArg(u3), {"state", "string", "", {"on", "paused", "off"}, true}}), Hint::Write, setComments));
  return t;
}

}  // namespace

// The table is built on the first call and kept until the program ends. The language guarantees a
// single build even when several threads make that first call together.
const std::vector<Tool>& tools() {
  static const std::vector<Tool> table = buildTable();
  return table;
}

// Needs an exact name, letter case included, and returns null for an unknown one, which callers
// must check before use. The pointer leads into the static table, so it stays valid and must not
// be deleted.
const Tool* findTool(std::string_view name) {
  for (auto& t : tools())
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace wendrift::mcp
