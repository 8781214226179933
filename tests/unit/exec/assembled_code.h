#pragma once
// Assembled code run on a Context without linking: the programs of the
// instruction tests that need no link area.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tools/asm/assembler.h"
#include "vm/context.h"

namespace codetest {

// Assembles the text into storage, 32-byte aligned like the runtime's image
// block, and points the Context at its first instruction. Returns the image's
// first byte; null (with a test failure) when the text does not assemble.
inline uint8_t* assembleInto(vm::Context* ctx, const std::string& text,
                             std::vector<uint8_t>& storage) {
    tmvasm::Assembly a = tmvasm::assemble(text);
    EXPECT_TRUE(a.ok()) << tmvasm::formatErrors(a) << "\n" << text;
    if (!a.ok()) {
        return nullptr;
    }
    storage.assign(a.image.size() + 32, 0);
    uintptr_t base = reinterpret_cast<uintptr_t>(storage.data());
    uint8_t* image = storage.data() + ((32 - base % 32) % 32);
    std::memcpy(image, a.image.data(), a.image.size());
    ctx->setCode(image + 176, static_cast<int32_t>(a.image.size() - 176));
    ctx->pc = 0;
    ctx->pendingLength = 0;
    return image;
}

}  // namespace codetest
