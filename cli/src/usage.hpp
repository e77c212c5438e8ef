#pragma once
// vesk's exit statuses, and the one-line usage error.

#include <string>

namespace vesk::cli {

inline constexpr int kAllDone = 0;
inline constexpr int kSomeFailed = 1;
inline constexpr int kUsage = 2;

// A usage error: one line on standard error, whatever the names in it hold;
// returns kUsage.
int usage_error(const std::string& reason);

}  // namespace vesk::cli
