#pragma once
// MonitorRecord: the re-entrant lock and condition behind an object's monitor. The
// record is here; the monitor instructions and waits that use it come with them.

#include "foundation/locks.h"
#include "platform/sync.h"

namespace exec {

struct MonitorRecord {
    qostl::qoCriticalSection section;
    platform::Condition condition;

    // A record from qoAlloc; null when no memory could be had.
    static MonitorRecord* create();
    static void destroy(MonitorRecord* record);
};

}  // namespace exec
