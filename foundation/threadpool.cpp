#include "foundation/threadpool.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "foundation/listlink.h"
#include "foundation/memory.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace qostl {

namespace {

// A pool that lives as long as the process keeps C++ runtime blocks (the mutexes
// of its conditions) that only its qoAlloc memory points to. The leak checker does
// not look into that memory, so what such a pool makes is not counted as leaked.
class LeakCheckPause {
public:
    explicit LeakCheckPause(bool pause) : pause_(pause) {
#if defined(__SANITIZE_ADDRESS__)
        if (pause_) {
            __lsan_disable();
        }
#endif
    }
    ~LeakCheckPause() {
#if defined(__SANITIZE_ADDRESS__)
        if (pause_) {
            __lsan_enable();
        }
#endif
    }
    LeakCheckPause(const LeakCheckPause&) = delete;
    LeakCheckPause& operator=(const LeakCheckPause&) = delete;

private:
    [[maybe_unused]] bool pause_;
};

}  // namespace

qoThreadPool* qoDefaultPool = nullptr;

// The loop of one worker thread.
struct PoolWorkerThread {
    static void main(void* raw) {
        auto* worker = static_cast<PoolWorker*>(raw);
        qoThreadPool* pool = worker->pool;
        // A dispatch waiting for a worker looks again.
        pool->workerStarted();
        for (;;) {
            worker->own.acquire();
            while (worker->job == nullptr) {
                if (worker->exitFlag != 0) {
                    worker->own.release();
                    pool->workerLeaving(worker);
                    return;
                }
                worker->own.wait();
            }
            qoIThreadContext* job = worker->job;
            worker->own.release();
            job->run();
            job->release();
            pool->workerDone(worker);
        }
    }
};

qoThreadPool::qoThreadPool(bool growable, bool forProcess)
    : growable_(growable ? 1 : 0), forProcess_(forProcess ? 1 : 0) {}

qoThreadPool* qoThreadPool::create(uint32_t initialWorkers, bool growable) {
    return make(initialWorkers, growable, false);
}

qoThreadPool* qoThreadPool::createForProcess(uint32_t initialWorkers, bool growable) {
    return make(initialWorkers, growable, true);
}

qoThreadPool* qoThreadPool::make(uint32_t initialWorkers, bool growable, bool forProcess) {
    void* block = qoAlloc(sizeof(qoThreadPool));
    if (block == nullptr) {
        return nullptr;
    }
    qoThreadPool* pool;
    {
        LeakCheckPause pause(forProcess);
        pool = new (block) qoThreadPool(growable, forProcess);
    }
    pool->lock();
    pool->resizeLocked(initialWorkers);
    pool->unlock();
    return pool;
}

qoThreadPool::Counts qoThreadPool::counts() {
    lock();
    Counts counts = countsLocked();
    unlock();
    return counts;
}

uint64_t qoThreadPool::spawnWorkers(uint64_t n) {
    uint64_t made = 0;
    for (; made < n; ++made) {
        void* block = qoAlloc(sizeof(PoolWorker));
        if (block == nullptr) {
            break;
        }
        PoolWorker* worker;
        {
            LeakCheckPause pause(forProcess_ != 0);
            worker = new (block) PoolWorker();
        }
        worker->pool = this;
        qoListIterator at = idle_.pushBack(worker);
        if (at == idle_.endIterator()) {
            worker->~PoolWorker();
            qoFree(worker);
            break;
        }
        worker->node = at.node;
        // The new thread's first step takes the pool lock, which is held here, so
        // it cannot look at its record before the id and handle are stored.
        uint32_t threadId = 0;
        if (!platform::startThread(&PoolWorkerThread::main, worker, &worker->thread, &threadId)) {
            idle_.erase(at);
            worker->~PoolWorker();
            qoFree(worker);
            break;
        }
        worker->threadId = threadId;
    }
    return made;
}

uint64_t qoThreadPool::retireFrom(qoList& list, uint64_t n) {
    uint64_t retired = 0;
    qoListNode* node = list.first;
    while (retired < n && node != &list.sentinel) {
        qoListNode* next = node->next;
        auto* worker = static_cast<PoolWorker*>(node->value);
        worker->own.acquire();
        worker->exitFlag = 1;
        worker->own.wakeOne();
        worker->own.release();
        qoListMoveBack(list, retiring_, node);
        ++retired;
        node = next;
    }
    return retired;
}

uint64_t qoThreadPool::retireWorkers(uint64_t n) {
    uint64_t retired = retireFrom(idle_, n);
    return retired + retireFrom(busy_, n - retired);
}

bool qoThreadPool::resizeLocked(uint64_t target) {
    uint64_t current = idle_.count + busy_.count;
    if (current < target) {
        return spawnWorkers(target - current) == target - current;
    }
    retireWorkers(current - target);
    return true;
}

void qoThreadPool::reapEnded() {
    while (ended_.count != 0) {
        qoListIterator first = ended_.begin();
        auto* worker = static_cast<PoolWorker*>(first.value());
        // The thread has let go of the pool lock for the last time; it only
        // returns from here on.
        platform::joinThread(worker->thread);
        ended_.erase(first);
        worker->~PoolWorker();
        qoFree(worker);
    }
}

bool qoThreadPool::resize(uint64_t target, bool wait) {
    lock();
    reapEnded();
    bool result = true;
    uint64_t current = idle_.count + busy_.count;
    if (current < target) {
        result = spawnWorkers(target - current) == target - current;
    } else {
        retireWorkers(current - target);
        if (wait) {
            while (idle_.count + busy_.count + retiring_.count != target) {
                poolLock_.wait();
            }
            reapEnded();
        }
    }
    unlock();
    return result;
}

uint64_t qoThreadPool::dispatch(qoIThreadContext* job) {
    lock();
    reapEnded();
    uint64_t total = idle_.count + busy_.count + retiring_.count;
    if (total < minimum_) {
        resizeLocked(minimum_);
    } else if (total > maximum_) {
        resizeLocked(maximum_);
    }
    while (idle_.count == 0) {
        uint64_t spawned = 0;
        uint64_t busy = busy_.count;
        if (growable_ != 0 && busy < maximum_) {
            spawned = spawnWorkers(std::min(maximum_ - busy, busy + 1));
        }
        if (spawned == 0) {
            if (busy == 0) {
                unlock();
                return 0;
            }
            poolLock_.wait();
        }
    }
    qoListNode* node = idle_.first;
    auto* worker = static_cast<PoolWorker*>(node->value);
    qoListMoveBack(idle_, busy_, node);
    worker->own.acquire();
    worker->job = job;
    worker->own.release();
    // Woken after its lock is free, so that it does not wake only to wait for the
    // lock; the pool lock still held keeps the record alive.
    worker->own.wakeOne();
    uint64_t threadId = worker->threadId;
    unlock();
    return threadId;
}

void qoThreadPool::destroy() {
    resize(0, true);
    lock();
    for (uint64_t i = 0; i < pending_.size; ++i) {
        (*pending_.at(i))->cancel();
    }
    pending_.destroy();
    unlock();
    idle_.clear();
    busy_.clear();
    retiring_.clear();
    ended_.clear();
    this->~qoThreadPool();
    qoFree(this);
}

// A dispatch waiting for a worker and a resize waiting for the count share the pool
// condition, so a change that either may wait for wakes all of them; waking one
// could wake the wrong kind of waiter and leave the other asleep.
void qoThreadPool::workerStarted() {
    lock();
    poolLock_.wakeAll();
    unlock();
}

void qoThreadPool::workerDone(PoolWorker* worker) {
    lock();
    qoIThreadContext* next = nullptr;
    if (pending_.size != 0) {
        next = *pending_.at(0);
        pending_.eraseRange(0, 1);
    }
    worker->own.acquire();
    bool leaving = worker->exitFlag != 0;
    worker->job = next;
    worker->own.release();
    if (next == nullptr && !leaving) {
        qoListMoveBack(busy_, idle_, worker->node);
        poolLock_.wakeAll();
    }
    unlock();
}

void qoThreadPool::workerLeaving(PoolWorker* worker) {
    lock();
    qoListMoveBack(retiring_, ended_, worker->node);
    poolLock_.wakeAll();
    unlock();
}

// The global pool.

namespace {

constinit qoSpinLock globalPoolLock;
constinit std::atomic<qoThreadPool*> globalPool{nullptr};

}  // namespace

bool qoGlobalPool::exists() {
    return globalPool.load(std::memory_order_acquire) != nullptr;
}

qoThreadPool* qoGlobalPool::pool() {
    return globalPool.load(std::memory_order_acquire);
}

bool qoGlobalPool::create(uint32_t initialWorkers, bool growable) {
    qoSpinHold hold(globalPoolLock);
    if (exists()) {
        return false;
    }
    qoThreadPool* made = qoThreadPool::createForProcess(initialWorkers, growable);
    globalPool.store(made, std::memory_order_release);
    return made != nullptr;
}

bool qoGlobalPool::ensure() {
    if (!exists()) {
        create(2, true);
    }
    return exists();
}

uint64_t qoGlobalPool::dispatch(qoIThreadContext* job, bool grow) {
    qoThreadPool* target = pool();
    if (target == nullptr) {
        return 0;
    }
    if (grow) {
        target->lock();
        qoThreadPool::Counts counts = target->countsLocked();
        uint64_t total = counts.idle + counts.busy + counts.retiring;
        if (counts.busy == total) {
            target->resizeLocked(2 * total);
        }
        target->unlock();
    }
    return target->dispatch(job);
}

uint32_t qoGlobalPool::workerCount() {
    qoThreadPool* target = pool();
    if (target == nullptr) {
        return 0;
    }
    qoThreadPool::Counts counts = target->counts();
    return static_cast<uint32_t>(counts.idle + counts.busy + counts.retiring);
}

// Completion events and asynchronous calls.

void CompletionEvent::signal() {
    condition.acquire();
    done = 1;
    condition.wakeAll();
    condition.release();
}

void CompletionEvent::wait() {
    condition.acquire();
    while (done == 0) {
        condition.wait();
    }
    condition.release();
}

namespace {

void deleteCompletionEvent(CompletionEvent* event) {
    event->~CompletionEvent();
    qoFree(event);
}

}  // namespace

AsyncCall::AsyncCall() {
    void* block = qoAlloc(sizeof(CompletionEvent));
    if (block != nullptr) {
        auto* event = new (block) CompletionEvent();
        if (!completion_.own(event, &deleteCompletionEvent)) {
            deleteCompletionEvent(event);
        }
    }
    qoGlobalPool::ensure();
}

AsyncCall::~AsyncCall() {
    if (dispatched_ == 0 && job_ != nullptr) {
        job_->release();
    }
    completion_.reset();
}

void AsyncCall::bind(qoIThreadContext* job) {
    job_ = job;
    qoGlobalPool::ensure();
}

void AsyncCall::run() {
    if (job_ == nullptr) {
        return;
    }
    qoThreadPool* pool = qoGlobalPool::pool();
    for (uint32_t i = 0; i < runCount_; ++i) {
        dispatched_ = 1;
        threadId_ = pool != nullptr ? pool->dispatch(job_) : 0;
        if (threadId_ == 0) {
            // No worker took it: the job learns so through its cancel, which
            // signals its completion, and may be gone afterwards.
            job_->cancel();
            return;
        }
    }
}

// Detached threads.

namespace {

struct DetachedThreadStart {
    qoIThreadContext* job;

    static void invoke(void* raw) {
        auto* start = static_cast<DetachedThreadStart*>(raw);
        qoIThreadContext* job = start->job;
        job->run();
        job->release();
        qoFree(start);
    }
};

}  // namespace

bool startDetachedThread(qoIThreadContext* job) {
    auto* start = static_cast<DetachedThreadStart*>(qoAlloc(sizeof(DetachedThreadStart)));
    if (start == nullptr) {
        return false;
    }
    start->job = job;
    if (!platform::startDetachedThread(&DetachedThreadStart::invoke, start)) {
        qoFree(start);
        return false;
    }
    return true;
}

}  // namespace qostl
