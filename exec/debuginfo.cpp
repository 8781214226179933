#include "exec/debuginfo.h"

namespace exec {

int64_t DebugInfo::load(const uint8_t* section, uint64_t bytesLeft) {
    section_ = section;
    sectionBytes_ = bytesLeft;
    return -1;
}

void DebugInfo::clearSourceCache() {}

}  // namespace exec
