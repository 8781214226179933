#include "foundation/timer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "foundation/clock.h"
#include "foundation/listlink.h"
#include "foundation/memory.h"
#include "foundation/objectpool.h"

namespace qostl {

qoTimerService* qoDefaultTimerService = nullptr;

namespace {

// Made by the first start and never destroyed; every call holds the slot's lock.
constinit ObjectPoolSlot recordPool{nullptr, {}};
constinit std::atomic<bool> earlyWakes{false};

bool ensureRecordPool() {
    return recordPool.createLocked(0, sizeof(TimerRecord), 32, 8);
}

TimerRecord* allocateRecord() {
    void* block;
    {
        qoSpinHold hold(recordPool.lock);
        block = recordPool.pool->allocate();
    }
    if (block != nullptr) {
        std::memset(block, 0, sizeof(TimerRecord));
    }
    return static_cast<TimerRecord*>(block);
}

void freeRecord(TimerRecord* record) {
    qoSpinHold hold(recordPool.lock);
    recordPool.pool->free(record);
}

}  // namespace

qoTimerService::qoTimerService() {
    due_.construct();
    ids_.construct();
    freeIds_.init();
    worker_.queue.init();
}

qoTimerService* qoTimerService::create(uint32_t workers) {
    void* block = qoAlloc(sizeof(qoTimerService));
    if (block == nullptr) {
        return nullptr;
    }
    auto* service = new (block) qoTimerService();
    if (!service->start(workers)) {
        service->destroy();
        return nullptr;
    }
    return service;
}

bool qoTimerService::start(uint32_t workers) {
    if (started_ != 0 || workers > MAX_WORKERS) {
        return false;
    }
    {
        qoSpinHold hold(mapLock_);
        stopping_ = 0;
    }
    if (!ensureRecordPool()) {
        return false;
    }
    dispatcher_.service = this;
    worker_.service = this;
    uint32_t workerJobs = workers == 0 ? 2 : workers;
    uint32_t threads = workerJobs + 1;
    pool_ = qoThreadPool::create(threads, false);
    if (pool_ == nullptr) {
        return false;
    }
    // A pool short of threads could never give the dispatcher or the last worker
    // job a thread: those dispatches would wait for ever.
    if (pool_->counts().idle != threads) {
        pool_->destroy();
        pool_ = nullptr;
        return false;
    }
    started_ = 1;
    dispatcher_.condition.acquire();
    pool_->dispatch(&dispatcher_);
    while (dispatcher_.started == 0) {
        dispatcher_.condition.wait();
    }
    dispatcher_.condition.release();
    for (uint32_t i = 0; i < workerJobs; ++i) {
        pool_->dispatch(&worker_);
    }
    return true;
}

uint32_t qoTimerService::takeId(uint32_t* generation) {
    qoSpinHold hold(freeIdLock_);
    uint32_t id;
    if (freeIds_.size != 0) {
        id = *freeIds_.at(freeIds_.size - 1);
        freeIds_.popBack();
    } else {
        id = ++lastId_;
    }
    if (++lastGeneration_ == 0) {
        lastGeneration_ = 1;
    }
    *generation = lastGeneration_;
    return id;
}

void qoTimerService::releaseId(uint32_t id) {
    qoSpinHold hold(freeIdLock_);
    if (id == lastId_) {
        --lastId_;
    } else {
        // When the list cannot grow the id is simply never given out again.
        freeIds_.pushBack(id);
    }
}

// Under the map lock: the due index's node for the time, made when missing.
qoTimerService::DueMap::Node* qoTimerService::dueListFor(int64_t due) {
    DueMap::Node* node = due_.findNode(due);
    if (node == nullptr) {
        qoList none;
        node = due_.insertUnique(due, none, false);
    }
    return node;
}

// Under the map lock: takes a timer that waits in the due index out of it and
// returns its list node.
qoListNode* qoTimerService::unlinkDue(TimerRecord* record, int64_t* dueOut) {
    int64_t due;
    {
        qoSpinHold hold(record->lock);
        due = record->due;
    }
    DueMap::Node* node = due_.findNode(due);
    qoListNode* listNode = record->dueNode;
    qoListUnlink(node->value, listNode);
    record->dueNode = nullptr;
    if (node->value.count == 0) {
        due_.eraseNode(node);
    }
    --dueCount_;
    if (dueOut != nullptr) {
        *dueOut = due;
    }
    return listNode;
}

void qoTimerService::wakeDispatcher() {
    dispatcher_.condition.acquire();
    dispatcher_.armed = 0;
    dispatcher_.condition.wakeOne();
    dispatcher_.condition.release();
}

// A timer entered the due index at the time: the dispatcher must look again only
// when it waits for nothing or for a later time. Otherwise its wait ends no later
// than this timer is due, and it recomputes then.
void qoTimerService::wakeDispatcherFor(int64_t due) {
    dispatcher_.condition.acquire();
    if (dispatcher_.armed == 0 || due < dispatcher_.nextDue) {
        dispatcher_.armed = 0;
        dispatcher_.condition.wakeOne();
    }
    dispatcher_.condition.release();
}

// A timer left the due index: only the one the dispatcher waits for matters, and
// even then waking it early only saves a wake-up that would find nothing to do.
void qoTimerService::wakeDispatcherAfterRemoval(int64_t due) {
    dispatcher_.condition.acquire();
    if (dispatcher_.armed != 0 && due == dispatcher_.nextDue) {
        dispatcher_.armed = 0;
        dispatcher_.condition.wakeOne();
    }
    dispatcher_.condition.release();
}

uint32_t qoTimerService::add(int32_t interval, qoTimerCallback callback, void* user,
                             int32_t repeats, uint32_t* generation) {
    if (interval < 0 || callback == nullptr) {
        return 0;
    }
    {
        qoSpinHold hold(mapLock_);
        if (stopping_ != 0 || started_ == 0) {
            return 0;
        }
    }
    uint32_t timerGeneration;
    uint32_t id = takeId(&timerGeneration);
    TimerRecord* record = allocateRecord();
    if (record == nullptr) {
        releaseId(id);
        return 0;
    }
    record->id = id;
    record->interval = interval;
    int64_t due = monotonicMillis() + interval;
    record->due = due;
    record->callback = callback;
    record->user = user;
    record->repeats = repeats;
    record->generation = timerGeneration;
    bool added = false;
    {
        qoSpinHold hold(mapLock_);
        // The stopping flag is read again here, where stop sets it, so that no
        // timer slips in behind stop's cancelling walk.
        if (stopping_ == 0 && ids_.insertUnique(id, record, true) != nullptr) {
            DueMap::Node* node = dueListFor(due);
            qoListIterator at =
                node != nullptr ? node->value.pushBack(record) : qoListIterator{nullptr};
            if (node != nullptr && !(at == node->value.endIterator())) {
                record->dueNode = at.node;
                ++dueCount_;
                added = true;
            } else {
                if (node != nullptr && node->value.count == 0) {
                    due_.eraseNode(node);
                }
                ids_.eraseKey(id);
            }
        }
    }
    if (!added) {
        freeRecord(record);
        releaseId(id);
        return 0;
    }
    wakeDispatcherFor(due);
    if (generation != nullptr) {
        *generation = timerGeneration;
    }
    return id;
}

bool qoTimerService::cancel(uint32_t id) {
    return cancelTimer(id, false, 0);
}

bool qoTimerService::cancelGeneration(uint32_t id, uint32_t generation) {
    return cancelTimer(id, true, generation);
}

bool qoTimerService::cancelTimer(uint32_t id, bool checkGeneration, uint32_t generation) {
    TimerRecord* removed = nullptr;
    qoListNode* listNode = nullptr;
    int64_t removedDue = 0;
    {
        qoSpinHold hold(mapLock_);
        if (stopping_ != 0) {
            return false;
        }
        IdMap::Node* entry = ids_.findNode(id);
        if (entry == nullptr) {
            return false;
        }
        TimerRecord* record = entry->value;
        {
            qoSpinHold recordHold(record->lock);
            if (checkGeneration && record->generation != generation) {
                return false;
            }
            record->cancelled = 1;
        }
        if (record->dueNode != nullptr) {
            listNode = unlinkDue(record, &removedDue);
            ids_.eraseNode(entry);
            ++removalsUnderWay_;
            removed = record;
        }
    }
    if (removed != nullptr) {
        qoFree(listNode);
        wakeDispatcherAfterRemoval(removedDue);
        finishRemoved(removed, -1, false);
    }
    return true;
}

bool qoTimerService::resetTimer(uint32_t id, int32_t interval) {
    if (interval < 0) {
        return false;
    }
    bool moved = false;
    int64_t newDue = 0;
    {
        qoSpinHold hold(mapLock_);
        if (stopping_ != 0) {
            return false;
        }
        IdMap::Node* entry = ids_.findNode(id);
        if (entry == nullptr) {
            return false;
        }
        TimerRecord* record = entry->value;
        int64_t oldDue;
        {
            qoSpinHold recordHold(record->lock);
            if (record->cancelled != 0) {
                return false;
            }
            oldDue = record->due;
        }
        newDue = monotonicMillis() + interval;
        if (record->dueNode != nullptr) {
            // The new place is made first, so that a failure changes nothing.
            DueMap::Node* target = dueListFor(newDue);
            if (target == nullptr) {
                return false;
            }
            DueMap::Node* source = due_.findNode(oldDue);
            qoListNode* listNode = record->dueNode;
            qoListUnlink(source->value, listNode);
            qoListLinkBack(target->value, listNode);
            if (source->value.count == 0) {
                due_.eraseNode(source);
            }
            moved = true;
        }
        // A queued or firing timer gets the new time too; its worker then adds
        // the interval once more.
        qoSpinHold recordHold(record->lock);
        record->interval = interval;
        record->due = newDue;
    }
    if (moved) {
        wakeDispatcherFor(newDue);
    }
    return true;
}

// Under the dispatcher's lock.
bool qoTimerService::earliestDue(int64_t* due) {
    qoSpinHold hold(mapLock_);
    if (stopping_ != 0 || due_.empty()) {
        return false;
    }
    *due = due_.firstNode()->key;
    return true;
}

// Under the dispatcher's lock: hands the first timer to the workers when it is
// the one due at that time. Once the service is stopping nothing more is handed
// over; stop removes what waits.
void qoTimerService::handOverDue(int64_t due) {
    qoSpinHold hold(mapLock_);
    DueMap::Node* node = due_.firstNode();
    if (stopping_ != 0 || node == nullptr || node->key != due) {
        return;
    }
    qoListNode* listNode = node->value.first;
    auto* record = static_cast<TimerRecord*>(listNode->value);
    qoListUnlink(node->value, listNode);
    record->dueNode = nullptr;
    if (node->value.count == 0) {
        due_.eraseNode(node);
    }
    --dueCount_;
    worker_.condition.acquire();
    qoListLinkBack(worker_.queue, listNode);
    worker_.condition.wakeOne();
    worker_.condition.release();
}

void TimerDispatcherJob::run() {
    condition.acquire();
    started = 1;
    condition.wakeAll();
    while (stop == 0) {
        if (waitTime == INFINITE) {
            condition.wait();
        } else if (waitTime != 0) {
            int64_t limit = waitTime;
            if (earlyWakes.load(std::memory_order_relaxed)) {
                limit = 1;
            }
            condition.waitFor(limit);
        }
        if (stop != 0) {
            break;
        }
        // A wake-up that left the flag set fires, but only once the clock has
        // reached the due time; an early or spurious one only recomputes.
        if (armed != 0 && monotonicMillis() >= nextDue) {
            service->handOverDue(nextDue);
        }
        int64_t due;
        armed = 0;
        if (service->earliestDue(&due)) {
            nextDue = due;
            armed = 1;
            int64_t left = due - monotonicMillis();
            waitTime = left <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(left, INFINITE - 1));
        } else {
            waitTime = INFINITE;
        }
    }
    condition.release();
}

void TimerWorkerJob::run() {
    for (;;) {
        condition.acquire();
        while (queue.count == 0 && stop == 0) {
            condition.wait();
        }
        if (queue.count == 0) {
            condition.release();
            return;
        }
        qoListNode* node = queue.first;
        qoListUnlink(queue, node);
        condition.release();
        service->fire(node);
    }
}

// On a worker: fires the timer whose list node it took from the queue, then puts
// it back into the due index or removes it.
void qoTimerService::fire(qoListNode* node) {
    auto* record = static_cast<TimerRecord*>(node->value);
    int32_t repeats;
    {
        qoSpinHold hold(record->lock);
        repeats = record->repeats;
        if (repeats != 0) {
            // The next due time follows the previous one, not the firing.
            record->due += record->interval;
            if (repeats > 0) {
                record->repeats = repeats - 1;
            }
        }
    }
    if (repeats != 0) {
        record->callback(record->id, 1, record->user, nullptr);
    }
    bool removed = false;
    int32_t event = 0;
    int64_t reinsertedDue = 0;
    {
        qoSpinHold hold(mapLock_);
        int64_t due;
        {
            qoSpinHold recordHold(record->lock);
            due = record->due;
            if (record->cancelled != 0) {
                removed = true;
                event = -1;
            } else if (record->repeats == 0) {
                removed = true;
                event = 0;
            } else if (stopping_ != 0) {
                removed = true;
                event = -1;
            }
        }
        if (!removed) {
            DueMap::Node* target = dueListFor(due);
            if (target != nullptr) {
                qoListLinkBack(target->value, node);
                record->dueNode = node;
                ++dueCount_;
                reinsertedDue = due;
            } else {
                // No room to keep it: it ends as though cancelled.
                removed = true;
                event = -1;
            }
        }
        if (removed) {
            ids_.eraseKey(record->id);
            ++removalsUnderWay_;
        }
    }
    if (removed) {
        qoFree(node);
        finishRemoved(record, event, false);
    } else {
        wakeDispatcherFor(reinsertedDue);
    }
}

// With no lock held: the timer's last call, then its id goes back and its record
// to the pool.
void qoTimerService::finishRemoved(TimerRecord* record, int32_t event, bool fromStop) {
    uint32_t id = record->id;
    record->callback(id, event, record->user, record);
    releaseId(id);
    freeRecord(record);
    bool stopping;
    {
        qoSpinHold hold(mapLock_);
        --removalsUnderWay_;
        stopping = stopping_ != 0;
    }
    if (stopping && !fromStop) {
        stopLock_.acquire();
        stopLock_.wakeAll();
        stopLock_.release();
    }
}

void qoTimerService::stop() {
    // The stop lock is held only to claim the stop and around the wait below: a
    // worker takes it after every removal while stopping, and must get it even
    // while this thread ends the workers.
    stopLock_.acquire();
    bool claimed = started_ != 0 && stopClaimed_ == 0;
    stopClaimed_ = 1;
    stopLock_.release();
    if (!claimed) {
        return;
    }
    {
        qoSpinHold hold(mapLock_);
        stopping_ = 1;
    }
    wakeDispatcher();
    // Walk the ids in order: mark each timer cancelled; one that waits in the due
    // index is removed here, the others (queued or firing) by their workers.
    uint64_t cursor = 0;
    for (;;) {
        TimerRecord* removed = nullptr;
        qoListNode* listNode = nullptr;
        {
            qoSpinHold hold(mapLock_);
            if (cursor > UINT32_MAX) {
                break;
            }
            for (IdMap::Iterator at = ids_.ceiling(static_cast<uint32_t>(cursor));
                 !(at == ids_.end());) {
                TimerRecord* record = at.value();
                IdMap::Node* entry = at.node;
                ++at;
                cursor = uint64_t(record->id) + 1;
                {
                    qoSpinHold recordHold(record->lock);
                    record->cancelled = 1;
                }
                if (record->dueNode != nullptr) {
                    listNode = unlinkDue(record, nullptr);
                    ids_.eraseNode(entry);
                    ++removalsUnderWay_;
                    removed = record;
                    break;
                }
            }
        }
        if (removed == nullptr) {
            break;
        }
        qoFree(listNode);
        finishRemoved(removed, -1, true);
    }
    stopLock_.acquire();
    for (;;) {
        bool done;
        {
            qoSpinHold hold(mapLock_);
            done = ids_.empty() && removalsUnderWay_ == 0;
        }
        if (done) {
            break;
        }
        stopLock_.wait();
    }
    stopLock_.release();
    dispatcher_.condition.acquire();
    dispatcher_.stop = 1;
    dispatcher_.condition.wakeAll();
    dispatcher_.condition.release();
    worker_.condition.acquire();
    worker_.stop = 1;
    worker_.condition.wakeAll();
    worker_.condition.release();
    pool_->resize(0, true);
    pool_->destroy();
    pool_ = nullptr;
}

void qoTimerService::destroy() {
    stop();
    due_.destroy();
    ids_.destroy();
    freeIds_.destroy();
    worker_.queue.clear();
    this->~qoTimerService();
    qoFree(this);
}

uint64_t qoTimerService::dueCount() {
    qoSpinHold hold(mapLock_);
    return dueCount_;
}

uint64_t qoTimerService::recordsInUse() {
    qoSpinHold hold(recordPool.lock);
    return recordPool.pool != nullptr ? recordPool.pool->blockCount() : 0;
}

void qoTimerService::setEarlyWakes(bool on) {
    earlyWakes.store(on, std::memory_order_relaxed);
}

// Handles and owned services.

bool TimerHandle::ensureService() {
    if (service == nullptr) {
        service = qoDefaultTimerService;
    }
    return service != nullptr;
}

bool TimerHandle::schedule(qoTimerCallback callback, void* user, int32_t interval,
                           int32_t repeats) {
    if (!ensureService()) {
        return false;
    }
    uint32_t timerGeneration = 0;
    id = service->add(interval, callback, user, repeats, &timerGeneration);
    generation = id != 0 ? timerGeneration : 0;
    return id != 0;
}

TimerHandle* TimerHandle::cancel() {
    if (service == nullptr || id == 0 || !service->cancelGeneration(id, generation)) {
        return nullptr;
    }
    id = 0;
    generation = 0;
    return this;
}

bool TimerServiceRef::create() {
    if (service == nullptr) {
        service = qoTimerService::create(2);
    }
    return service != nullptr;
}

void TimerServiceRef::destroy() {
    if (service != nullptr) {
        service->destroy();
        service = nullptr;
    }
}

}  // namespace qostl
