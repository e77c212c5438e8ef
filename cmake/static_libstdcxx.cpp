// Linked into vesk when it carries its own copy of the C++ runtime (the
// distributable wheel, see the root CMakeLists.txt). g++ 12's static
// libstdc++ reaches arc4random, new in glibc 2.36, through std::random_device,
// which its exception classes pull in although vesk never draws a number from
// it; that one reference would shut the wheel out of the glibc 2.34 systems it
// is built for. The link sends it here instead (--wrap=arc4random): the same
// kernel entropy, through getrandom (glibc 2.25).
#include <sys/random.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" std::uint32_t __wrap_arc4random() noexcept {
    std::uint32_t value = 0;
    // Four bytes come whole once the kernel's pool is ready; glibc's own
    // arc4random aborts too when the kernel gives none.
    while (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
        if (errno != EINTR) std::abort();
    }
    return value;
}
