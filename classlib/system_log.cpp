// /_system_ logging: setupLogSource keeps one event-log source for the process,
// log reports to it. The source is guarded by a lock, so a log racing a
// replacement never uses a source that was closed.

#include "classlib/system_log.h"

#include <cstdint>

#include "classlib/string_support.h"
#include "classlib/system_support.h"
#include "foundation/locks.h"
#include "platform/eventlog.h"
#include "foundation/printf.h"
#include "vm/context.h"
#include "vm/debuggee.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace classlib {

namespace {

// The event type of each level, LOG_LEV_EMERG (0) to LOG_LEV_DEBUG (7).
constexpr int32_t LEVEL_TYPES[8] = {
    platform::EVENT_ERROR,       platform::EVENT_WARNING,     platform::EVENT_INFORMATION,
    platform::EVENT_ERROR,       platform::EVENT_WARNING,     platform::EVENT_INFORMATION,
    platform::EVENT_INFORMATION, platform::EVENT_INFORMATION,
};

struct LogSource {
    qostl::qoSrwLock lock{};
    void* source = nullptr;
};

LogSource& logSource() {
    // Never destroyed: a log on another thread may run while the process ends.
    static LogSource* kept = new LogSource();
    return *kept;
}

}  // namespace

int32_t eventTypeOfLevel(int32_t level) {
    return level >= 0 && level < 8 ? LEVEL_TYPES[level] : LEVEL_TYPES[2];
}

void closeLogSource() {
    LogSource& kept = logSource();
    kept.lock.acquire();
    if (kept.source != nullptr) {
        platform::closeEventSource(kept.source);
        kept.source = nullptr;
    }
    kept.lock.release();
}

// With a name: the kept source is closed and one of that name opened in its
// place; true when it could be opened. With null: the kept source is closed and
// forgotten; true.
void systemSetupLogSource(vm::Context*, vm::Value*, vm::Value* args, int32_t argc,
                          vm::Value* result) {
    StringArg name(&systemArg(args, argc, 0));
    LogSource& kept = logSource();
    kept.lock.acquire();
    if (kept.source != nullptr) {
        platform::closeEventSource(kept.source);
        kept.source = nullptr;
    }
    bool ok = true;
    if (name.present()) {
        kept.source = platform::openEventSource(name.data());
        ok = kept.source != nullptr;
    }
    kept.lock.release();
    result->setBool(ok);
}

// tag, level, content, to-event-log flag. A connected debugger gets the record
// with the thread's name (its id when it has none). With a source kept and the
// flag set, one event: the level's type, the level itself as the identifier, the
// content ("nilptr" for null) as the text.
void systemLog(vm::Context* ctx, vm::Value*, vm::Value* args, int32_t argc, vm::Value*) {
    StringArg tag(&systemArg(args, argc, 0));
    int32_t level = intArg(systemArg(args, argc, 1));
    StringArg content(&systemArg(args, argc, 2));
    bool toEventLog = boolArg(&systemArg(args, argc, 3));
    vm::XDebuggeeClient* agent =
        ctx != nullptr && ctx->machine != nullptr ? ctx->machine->debuggerAgent() : nullptr;
    if (agent != nullptr && agent->isConnected()) {
        char id[16];
        const char* thread = ctx->threadName.data;
        if (thread == nullptr || thread[0] == '\0') {
            qostl::formatIntoBuffer(id, sizeof id, "%d", static_cast<int>(ctx->threadId));
            thread = id;
        }
        agent->sendLog(thread, tag.present() ? tag.data() : nullptr, level,
                       content.present() ? content.data() : nullptr);
    }
    if (!toEventLog) {
        return;
    }
    LogSource& kept = logSource();
    kept.lock.acquire();
    if (kept.source != nullptr) {
        platform::reportEvent(kept.source, eventTypeOfLevel(level), level,
                              content.present() ? content.data() : "nilptr");
    }
    kept.lock.release();
}

}  // namespace classlib
