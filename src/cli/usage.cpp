/*
 * Builds the help texts of the command line. A table of sections is laid out once into the whole
 * usage text, and the help of a single command comes from a second table or, failing that, from
 * the lines of the usage text that begin with the command. The laid-out text is therefore also
 * input: usageLines reads it back line by line and relies on its indents. Both texts and table are
 * function-local statics, built on first use and only read afterwards.
 */
#include "cli/usage.hpp"

#include <map>
#include <sstream>
#include <vector>

namespace wendrift::cli {

namespace {

// One row of a help table. The first word of text matters beyond display: in the main table it is
// what usageLines compares with the command name.
struct Entry {
  std::string text;
  std::string description;
};

struct Section {
  std::string heading;
  // Offset at which descriptions start, counted from the start of the line and so including the
  // two-space indent. With 37, "http <port> [flags]" takes 2 + 19 characters and gets 16 spaces of
  // padding.
  size_t column;
  std::vector<Entry> entries;
};

// Two spaces, the entry, spaces up to the column, the description; every line
// ends in a line break. An entry that reaches the column stands alone and its
// description goes on the next line.
std::string entryLines(size_t column, const std::vector<Entry>& entries) {
  std::string out;
  for (const auto& e : entries) {
    std::string line = "  " + e.text;
    // Equality counts as too long, since no space would be left before the description. Clearing
    // the line also keeps column - line.size() below from wrapping around, as both are unsigned.
    // In the 30-wide agent section "mcp access <read_only|read_write>" comes to 2 + 33 = 35, so
    // its description moves to a line of its own behind 30 spaces.
    if (line.size() >= column) {
      out += line + "\n";
      line.clear();
    }
    out += line + std::string(column - line.size(), ' ') + e.description + "\n";
  }
  return out;
}

// Takes off one break at most and accepts an empty string. Stored texts go without the final break
// so that whoever prints or joins them adds exactly one.
std::string withoutLastBreak(std::string s) {
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Row order here is output order, in the usage text as well as in the lines usageLines picks out.
// A new command needs a row whose first word is its name, or commandHelp finds nothing for it
// unless helpTable has an entry.
std::string build() {
  const std::vector<Section> sections = {
      {"Quick tunnels:", 37,
       {{"http <port> [flags]", "HTTP tunnel; flags: --host <hostname>, -H \"Name: value\", --domain <domain>"},
        {"https <port> [flags]", "HTTPS tunnel; same flags"},
        {"tcp <port> [--host <hostname>]", "TCP tunnel to <host>:<port> (localhost by default)"}}},
      {"Daemon:", 30,
       {{"start [-d]", "Start the daemon (foreground by default, -d in the background)"},
        {"stop", "Stop the running daemon"},
        {"status", "Show daemon status"},
        {"restart [-d]", "Restart the daemon (-d in the background)"},
        {"reload", "Reload project config from disk"}}},
      {"Resources:", 30,
       {{"projects ls", "List projects"},
        {"services ls", "List services"},
        {"tunnel ls", "List active tunnels"},
        {"tunnel rm <url>", "Release a Public URL entirely"},
        {"config show", "Show full configuration"},
        {"config path", "Print config directory path"}}},
      {"Snapshots:", 44,
       {{"snapshot publish <path> [--name <name>]", "Publish a folder to a new Public URL"},
        {"snapshot add <url> <path>", "Attach a snapshot to an existing URL"},
        {"snapshot update <url> [--path <path>]", "Re-publish a URL's snapshot"},
        {"snapshot ls", "List snapshots"},
        {"snapshot rm <url>", "Remove a snapshot (URL stays reserved)"}}},
      {"Access control:", 44,
       {{"access password <url> [--set <pw>]", "Password-protect a Public URL"},
        {"access clear <url>", "Remove protection (make public)"},
        {"access show <url>", "Show a URL's protection"},
        {"access ls", "List protection across Public URLs"}}},
      {"Comments:", 44,
       {{"comments ls <url> [--resolved|--all]", "List review comment threads on a Snapshot"},
        {"comments show <url> <#n>", "Show one thread with its replies"},
        {"comments reply <url> <#n> <body>", "Reply to a thread"},
        {"comments resolve | reopen <url> <#n>", "Resolve or reopen a thread"},
        {"snapshot comments <url> [on|pause|off]", "Show or switch comments on a Snapshot"}}},
      {"Traffic inspector:", 30,
       {{"traffic status", "Show capture state"},
        {"traffic enable | disable", "Turn traffic capture on/off"},
        {"traffic clear", "Clear captured traffic"},
        {"traffic ls [filters]", "List recent exchanges (--last --host --project --method --status)"},
        {"traffic get <id>", "Export one exchange (--format markdown|curl|http|har|json [--redact])"},
        {"traffic watch [filters]", "Stream new exchanges live"}}},
      {"AI agents:", 30,
       {{"mcp", "Run the MCP server (add with: claude mcp add --scope user wendrift -- wendrift mcp)"},
        {"mcp status", "Show agent access, redaction, and write access"},
        {"mcp enable | disable", "Allow or block AI agent access"},
        {"mcp redact <on|off>", "Redact secrets in agent responses"},
        {"mcp access <read_only|read_write>", "Allow or block agent write tools (default read_only)"}}},
      {"Other:", 30,
       {{"accept-terms", "Accept the Terms of Service (scripted installs)"},
        {"version", "Print client and daemon version"},
        {"update", "Update to latest version (--check for dry run)"},
        {"install-cli", "Register \"wendrift\" on your PATH (Unix only)"}}},
      {"Flags:", 30,
       {{"-d, --detach", "Run daemon in background (start, restart)"},
        {"-v, --verbose", "Enable debug logging"},
        {"--json", "JSON output"},
        {"--accept-terms", "Accept the Terms of Service non-interactively"},
        {"-h, --help", "Show help (after a command: just that command's)"}}},
  };
  std::string out = "Usage: wendrift <command> [flags]\n";
  // The previous part already ends in a break, so the leading one here makes an empty line before
  // the heading. That empty line also ends a run of matching lines in usageLines.
  for (const auto& s : sections) out += "\n" + s.heading + "\n" + entryLines(s.column, s.entries);
  return withoutLastBreak(out);
}

// Rows follow the usage line directly, with no empty line between. The columns passed in are
// narrower than those in build() because the rows leave out the command word.
std::string helpText(const std::string& usage, size_t column, const std::vector<Entry>& entries) {
  return withoutLastBreak(usage + "\n" + entryLines(column, entries));
}

// Help written out by hand for commands that need more than their usage rows; commandHelp looks
// here first. The subcommands also have rows in build(), and nothing ties the two together, so a
// changed subcommand has to be edited in both places.
const std::map<std::string, std::string>& helpTable() {
  static const std::map<std::string, std::string> table = {
      {"snapshot",
       helpText("Usage: wendrift snapshot <command>", 35,
                {{"publish <path> [--name <name>]", "Publish a folder to a NEW Public URL"},
                 {"add <url> <path>", "Attach a snapshot to an existing Public URL"},
                 {"update <url> [--path <path>]", "Re-publish the snapshot on a Public URL"},
                 {"ls", "List snapshots"},
                 {"rm <url>", "Remove a snapshot (the URL stays reserved)"},
                 {"comments <url> [on|pause|off]", "Show or switch review comments on a snapshot"}})},
      {"access",
       helpText("Usage: wendrift access <command>", 32,
                {{"password <url> [--set <pw>]", "Password-protect a Public URL (generates one unless --set)"},
                 {"clear <url>", "Remove protection (make it public again)"},
                 {"show <url>", "Show a Public URL's protection"},
                 {"ls", "List protection across your Public URLs"}})},
      {"comments",
       helpText("Usage: wendrift comments <command>", 35,
                {{"ls <url> [--resolved|--all] [--page <path>] [--version N]",
                  "List comment threads on a Snapshot (open ones by default)"},
                 {"show <url> <#n|id>", "Show one thread with its replies"},
                 {"reply <url> <#n|id> <body>", "Reply to a thread (posted under your account name)"},
                 {"resolve <url> <#n|id>", "Resolve a thread"},
                 {"reopen <url> <#n|id>", "Reopen a resolved thread"}})},
      {"install-cli",
       "Usage: wendrift install-cli [--check | --uninstall]\n"
       "\n"
       "Register the \"wendrift\" command on your PATH.\n"
       "\n"
       "By default, creates a symlink at ~/.wendrift/bin/wendrift pointing at the\n"
       "current binary and adds that directory to your shell's PATH by appending a\n"
       "guarded block to your shell rc files (zsh, bash, or fish \xe2\x80\x94 whichever exist).\n"
       "\n" +
           withoutLastBreak(entryLines(17, {{"--check", "Print current install state as JSON instead of installing."},
                                            {"--uninstall", "Remove the symlink and the PATH block from shell rc files."}}))},
  };
  return table;
}

// Leading blanks are skipped, so indented rows and headings are read alike. A blank line gives an
// empty word.
std::string firstWord(const std::string& line) {
  std::istringstream in(line);
  std::string w;
  in >> w;
  return w;
}

}  // namespace

// The reference stays valid for the rest of the program, and the language makes the first call
// build the text once even when threads race for it.
const std::string& usageText() {
  static const std::string text = build();
  return text;
}

std::string usageLines(const std::string& command) {
  std::string out;
  bool matched = false;
  std::istringstream in(usageText());
  for (std::string line; std::getline(in, line);) {
    // Rows are indented by two spaces, so six mean a description that was moved to its own line;
    // it belongs to the row above and is kept when that row matched. The nine added spaces equal
    // the length of "wendrift ", which the row itself gains, so the descriptions stay aligned.
    if (matched && line.size() >= 6 && line.compare(0, 6, "      ") == 0) {
      out += "         " + line + "\n";
      continue;
    }
    // The empty lines between sections have an empty first word, so without the first test an
    // empty command would match them. The comparison is exact: "rm" does not find "tunnel rm
    // <url>".
    matched = !command.empty() && firstWord(line) == command;
    // The old indent is cut off before the new prefix goes on: "  tunnel ls" becomes "  wendrift
    // tunnel ls".
    if (matched) out += "  wendrift " + (line.compare(0, 2, "  ") == 0 ? line.substr(2) : line) + "\n";
  }
  return out;
}

std::optional<std::string> commandHelp(const std::string& command) {
  const auto& table = helpTable();
  // Table texts are stored without their last break, while usageLines keeps it; adding it here
  // makes both kinds of help end the same way.
  if (auto it = table.find(command); it != table.end()) return it->second + "\n";
  std::string lines = usageLines(command);
  // No line means the command is unknown, which the caller sees as nullopt rather than as a bare
  // "Usage:" heading.
  if (lines.empty()) return std::nullopt;
  return "Usage:\n" + lines;
}

}  // namespace wendrift::cli
