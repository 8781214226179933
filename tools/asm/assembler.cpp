/*
 * Turns assembly text into an image in two stages that share one Program and one error list: the
 * parser fills both, and layout runs only if parsing reported nothing, so a failed parse yields
 * just its own diagnostics.
 */
#include "tools/asm/assembler.h"

#include <algorithm>

#include "tools/asm/parser.h"

namespace tmvasm {

void parseProgram(std::string_view text, Program& program, std::vector<Diagnostic>& errors) {
    Parser(program, errors).run(text);
}

Assembly assemble(std::string_view text, const Options& options) {
    Assembly out;
    Program program;
    parseProgram(text, program, out.errors);
    if (out.errors.empty()) {
        emitImage(program, options, out);
    }
    if (!out.errors.empty()) {
        // Layout appends errors in placement order, so they are sorted here; stability keeps those
        // of one line in discovery order.
        std::stable_sort(out.errors.begin(), out.errors.end(),
                         [](const Diagnostic& a, const Diagnostic& b) { return a.line < b.line; });
        out.image.clear();
        out.listing.clear();
    }
    return out;
}

std::string formatErrors(const Assembly& assembly, std::string_view sourceName) {
    std::string text;
    for (const Diagnostic& d : assembly.errors) {
        if (!sourceName.empty()) {
            text.append(sourceName);
            text += ':';
        }
        text += std::to_string(d.line) + ": " + d.message + "\n";
    }
    return text;
}

}  // namespace tmvasm
