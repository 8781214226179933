#pragma once
// The event log: the system log under a source name. A source is opened under a
// name, records are reported to it and it is closed again. The backend is a
// seam: tests put a recording one in place of the system log.

#include <cstdint>

namespace platform {

// Event types, numbered as the event log numbers them.
constexpr int32_t EVENT_ERROR = 1;
constexpr int32_t EVENT_WARNING = 2;
constexpr int32_t EVENT_INFORMATION = 4;

struct EventLogBackend {
    // A source of the name, or null when none can be opened.
    void* (*open)(const char* name);
    // One record: type, identifier and text.
    void (*report)(void* source, int32_t type, int32_t identifier, const char* text);
    void (*close)(void* source);
};

// The system log: openlog with a kept copy of the name, LOG_PID and LOG_USER;
// error, warning and information become LOG_ERR, LOG_WARNING and LOG_INFO (any
// other type LOG_INFO), and the identifier leads the text.
const EventLogBackend& systemEventLog();

// The backend the functions below use; null puts the system log back. Returns
// the one used before. Not for use while a source is open.
const EventLogBackend* setEventLogBackend(const EventLogBackend* backend);

void* openEventSource(const char* name);
void reportEvent(void* source, int32_t type, int32_t identifier, const char* text);
void closeEventSource(void* source);

}  // namespace platform
