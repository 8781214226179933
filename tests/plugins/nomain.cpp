// A plug-in without TMVMain: its TMVExit must not be taken as a hook.
#include <cstdint>

extern "C" {
__attribute__((visibility("default"))) void TMVExit(void*) {}
__attribute__((visibility("default"))) int32_t tmvNoMainValue() {
    return 7;
}
}
