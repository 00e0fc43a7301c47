/*
 * Gives a test a scratch directory, a path into the source tree, and a way to run a shell command
 * and look at its status and output. A path from write is good only while its TempDir lives, so a
 * command that reads the file has to finish before that object is destroyed.
 */
#pragma once
// Temp folders and child processes for the tests that run outside tools.

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "inspectorexport/render_helpers.hpp"

namespace wendrift::inspectorexport::testsupport {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wendrift-export-XXXXXX").string();
    // mkdtemp fills in the six X in place, so the path is kept only after the call.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string write(const std::string& name, const std::string& content) const {
    auto p = (path_ / name).string();
    // The stream is a temporary, closed at the end of this statement, so the content is flushed
    // before the caller gets the path.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  std::filesystem::path path_;
};

inline std::string sourcePath(const std::string& rel) {
  const char* src = std::getenv("WENDRIFT_SOURCE_DIR");
  // Without the variable, the path starts at ".", which works only when the test runs from the
  // source root.
  return std::string(src ? src : ".") + "/src/inspectorexport/" + rel;
}

struct Run {
  int status = -1;
  std::string output;
};

// Runs a shell command line and collects its stdout.
inline Run run(const std::string& command) {
  Run r;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  // This is a wait status, not the bare exit code: on Linux, exit code 3 reads as 768. A failed
  // popen leaves the initial -1.
  r.status = pclose(p);
  return r;
}

}  // namespace wendrift::inspectorexport::testsupport
