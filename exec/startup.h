#pragma once
// Process start-up and shut-down: the command-line reader and the life of the
// one VirtualMachine of the process, from construction through the run of the
// image's start-up code on the main thread to teardown.

#include <atomic>
#include <cstdint>

namespace vm {
class Context;
class VirtualMachine;
}  // namespace vm

namespace exec {

// The exit code of a process without a usable image or command line.
constexpr int32_t NO_IMAGE_EXIT_CODE = 153;

enum DebuggerMode : int32_t {
    DEBUGGER_NONE = 0,
    DEBUGGER_PIPE = 1,  // "-xdbg:N", named pipe N
    DEBUGGER_TCP = 2,   // "-xdbn:N", TCP port N
};

struct DebuggerRequest {
    int32_t mode = DEBUGGER_NONE;
    int32_t number = 0;
};

// Looks at the last of the argc arguments only: when it begins with "-xdbg:" or
// "-xdbn:" (ASCII letters in any case) the request names the mode and the
// decimal number after the colon (leading blanks and a sign allowed, digits up
// to the first other character, no digits 0, clamped to 32 bits), and the
// answer is argc - 1, so the program never sees it. Otherwise the request is
// none and the answer argc.
int32_t readDebuggerArgument(int32_t argc, const char* const* argv, DebuggerRequest* request);

// The number after the switch, as the C library's base-10 conversion reads it.
int32_t parseDebuggerNumber(const char* text);

// Starts the sockets service; nothing to start on Linux, so always true.
bool initWinsock();

// Installs the upper folders' implementations (class library, native libraries,
// debugger agent) into the machine; app/ supplies it, tests may pass null.
using InstallServices = void (*)(vm::VirtualMachine& machine);

// Builds the machine, loads and links the image (a private, writable block that
// must outlive the call), runs its start-up code on the calling thread and tears
// everything down. The program sees argc arguments. Returns the exit code: the
// low 32 bits of R0 when the code ended, 153 when the image was refused.
int32_t runVirtualMachine(const char16_t* executablePath, uint8_t* image, uint64_t imageLength,
                          int32_t argc, const char* const* argv, const DebuggerRequest& debugger,
                          InstallServices install);

// 0 until every script thread has ended, then 1; the crash filter reads it.
std::atomic<uint32_t>& shuttingDown();

// Fills the process's argument array with a String array of the texts, in
// order; false when it could not be made. releaseProgramArguments clears it.
bool buildProgramArguments(vm::Context* mainContext, int32_t argc, const char* const* argv);
void releaseProgramArguments();

}  // namespace exec
