/*
 * Prints the reason made printable, then returns the usage exit status.
 */
#include "usage.hpp"

#include <cstdio>

#include "names.hpp"

namespace vesk::cli {

int usage_error(const std::string& reason) {
    std::fprintf(stderr, "vesk: %s\n", printable(reason, false).c_str());
    return kUsage;
}

}  // namespace vesk::cli
