#include "exec/monitor.h"

#include <new>

#include "foundation/memory.h"

namespace exec {

MonitorRecord* MonitorRecord::create() {
    void* block = qostl::qoAlloc(sizeof(MonitorRecord));
    return block == nullptr ? nullptr : ::new (block) MonitorRecord();
}

void MonitorRecord::destroy(MonitorRecord* record) {
    if (record == nullptr) {
        return;
    }
    record->~MonitorRecord();
    qostl::qoFree(record);
}

}  // namespace exec
