#pragma once
// qoTimerService: calls a function back after a delay, a given number of times or
// for ever, on worker threads of its own. One dispatcher thread sleeps until the
// earliest due time on the monotonic clock and hands due timers to the workers,
// which run the callbacks. Dispatcher and workers run on a private pool.
//
// Callback events: 1 at each firing (record argument null), then exactly once as
// the last call for the id, 0 when the repeats are used up or -1 when the timer
// was cancelled (also by stop), with the record. The last call runs with no lock
// of the service held, after the timer has left the id map and before its id is
// given out again; it may call the service (add, cancel, resetTimer).
//
// Ids run from 1; a freed id is given out again, the most recently freed first.
// Each timer also gets a generation, so that a TimerHandle whose timer has ended
// never acts on a later timer that received the same id.
//
// A TimerRecord is one 56-byte block of the process-wide timer-record pool:
//   +0  u32 timer id            +4  i32 interval (ms)
//   +8  i64 due time (monotonic ms)
//   +16 callback                +24 user value
//   +32 its node in the due index (null while it is queued or firing)
//   +40 i32 firings to come (negative: for ever)   +44 u32 generation
//   +48 u8  cancelled           +50 record lock (qoSpinLock)

#include <cstddef>
#include <cstdint>

#include "foundation/locks.h"
#include "foundation/qolist.h"
#include "foundation/qomap.h"
#include "foundation/qovector.h"
#include "foundation/threadpool.h"

namespace qostl {

struct TimerRecord;

using qoTimerCallback = void (*)(uint32_t id, int32_t event, void* user, TimerRecord* record);

struct TimerRecord {
    uint32_t id;
    int32_t interval;
    int64_t due;
    qoTimerCallback callback;
    void* user;
    // Guarded by the service's map lock.
    qoListNode* dueNode;
    int32_t repeats;
    uint32_t generation;
    uint8_t cancelled;
    qoSpinLock lock;
};

static_assert(sizeof(TimerRecord) == 56);
static_assert(offsetof(TimerRecord, due) == 8);
static_assert(offsetof(TimerRecord, dueNode) == 32);
static_assert(offsetof(TimerRecord, repeats) == 40);
static_assert(offsetof(TimerRecord, cancelled) == 48);
static_assert(offsetof(TimerRecord, lock) == 50);

class qoTimerService;

// The dispatcher's job and state; its condition's lock guards every field.
struct TimerDispatcherJob final : qoIThreadContext {
    static constexpr uint32_t INFINITE = 0xffffffffu;

    void run() override;
    void release() override {}
    void cancel() override {}

    qoSrwCondition condition;
    int64_t nextDue = 0;
    uint32_t waitTime = INFINITE;
    uint8_t armed = 0;
    qoTimerService* service = nullptr;
    uint8_t stop = 0;
    uint8_t started = 0;
};

// The job that every worker thread runs; the queue's lock guards queue and flag.
struct TimerWorkerJob final : qoIThreadContext {
    void run() override;
    void release() override {}
    void cancel() override {}

    uint8_t stop = 0;
    qoTimerService* service = nullptr;
    qoList queue;
    qoSrwCondition condition;
};

class qoTimerService {
public:
    // The largest worker count: the dispatcher and the workers fit one pool.
    static constexpr uint32_t MAX_WORKERS = qoThreadPool::MAX_WORKERS - 1;

    // A started service with the given workers (2 when 0); null when its record,
    // its pool or any of its threads cannot be had.
    static qoTimerService* create(uint32_t workers);

    // Starts the dispatcher and the workers. False when the service was started
    // before, for more than MAX_WORKERS workers, or when the pool did not get
    // every thread (its threads have ended again then).
    bool start(uint32_t workers);

    // A new timer due interval ms from now; repeats is the number of firings (0:
    // none, negative: for ever). Returns its id and stores its generation, or 0
    // while the service is stopping, for a negative interval or a null callback,
    // and when its record or index nodes cannot be had (nothing is left behind).
    uint32_t add(int32_t interval, qoTimerCallback callback, void* user, int32_t repeats,
                 uint32_t* generation = nullptr);

    // True when the id was known. A waiting timer is removed at once and gets its
    // last call (-1) on this thread before cancel returns; a queued or firing one
    // is marked and its worker makes the last call after the firing.
    bool cancel(uint32_t id);
    // The same, but only while the id's timer has the given generation.
    bool cancelGeneration(uint32_t id, uint32_t generation);

    // The timer's next firing comes interval ms from now and the interval is
    // changed. False for an id the service does not hold, a cancelled timer, a
    // negative interval or while the service is stopping.
    bool resetTimer(uint32_t id, int32_t interval);

    // Refuses new timers, cancels every timer (each gets its last call), waits
    // for the firings under way and ends the threads. The service stays valid
    // and refuses everything afterwards; a second stop does nothing.
    void stop();
    // Stops, then frees everything and the record.
    void destroy();

    // Timers waiting in the due index.
    uint64_t dueCount();
    // Blocks of the process-wide timer-record pool in use.
    static uint64_t recordsInUse();
    // Test hook: the dispatcher's timed waits end within 1 ms, as an early or
    // spurious wake-up would end them.
    static void setEarlyWakes(bool on);

private:
    friend struct TimerDispatcherJob;
    friend struct TimerWorkerJob;

    using DueMap = qoMap<int64_t, qoList>;
    using IdMap = qoMap<uint32_t, TimerRecord*>;

    qoTimerService();
    ~qoTimerService() = default;

    bool cancelTimer(uint32_t id, bool checkGeneration, uint32_t generation);
    uint32_t takeId(uint32_t* generation);
    void releaseId(uint32_t id);
    DueMap::Node* dueListFor(int64_t due);
    qoListNode* unlinkDue(TimerRecord* record, int64_t* due);
    void wakeDispatcher();
    void wakeDispatcherFor(int64_t due);
    void wakeDispatcherAfterRemoval(int64_t due);
    bool earliestDue(int64_t* due);
    void handOverDue(int64_t due);
    void fire(qoListNode* node);
    void finishRemoved(TimerRecord* record, int32_t event, bool fromStop);

    DueMap due_;
    uint64_t dueCount_ = 0;
    IdMap ids_;
    uint32_t lastId_ = 0;
    qoVector<uint32_t> freeIds_;
    qoSpinLock freeIdLock_;
    qoSpinLock mapLock_;
    TimerDispatcherJob dispatcher_;
    TimerWorkerJob worker_;
    qoThreadPool* pool_ = nullptr;
    uint8_t started_ = 0;
    uint8_t stopping_ = 0;
    // Under the stop lock: a stop has begun.
    uint8_t stopClaimed_ = 0;
    qoSrwCondition stopLock_;
    // Under the free-id lock: the generation of the last timer added.
    uint32_t lastGeneration_ = 0;
    // Under the map lock: timers out of the id map whose last call has not ended.
    uint64_t removalsUnderWay_ = 0;
};

// A client's hold on one timer: the service, the timer's id (0 = none) and its
// generation.
struct TimerHandle {
    qoTimerService* service = nullptr;
    uint32_t id = 0;
    uint32_t generation = 0;

    // Falls back to the default timer service when the handle has none.
    bool ensureService();
    // Adds the timer and keeps its id; whether an id was given.
    bool schedule(qoTimerCallback callback, void* user, int32_t interval, int32_t repeats);
    // Cancels the held timer: on success clears the id and returns this handle;
    // otherwise (no service, the timer has ended, the service is stopping)
    // returns null and keeps the id.
    TimerHandle* cancel();
    // An id is held; it stays after a timer has ended by itself.
    bool isScheduled() const { return id != 0; }
};

// A service owned by its holder.
struct TimerServiceRef {
    qoTimerService* service = nullptr;

    TimerServiceRef() = default;
    ~TimerServiceRef() { destroy(); }
    TimerServiceRef(const TimerServiceRef&) = delete;
    TimerServiceRef& operator=(const TimerServiceRef&) = delete;

    // Creates a service with 2 workers when none is held; whether one is held.
    bool create();
    void destroy();
    TimerHandle makeHandle() const {
        TimerHandle handle;
        handle.service = service;
        return handle;
    }
};

// Made by qoMemoryInit when asked (2 workers); null otherwise.
extern qoTimerService* qoDefaultTimerService;

}  // namespace qostl
