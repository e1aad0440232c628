#pragma once
// Reading a descriptor to its end, for the few whole files the process reads (its settings).
#include <string>

namespace ht {

// Appends everything left to read from fd to out, retrying interrupted reads. Returns 0, or the
// errno of the read that failed (a directory opens fine and fails here with EISDIR).
int ReadAll(int fd, std::string& out);

}  // namespace ht
