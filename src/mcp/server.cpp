/*
 * Answers MCP messages that arrive one per line. The serve loop takes lines from LineReader, hands
 * the nonblank ones to Server::handle, and writes and flushes each answer before it reads on. A
 * tool call passes fixed stages: parameter check, tool lookup, access gate, handler, audit line
 * for write tools, usage event. Refusals and handler failures come back as ordinary results with
 * isError set, an unknown method becomes a JSON-RPC error, and read, write or line length failures
 * leave serve as exceptions.
 */
#include "mcp/server.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "mcp/args.hpp"
#include "mcp/audit.hpp"
#include "mcp/tools.hpp"

namespace wendrift::mcp {

namespace bj = boost::json;

namespace {

// Sent as it stands in the initialize result and never formatted, so the double braces of
// {{target_host}} reach the client unchanged. The server test counts its ten line breaks, so a new
// paragraph means changing that test too.
constexpr std::string_view kInstructions =
    "Wendrift exposes local apps through Public URLs (tunnels), publishes Snapshots (offline copies of static "
    "sites), protects URLs with Access control, and collects review comments on Snapshots. Wendrift must be "
    "running for any tool to work.\n\n"
    "Expose a local app: create_public_url(port). For an app served as a virtual host (Laravel Herd or Valet at "
    "myapp.test, an nginx server_name), pass host and add a Host rule: "
    "headers=[{\"name\":\"Host\",\"value\":\"{{target_host}}\"}]. Without it the app sees the public hostname and "
    "serves its default site.\n\n"
    "Share a design for review: publish_snapshot(path), set_password(url), set_comments(url, \"on\"), then hand "
    "over the address and the password. Comments need a protected URL.\n\n"
    "Work through review feedback: list_comments(url), make the changes, update_snapshot(url), then reply_comment "
    "and resolve_comment per thread. Comments carry over to the new version. Replies post under the account's name "
    "and can reach the reviewer by email, so write them for the reviewer. You cannot start new threads (reviewers "
    "pin them on the page) and you never mark threads read: unread is the person's own inbox state.\n\n"
    "Debug traffic: enable_capture, then list_traffic and get_exchange.\n\n"
    "Tools that change things need write access: wendrift mcp access read_write.";

constexpr std::string_view kDisabled = "MCP access is disabled — enable it in Wendrift settings.";
constexpr std::string_view kReadOnly =
    "MCP is read-only. Turn on write access in Wendrift → Settings → AI agents, or run `wendrift mcp access "
    "read_write`.";

// One incoming message; members match in any letter case, the last wins.
struct Request {
  std::optional<std::string> id;  // raw
  std::string method;
  std::optional<std::string> params;  // raw
};

// Keeps id and params as raw text, so an id such as 1.50 can be echoed without passing through a
// number. A method or jsonrpc member that is neither string nor null rejects the whole line. The
// value of jsonrpc is not looked at beyond that, and a null method becomes the empty name.
std::optional<Request> parseRequest(std::string_view line) {
  auto members = json::scanObject(line);
  if (!members) return std::nullopt;
  Request r;
  for (auto& m : *members) {
    if (equalFold(m.key, "id")) {
      r.id = std::string(m.raw);
    } else if (equalFold(m.key, "params")) {
      r.params = std::string(m.raw);
    } else if (equalFold(m.key, "method") || equalFold(m.key, "jsonrpc")) {
      auto v = json::tryParse(m.raw);
      if (!v || !(v->is_string() || v->is_null())) return std::nullopt;
      if (equalFold(m.key, "method")) r.method = v->is_string() ? std::string(v->get_string()) : "";
    }
  }
  return r;
}

bj::object envelope(std::string text, bool isError) {
  bj::object item{{"type", "text"}, {"text", std::move(text)}};
  return bj::object{{"content", bj::array{std::move(item)}}, {"isError", isError}};
}

// Built on the first request and kept for the life of the process. Empty titles and annotations
// are left out of an entry.
const bj::value& toolList() {
  static const bj::value list = [] {
    bj::array entries;
    for (auto& t : tools()) {
      bj::object e{{"name", t.name}};
      if (!t.title.empty()) e["title"] = t.title;
      e["description"] = t.description;
      e["inputSchema"] = t.inputSchema;
      if (!t.annotations.empty()) e["annotations"] = t.annotations;
      entries.push_back(std::move(e));
    }
    return bj::value(bj::object{{"tools", std::move(entries)}});
  }();
  return list;
}

}  // namespace

Server::Server(Bridge& bridge, std::string version, std::FILE* log)
    : bridge_(bridge), version_(std::move(version)), log_(log) {}

std::optional<std::string> Server::handle(std::string_view line) {
  auto req = parseRequest(line);
  // Without an id the message is dropped before its method is looked at, so a tools/call sent as a
  // notification runs nothing. An id of null is still an id and gets an answer.
  if (!req || !req->id) return std::nullopt;
  bj::object resp{{"jsonrpc", "2.0"}, {"id", json::raw(*req->id)}};
  if (req->method == "ping") {
    resp["result"] = bj::object{};
  } else if (req->method == "initialize") {
    resp["result"] = initialize(req->params);
  } else if (req->method == "tools/list") {
    resp["result"] = toolList();
  } else if (req->method == "tools/call") {
    resp["result"] = toolsCall(req->params);
  } else {
    resp["error"] = bj::object{{"code", -32601}, {"message", "Method not found: " + req->method}};
  }
  // With HTML escaping off, text such as "<project>/<service>" in a tool description stays
  // readable.
  return json::write(resp, {.escapeHTML = false});
}

// Echoes whatever nonempty version the client names. Params that fail to decode are swallowed and
// lead to the default version, so they do not fail the handshake.
bj::value Server::initialize(const std::optional<std::string>& params) const {
  std::string version;
  if (params) {
    try {
      version = readString(decodeArgs(*params), "protocolVersion").value_or("");
    } catch (const std::exception&) {
    }
  }
  if (version.empty()) version = kDefaultProtocolVersion;
  return bj::object{
      {"protocolVersion", version},
      {"capabilities", bj::object{{"tools", bj::object{}}}},
      {"serverInfo", bj::object{{"name", "wendrift"}, {"version", version_}}},
      {"instructions", kInstructions},
  };
}

bj::value Server::toolsCall(const std::optional<std::string>& params) {
  std::string name, args;
  {
    auto members = params ? json::scanObject(*params) : std::nullopt;
    // Literal null params pass as well formed and leave the name empty for the lookup to judge,
    // whereas absent params are refused here.
    bool ok = members.has_value() || (params && trimSpace(*params) == "null");
    if (members) {
      for (auto& m : *members) {
        if (equalFold(m.key, "name")) {
          auto v = json::tryParse(m.raw);
          if (!v || !(v->is_string() || v->is_null())) ok = false;
          else name = v->is_string() ? std::string(v->get_string()) : "";
        } else if (equalFold(m.key, "arguments")) {
          // Kept raw, because the handler does its own decoding and the audit line works from the
          // same text.
          args = std::string(m.raw);
        }
      }
    }
    if (!ok) return envelope("invalid tool call params", true);
  }
  // Looked up before the gate, so an unknown name costs no call to the daemon.
  const Tool* tool = findTool(name);
  if (!tool) return envelope("unknown tool: " + name, true);

  AccessSettings access;
  try {
    access = bridge_.gate();
  } catch (const std::exception& e) {
    return envelope(e.what(), true);
  }
  if (!access.enabled) return envelope(std::string(kDisabled), true);
  // An exact comparison: "READ_WRITE" in the settings does not open the write tools.
  if (tool->write && access.access != kAccessReadWrite) return envelope(std::string(kReadOnly), true);

  // Also serves as the success flag. A handler's exception is held here instead of returned at
  // once, so that failed calls reach the audit line and the usage event too.
  std::optional<std::string> failure;
  std::string text;
  try {
    text = tool->handler(bridge_, args, access.redact);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (tool->write) {
    std::fputs(auditLine(tool->name, args, failure).c_str(), log_);
    std::fflush(log_);
  }
  bridge_.trackToolCall(tool->name, !failure);
  if (failure) return envelope(*failure, true);
  return envelope(std::move(text), false);
}

namespace {

// Hands complete lines of in to a callback; the last line may lack "\n".
class LineReader {
 public:
  LineReader(int fd, std::size_t maxLine) : fd_(fd), max_(maxLine) { buf_.reserve(64 * 1024); }

  // False at the end of input.
  bool next(std::string& line) {
    for (;;) {
      // Resumes where the last search ended, so a long line that arrives in many reads is not
      // searched again from its start.
      auto nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        // The line break counts: with a limit of 25, a line of 24 bytes passes (24 + 1) and one of
        // 25 throws.
        if (nl + 1 - start() > max_) throw tooLong();
        line.assign(buf_, start(), nl - start());
        consumed_ = nl + 1;
        scanned_ = consumed_;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      scanned_ = buf_.size();
      // The line and its line end must fit.
      if (buf_.size() - start() >= max_) throw tooLong();
      if (eof_) {
        // A tail without a line break is handed out as the last line, and the following call finds
        // nothing left and returns false.
        if (start() == buf_.size()) return false;
        line.assign(buf_, start());
        consumed_ = scanned_ = buf_.size();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return true;
      }
      fill();
    }
  }

 private:
  std::size_t start() const { return consumed_; }
  Error tooLong() const { return Error(fmt::format("line too long (more than {} bytes)", max_ - 1)); }

  // Runs only when no complete line is left in the buffer, so lines that arrived in one read are
  // handed out without shifting it. Dropping the consumed bytes moves both offsets by the same
  // amount.
  void fill() {
    if (consumed_ > 0) {
      buf_.erase(0, consumed_);
      scanned_ -= consumed_;
      consumed_ = 0;
    }
    char chunk[64 * 1024];
    ssize_t n;
    // A read interrupted by a signal is no failure and is repeated.
    do n = ::read(fd_, chunk, sizeof chunk);
    while (n < 0 && errno == EINTR);
    if (n < 0) throw Error::fromErrno("read standard input", errno);
    if (n == 0) eof_ = true;
    else buf_.append(chunk, static_cast<std::size_t>(n));
  }

  int fd_;
  std::size_t max_;
  std::string buf_;
  // consumed_ is the end of what was handed out, and no line break lies between it and scanned_.
  // Hence consumed_ <= scanned_ <= buf_.size().
  std::size_t consumed_ = 0, scanned_ = 0;
  bool eof_ = false;
};

}  // namespace

void serve(Server& server, int in, std::FILE* out, std::FILE* err, std::size_t maxLine) {
  std::fputs("wendrift mcp: ready (stdio)\n", err);
  std::fflush(err);
  LineReader reader(in, maxLine);
  std::string line;
  while (reader.next(line)) {
    if (trimSpace(line).empty()) continue;
    auto answer = server.handle(line);
    if (!answer) continue;
    answer->push_back('\n');
    if (std::fwrite(answer->data(), 1, answer->size(), out) != answer->size()) {
      auto e = Error::fromErrno("write standard output", errno);
      std::fprintf(err, "wendrift mcp: write error: %s\n", e.what());
      std::fflush(err);
      throw e;
    }
    // The client waits for each reply, which would otherwise sit in the stream's buffer while the
    // loop blocks on the next read.
    if (std::fflush(out) != 0) throw Error::fromErrno("write standard output", errno);
  }
}

void serve(bool devMode, const std::string& version) {
  // A closed pipe must end the loop with a write failure, not a signal.
  ::signal(SIGPIPE, SIG_IGN);
  // Static because stdout still uses this buffer after the function returns, up to the flush at
  // process exit.
  static char outBuf[4096];
  std::setvbuf(stdout, outBuf, _IOFBF, sizeof outBuf);
  // Must outlive the server, which holds only a reference to it.
  Bridge bridge(devMode);
  Server server(bridge, version, stderr);
  serve(server, STDIN_FILENO, stdout, stderr);
}

}  // namespace wendrift::mcp
