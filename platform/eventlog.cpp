/*
 * Passes event records to a replaceable backend, which is the system log unless another one was
 * set. The three event source functions read the current backend anew at each call and forward to
 * it, so a source pointer means something only to the backend that opened it. The backend pointer
 * is atomic, and a null given to the setter is turned into the system log before it is stored.
 */
#include "platform/eventlog.h"

#include <syslog.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {

// openlog keeps the pointer it is given, so the source owns the copy of the
// name that the system log reads until closelog.
struct SyslogSource {
    char* name;
};

void* syslogOpen(const char* name) {
    if (name == nullptr) {
        return nullptr;
    }
    auto* source = static_cast<SyslogSource*>(malloc(sizeof(SyslogSource)));
    if (source == nullptr) {
        return nullptr;
    }
    source->name = strdup(name);
    if (source->name == nullptr) {
        free(source);
        return nullptr;
    }
    openlog(source->name, LOG_PID, LOG_USER);
    return source;
}

int priorityOf(int32_t type) {
    switch (type) {
        case EVENT_ERROR:
            return LOG_ERR;
        case EVENT_WARNING:
            return LOG_WARNING;
        default:
            return LOG_INFO;
    }
}

void syslogReport(void* source, int32_t type, int32_t identifier, const char* text) {
    if (source == nullptr) {
        return;
    }
    // The text is passed as an argument, not as the format, so percent signs in it come out as
    // they are. Identifier 7 with the text "started" gives "7: started".
    syslog(LOG_USER | priorityOf(type), "%d: %s", int(identifier), text == nullptr ? "" : text);
}

void syslogClose(void* source) {
    if (source == nullptr) {
        return;
    }
    // Must come before the frees: until it returns, syslog may still read the name.
    closelog();
    auto* s = static_cast<SyslogSource*>(source);
    free(s->name);
    free(s);
}

const EventLogBackend SYSTEM_LOG = {syslogOpen, syslogReport, syslogClose};

std::atomic<const EventLogBackend*> current{&SYSTEM_LOG};

}  // namespace

const EventLogBackend& systemEventLog() {
    return SYSTEM_LOG;
}

const EventLogBackend* setEventLogBackend(const EventLogBackend* backend) {
    return current.exchange(backend == nullptr ? &SYSTEM_LOG : backend);
}

void* openEventSource(const char* name) {
    return current.load()->open(name);
}

void reportEvent(void* source, int32_t type, int32_t identifier, const char* text) {
    current.load()->report(source, type, identifier, text);
}

void closeEventSource(void* source) {
    current.load()->close(source);
}

}  // namespace platform
