// The runtime's entry point: starts the memory manager, takes the program image
// attached to its own executable, reads the command line and runs the machine.

#include <cstdio>
#include <cstdlib>

#include "exec/startup.h"
#include "foundation/memory.h"
#include "foundation/qostring.h"
#include "platform/module.h"
#include "platform/resource.h"

namespace {

// Ends the process the way the runtime always does: its output flushed, then an
// immediate exit with the code.
[[noreturn]] void exitProcess(int32_t code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
    qostl::qoMemoryInit(0, 8, false, false);

    // The image block is linked in place and kept until the process ends.
    platform::ResourceBlock image;
    if (!platform::readResourceSection(nullptr, platform::PROGRAM_IMAGE_SECTION, &image)) {
        exitProcess(exec::NO_IMAGE_EXIT_CODE);
    }
    exec::initWinsock();
    if (argc < 1 || argv == nullptr) {
        return exec::NO_IMAGE_EXIT_CODE;
    }

    exec::DebuggerRequest debugger;
    int32_t count = exec::readDebuggerArgument(argc, argv, &debugger);

    char16_t pathUnits[512];
    uint32_t pathLength = platform::executablePath(pathUnits, 512);
    qostl::qoString path;
    path.assignWide(pathUnits, pathLength);

    exec::StartupServices services;
    int32_t code =
        exec::runVirtualMachine(path.data, image.data, image.size, count, argv, debugger, services);
    path.destroy();
    exitProcess(code);
}
