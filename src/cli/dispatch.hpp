#pragma once
// The command table: every command word, whether it needs the terms
// accepted first, and its handler.

#include <functional>
#include <string>
#include <vector>

#include "app/cli.hpp"
#include "output/writer.hpp"

namespace wendrift::cli {

// What a handler gets: the global options, the words after the command word
// and the writer. A handler that returns ends the process with status 0.
struct Invocation {
  bool devMode;
  const app::GlobalOptions& options;
  std::vector<std::string> args;
  const output::Writer& out;
};

struct Command {
  std::vector<std::string> words;  // the command word and its aliases
  bool checksTerms = false;
  std::function<void(const Invocation&)> run;
};

const std::vector<Command>& commandTable();
const Command* findCommand(const std::string& word);

// The whole process: arguments in, exit status out.
int run(const std::vector<std::string>& args);

// Plain lines on standard error (no colour, no "error: "), then status 1.
[[noreturn]] void failWith(const std::string& text);

}  // namespace wendrift::cli
