#pragma once
// The process's open descriptors as /proc/self/fd lists them, for tests that a
// close really closes and a failed step leaks nothing.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace testsupport {

// How many descriptors are open in this process now.
inline size_t openDescriptors() {
    size_t count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/fd");
         it != std::filesystem::directory_iterator(); ++it) {
        ++count;
    }
    return count;
}

// Whether the descriptor of a socket handle (descriptor + 1, 0 for none) is open.
inline bool descriptorOpen(uint64_t handle) {
    return handle != 0 && std::filesystem::exists("/proc/self/fd/" + std::to_string(handle - 1));
}

}  // namespace testsupport
