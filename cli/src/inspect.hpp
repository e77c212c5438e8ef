#pragma once
// `vesk inspect`: the security header of protected files, field by field.

#include <string>
#include <vector>

namespace vesk::cli {

// Prints each file's header, its validation report and its payload size on
// standard output: a text block per file, or with `json` one JSON object per
// line. Returns the number of files that could not be read or whose header
// is not valid.
std::size_t inspect(const std::vector<std::string>& files, bool json);

}  // namespace vesk::cli
