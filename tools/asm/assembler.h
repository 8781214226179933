#pragma once
// tmv-asm as a library: turns the text form of a program (tools/asm/README.md)
// into the bytes of a program image. Opcode numbers, lengths and mnemonics come
// from exec/opcodes.def.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tmvasm {

struct Diagnostic {
    int line = 0;  // 1-based line of the text
    std::string message;
};

struct Options {
    bool listing = false;  // fill Assembly::listing
};

struct Assembly {
    std::vector<uint8_t> image;      // empty when there are errors
    std::vector<Diagnostic> errors;  // in line order
    std::string listing;             // image offset, pc, bytes and source of every item

    bool ok() const { return errors.empty(); }
};

Assembly assemble(std::string_view text, const Options& options = {});

// "LINE: message" lines, one per error, each prefixed by the source name when given.
std::string formatErrors(const Assembly& assembly, std::string_view sourceName = {});

}  // namespace tmvasm
