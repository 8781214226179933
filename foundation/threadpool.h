#pragma once
// Jobs and the threads that run them. A job is a qoIThreadContext; a qoThreadPool
// runs jobs on worker threads that each sleep on a lock and condition of their
// own, so a dispatch wakes exactly the worker it chose. At most MAX_WORKERS jobs
// run at once on one pool: a dispatch that finds no idle worker grows the pool
// when it may, and otherwise waits until a worker is free.
//
// The process-wide global pool (qoGlobalPool) runs script threads and the jobs
// of AsyncCall; startDetachedThread runs one job on a thread of its own.

#include <cstdint>

#include "foundation/locks.h"
#include "foundation/qolist.h"
#include "foundation/qovector.h"
#include "foundation/sharedptr.h"
#include "platform/thread.h"

namespace qostl {

// A job: run does the work; release follows run once (the job may delete itself
// there); cancel is called instead of both for a job that is discarded unrun.
class qoIThreadContext {
public:
    virtual void run() = 0;
    virtual void release() = 0;
    virtual void cancel() = 0;

protected:
    ~qoIThreadContext() = default;
};

class qoThreadPool;

// One worker thread. The current job and the exit flag are guarded by the
// worker's own lock; its place in the pool's lists by the pool lock.
struct PoolWorker {
    uint64_t threadId = 0;
    platform::Thread thread;
    uint8_t exitFlag = 0;
    qoThreadPool* pool = nullptr;
    qoIThreadContext* job = nullptr;
    qoListNode* node = nullptr;
    qoSrwCondition own;
};

class qoThreadPool {
public:
    static constexpr uint64_t MAX_WORKERS = 32;

    struct Counts {
        uint64_t idle;
        uint64_t busy;
        uint64_t retiring;
    };

    // A pool with the given number of workers (fewer when threads could not be
    // made); null when its record cannot be had.
    static qoThreadPool* create(uint32_t initialWorkers, bool growable);
    // The same for a pool that is never destroyed and lives until the process
    // ends (the global and the default pool): the leak check of sanitizer builds
    // does not count the records it keeps for its workers.
    static qoThreadPool* createForProcess(uint32_t initialWorkers, bool growable);

    // Hands the job to a worker and returns that worker's OS thread id. Waits
    // while every worker is busy and the pool cannot grow. 0 when the pool has no
    // worker at all and may not grow (or no thread can be made): the job is then
    // untouched and still the caller's.
    uint64_t dispatch(qoIThreadContext* job);

    // Brings idle + busy to the target: spawns the missing workers (whether all
    // were made), or retires the surplus, idle ones first, and with wait returns
    // only after every retired worker's thread has ended, busy ones after their
    // current job.
    bool resize(uint64_t target, bool wait);

    // Ends every worker after its current job, cancels the jobs still pending and
    // frees the pool.
    void destroy();

    // The pool lock, for users that spawn and retire workers themselves.
    void lock() { poolLock_.acquire(); }
    void unlock() { poolLock_.release(); }
    // Under the pool lock: spawns up to n idle workers and returns how many were
    // made; retires n workers, idle ones first, and returns how many were retired.
    uint64_t spawnWorkers(uint64_t n);
    uint64_t retireWorkers(uint64_t n);
    // Under the pool lock: brings idle + busy to the target as resize does.
    bool resizeLocked(uint64_t target);
    Counts countsLocked() const { return {idle_.count, busy_.count, retiring_.count}; }

    // The counts, read under the pool lock.
    Counts counts();
    bool growable() const { return growable_ != 0; }

private:
    friend struct PoolWorkerThread;

    qoThreadPool(bool growable, bool forProcess);
    ~qoThreadPool() = default;

    static qoThreadPool* make(uint32_t initialWorkers, bool growable, bool forProcess);

    uint64_t retireFrom(qoList& list, uint64_t n);
    // Joins the workers that have left and frees their records.
    void reapEnded();
    void workerStarted();
    void workerDone(PoolWorker* worker);
    void workerLeaving(PoolWorker* worker);

    uint8_t growable_;
    uint8_t forProcess_;
    uint64_t minimum_ = 0;
    uint64_t maximum_ = MAX_WORKERS;
    qoSrwCondition poolLock_;
    qoList idle_;
    qoList busy_;
    qoList retiring_;
    // Workers whose threads have left their loop and wait to be joined.
    qoList ended_;
    // Jobs a worker takes up after its current one; destroy cancels what is left.
    qoVector<qoIThreadContext*> pending_;
};

// The process-wide pool, created once and never destroyed.
class qoGlobalPool {
public:
    static bool exists();
    // Creates the pool when there is none (true); otherwise does nothing (false).
    static bool create(uint32_t initialWorkers, bool growable);
    // Makes sure the pool exists (2 workers that may grow); whether it does.
    static bool ensure();
    // With grow set and every worker busy, first doubles the workers; then
    // dispatches as qoThreadPool::dispatch does. 0 without a pool.
    static uint64_t dispatch(qoIThreadContext* job, bool grow);
    // idle + busy + retiring, read under the pool lock; 0 without a pool.
    static uint32_t workerCount();
    static qoThreadPool* pool();
};

// Set by a finished job (under its lock: done, wake all) and waited for by
// whoever holds a handle to it.
struct CompletionEvent {
    qoSrwCondition condition;
    uint8_t done = 0;

    void signal();
    void wait();
};

using CompletionHandle = qoSharedPtr<CompletionEvent>;

// Runs one job on the global pool. A job that is never dispatched is released
// when the call is destroyed; a job that no worker takes is cancelled.
class AsyncCall {
public:
    AsyncCall();
    ~AsyncCall();
    AsyncCall(const AsyncCall&) = delete;
    AsyncCall& operator=(const AsyncCall&) = delete;

    void bind(qoIThreadContext* job);
    // Gives the job a counted copy of the completion handle.
    void shareHandle(CompletionHandle& destination) { destination = completion_; }
    // Dispatches the job run-count times on the global pool. When a dispatch
    // finds no worker, the job is cancelled and no further dispatch is made.
    void run();

    uint64_t threadId() const { return threadId_; }
    bool dispatched() const { return dispatched_ != 0; }
    CompletionEvent* completion() const { return completion_.get(); }

private:
    qoIThreadContext* job_ = nullptr;
    uint32_t runCount_ = 1;
    CompletionHandle completion_;
    uint8_t dispatched_ = 0;
    uint64_t threadId_ = 0;
};

// Runs the job's run and then its release on a new thread of its own. False
// when no thread can be made; the job is then neither run nor released.
bool startDetachedThread(qoIThreadContext* job);

// Made by qoMemoryInit when asked (2 workers that may grow); null otherwise.
extern qoThreadPool* qoDefaultPool;

}  // namespace qostl
