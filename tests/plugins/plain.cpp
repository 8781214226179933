// A plug-in whose file name lacks the "lib" prefix that the image gives it.
#include <cstdint>

extern "C" {
__attribute__((visibility("default"))) int32_t tmvPlainValue() {
    return 11;
}
}
