#pragma once
// Hands files written as root back to the user who invoked sudo.

#include <string>
#include <utility>

namespace wendrift::sudo {

// The invoking user's ids, or -1, -1 when there is nothing to hand back.
std::pair<long, long> sudoIds();
// Hands one path to the invoking user; never reports a failure.
void fixOwnership(const std::string& path);
// Hands a whole tree to the invoking user. Symbolic links are neither
// followed nor descended into: a planted link must not hand its target over.
void fixTreeOwnership(const std::string& root);

}  // namespace wendrift::sudo
