#pragma once
// Reading an assembled image in tests: fields by offset, and the targets that
// displacements name, computed from their anchors.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tools/asm/assembler.h"

namespace tmvasm::testing {

// Reads past the end fail the test and answer 0.
inline bool inside(const std::vector<uint8_t>& image, uint64_t at, uint64_t size) {
    if (at > image.size() || size > image.size() - at) {
        ADD_FAILURE() << "read of " << size << " bytes at " << at << " outside an image of "
                      << image.size();
        return false;
    }
    return true;
}
inline uint32_t u32(const std::vector<uint8_t>& image, uint64_t at) {
    uint32_t v = 0;
    if (inside(image, at, sizeof v)) {
        std::memcpy(&v, image.data() + at, sizeof v);
    }
    return v;
}
inline uint64_t u64(const std::vector<uint8_t>& image, uint64_t at) {
    uint64_t v = 0;
    if (inside(image, at, sizeof v)) {
        std::memcpy(&v, image.data() + at, sizeof v);
    }
    return v;
}
inline uint8_t u8(const std::vector<uint8_t>& image, uint64_t at) {
    return inside(image, at, 1) ? image[at] : 0;
}
// A NUL-terminated text at an offset.
inline std::string cstr(const std::vector<uint8_t>& image, uint64_t at) {
    std::string s;
    while (inside(image, at, 1) && image[at] != 0) {
        s += static_cast<char>(image[at++]);
    }
    return s;
}
inline int64_t i64(const std::vector<uint8_t>& image, uint64_t at) {
    return static_cast<int64_t>(u64(image, at));
}

// The image offset that the displacement at `at` names, measured from `anchor`.
inline uint64_t target(const std::vector<uint8_t>& image, uint64_t at, uint64_t anchor) {
    return anchor + static_cast<uint64_t>(i64(image, at));
}

// The text of a StringPoolRecord at an offset.
inline std::string poolText(const std::vector<uint8_t>& image, uint64_t record) {
    uint64_t length = u64(image, record + 20);
    if (!inside(image, record + 28, length)) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(image.data() + record + 28), length);
}

// The text an ImageStringRef at an offset names.
inline std::string refText(const std::vector<uint8_t>& image, uint64_t ref) {
    uint64_t text = target(image, ref, ref);
    uint32_t length = u32(image, ref + 8);
    if (!inside(image, text, length + 1)) {
        return {};
    }
    EXPECT_EQ(image[text + length], 0) << "names end with a NUL";
    return std::string(reinterpret_cast<const char*>(image.data() + text), length);
}

// Assembles a program that must have no errors.
inline std::vector<uint8_t> assembleOk(std::string_view text) {
    Assembly a = assemble(text);
    EXPECT_TRUE(a.ok()) << formatErrors(a);
    return a.image;
}

// The image offset of the first occurrence of bytes, or npos.
inline size_t find(const std::vector<uint8_t>& image, std::string_view bytes, size_t from = 0) {
    std::string_view all(reinterpret_cast<const char*>(image.data()), image.size());
    return all.find(bytes, from);
}

}  // namespace tmvasm::testing
