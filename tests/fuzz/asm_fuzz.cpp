// The image assembler on the input as a program text, with the listing.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tools/asm/assembler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    tmvasm::Options options;
    options.listing = true;
    tmvasm::Assembly assembly = tmvasm::assemble(text, options);
    // An assembly either has an image or errors, never both.
    if (assembly.ok() == assembly.image.empty()) {
        __builtin_trap();
    }
    (void)tmvasm::formatErrors(assembly, "fuzz.tasm");
    return 0;
}
