// A plug-in with both hooks: each call is counted so a test can tell which
// export it was given.
#include <cstdint>

namespace {
int32_t startCalls = 0;
int32_t exitCalls = 0;
}  // namespace

extern "C" {
__attribute__((visibility("default"))) void TMVMain(void*, int32_t reason) {
    startCalls += reason;
}
__attribute__((visibility("default"))) void TMVExit(void*) {
    ++exitCalls;
}
__attribute__((visibility("default"))) int32_t tmvHooksCalls() {
    return startCalls * 100 + exitCalls;
}
}
