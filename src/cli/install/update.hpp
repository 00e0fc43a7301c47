#pragma once
// `wendrift update`: ask the backend for a newer release and put it in
// place of the running executable, keeping the old one until the swap has
// succeeded; --check only reports.

#include <string>
#include <vector>

#include "updatecheck/updatecheck.hpp"

namespace wendrift::cli::install {

// Prints its own messages; answers the exit status.
int updateCmd(const std::vector<std::string>& args, bool devMode);

// The archive at info.url, its executable swapped in for the running one.
void downloadAndReplace(const updatecheck::Info& info, const updatecheck::Limits& limits = {});

// The entry whose last path element is "wendrift" copied to dest: zip when
// the URL ends in ".zip", else a gzip-compressed tar.
void extractBinary(const std::string& archive, const std::string& dest, const std::string& url);

}  // namespace wendrift::cli::install
