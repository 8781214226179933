// A native library for the tests of a class binding its native library: the two
// plug-in hooks and two functions to bind. The hooks count their calls.

#include <cstdint>

namespace {
int32_t startCalls = 0;
int32_t exitCalls = 0;
}  // namespace

extern "C" {

__attribute__((visibility("default"))) void TMVMain(void*, int32_t) {
    ++startCalls;
}

__attribute__((visibility("default"))) void TMVExit(void*) {
    ++exitCalls;
}

__attribute__((visibility("default"))) int32_t tmvTestAdd(int32_t a, int32_t b) {
    return a + b;
}

__attribute__((visibility("default"))) int32_t tmvTestHookCalls() {
    return startCalls * 100 + exitCalls;
}

}  // extern "C"
