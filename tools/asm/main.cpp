// tmv-asm FILE.tasm -o FILE.xb [--listing]: writes the program image of a text
// program. Errors name their line and leave no image behind.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/asm/assembler.h"

namespace {

int usage() {
    std::cerr << "usage: tmv-asm FILE.tasm -o FILE.xb [--listing]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string input;
    std::string output;
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-o" && i + 1 < argc) {
            output = argv[++i];
        } else if (arg == "--listing") {
            listing = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return usage();
        } else if (input.empty()) {
            input = arg;
        } else {
            return usage();
        }
    }
    if (input.empty() || (output.empty() && !listing)) {
        return usage();
    }

    std::ifstream in(input, std::ios::binary);
    if (!in) {
        std::cerr << "tmv-asm: cannot read " << input << "\n";
        return 1;
    }
    std::stringstream text;
    text << in.rdbuf();

    tmvasm::Options options;
    options.listing = listing;
    tmvasm::Assembly result = tmvasm::assemble(text.str(), options);
    if (!result.ok()) {
        std::cerr << tmvasm::formatErrors(result, input);
        return 1;
    }
    if (listing) {
        std::cout << result.listing;
    }
    if (!output.empty()) {
        // Written beside the target and renamed, so a failed write leaves no image.
        std::string temporary = output + ".tmp";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(result.image.data()),
                      static_cast<std::streamsize>(result.image.size()));
            out.close();
            if (!out) {
                std::error_code ec;
                std::filesystem::remove(temporary, ec);
                std::cerr << "tmv-asm: cannot write " << output << "\n";
                return 1;
            }
        }
        std::error_code ec;
        std::filesystem::rename(temporary, output, ec);
        if (ec) {
            std::filesystem::remove(temporary, ec);
            std::cerr << "tmv-asm: cannot write " << output << "\n";
            return 1;
        }
    }
    return 0;
}
