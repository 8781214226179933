#pragma once
// The process's event-log source of /_system_/setupLogSource and log.

#include <cstdint>

namespace classlib {

// The event type of a log level: the level table's row, row 2 (information) for
// a level outside 0 to 7.
int32_t eventTypeOfLevel(int32_t level);

// Closes the kept source, if any (shut-down and tests).
void closeLogSource();

}  // namespace classlib
