// The runtime's entry point: starts the memory manager, takes the program image
// attached to its own executable, reads the command line and runs the machine.

#include <cstdio>
#include <cstdlib>

#include "classlib/registration.h"
#include "debugger/agent.h"
#include "exec/crashfilter.h"
#include "exec/startup.h"
#include "foundation/memory.h"
#include "native/plugins.h"
#include "platform/module.h"
#include "platform/resource.h"
#include "vm/virtualmachine.h"

namespace {

// Ends the process the way the runtime always does: its output flushed, then an
// immediate exit with the code.
[[noreturn]] void exitProcess(int32_t code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

// The upper folders' implementations of the core's interfaces.
void installServices(vm::VirtualMachine& machine) {
    classlib::installClassLibrary(machine);
    native::installNativeLibraries(machine);
    debugger::installDebuggerAgent(machine);
}

}  // namespace

int main(int argc, char** argv) {
    exec::installCrashFilter();
    qostl::qoMemoryInit(0, 8, false, false);

    // The image block is linked in place and kept until the process ends.
    platform::ResourceBlock image;
    if (!platform::readResourceSection(nullptr, platform::PROGRAM_IMAGE_SECTION, &image)) {
        std::fputs(
            "tmv: no program image is attached to this executable; attach one with "
            "tmv-pack IMAGE.xb -o PROGRAM\n",
            stderr);
        exitProcess(exec::NO_IMAGE_EXIT_CODE);
    }
    exec::initWinsock();
    if (argc < 1 || argv == nullptr) {
        return exec::NO_IMAGE_EXIT_CODE;
    }

    exec::DebuggerRequest debugger;
    int32_t count = exec::readDebuggerArgument(argc, argv, &debugger);

    char16_t path[512];
    if (platform::executablePath(path, 512) == 0) {
        path[0] = 0;
    }
    int32_t code = exec::runVirtualMachine(path, image.data, image.size, count, argv, debugger,
                                           &installServices);
    exitProcess(code);
}
