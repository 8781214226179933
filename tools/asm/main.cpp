// tmv-asm FILE.tasm -o FILE.xb [--listing]: writes the program image of a text
// program. Errors name their line and leave no image behind.

#include <iostream>
#include <string>
#include <vector>

#include "tools/asm/assembler.h"
#include "tools/common/files.h"

namespace {

constexpr const char* USAGE = "usage: tmv-asm FILE.tasm -o FILE.xb [--listing]\n";

constexpr const char* HELP =
    "Writes the program image of a text program (tools/asm/README.md).\n"
    "\n"
    "options:\n"
    "  -o FILE.xb   the image to write; a regular file is replaced only when the\n"
    "               whole image was written, a device or FIFO is written as it is,\n"
    "               a symbolic link is written through\n"
    "  --listing    print every item with its image offset, its pc and its bytes\n"
    "  --help       print this text\n"
    "\n"
    "exit codes:\n"
    "  0  the image was written (or listed)\n"
    "  1  the program has errors (printed as FILE:LINE: message), or a file could\n"
    "     not be read or written; no image is written\n"
    "  2  the command line is not understood\n";

// Returns the exit code for a command line that is not understood, so that main can return the
// call directly.
int usage() {
    std::cerr << USAGE;
    return 2;
}

int fail(const std::string& message) {
    std::cerr << "tmv-asm: " << message << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string input;
    std::string output;
    bool listing = false;
    // Arguments are taken in order, and --help ends the run as soon as it is met, whatever
    // follows. A -o in last place has no value, fails its test and falls into the branch for
    // unknown options.
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help") {
            std::cout << USAGE << "\n" << HELP;
            return 0;
        } else if (arg == "-o" && i + 1 < argc) {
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
    // With --listing the output name may be left out; the program is then assembled and printed,
    // and no image is written.
    if (input.empty() || (output.empty() && !listing)) {
        return usage();
    }

    std::vector<uint8_t> bytes;
    std::string error;
    if (!tmvtools::readWholeFile(input, &bytes, &error)) {
        return fail("cannot read " + input + ": " + error);
    }
    std::string text(bytes.begin(), bytes.end());

    tmvasm::Options options;
    options.listing = listing;
    tmvasm::Assembly result = tmvasm::assemble(text, options);
    // Returning here, before the output is opened, means that a program with errors does not touch
    // an existing image.
    if (!result.ok()) {
        std::cerr << tmvasm::formatErrors(result, input);
        return 1;
    }
    if (listing) {
        // The listing goes out before the image is written, so it appears even when writing then
        // fails.
        std::cout << result.listing << std::flush;
    }
    if (!output.empty()) {
        tmvtools::OutputFile out;
        // The steps run in this order and stop at the first failure, whose message is the one left
        // in error.
        if (!out.open(output, &error) ||
            !out.write(result.image.data(), result.image.size(), &error) ||
            !out.commit(false, &error)) {
            return fail("cannot write " + output + ": " + error);
        }
    }
    return 0;
}
