// The lock objects behind /ReentrantLock, /UnreentrantLock and /ReadWriteLock
// beside the standard library's locks (std::recursive_mutex is glibc's
// recursive pthread mutex): an uncontended take-and-give-back pair on one
// thread, and a loop of pairs on 8 threads sharing one lock.

#include <benchmark/benchmark.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "platform/holderlock.h"

namespace {

platform::HolderLock reentrantPeer(true);
platform::HolderLock unreentrantPeer(false);
platform::ReadWriteHolderLock readWritePeer;
std::recursive_mutex recursiveMutex;
std::mutex plainMutex;
std::shared_mutex sharedMutex;

void ReentrantLockPair(benchmark::State& state) {
    for (auto _ : state) {
        reentrantPeer.lock();
        reentrantPeer.unlock();
    }
}

void UnreentrantLockPair(benchmark::State& state) {
    for (auto _ : state) {
        unreentrantPeer.lock();
        unreentrantPeer.unlock();
    }
}

void ReadWriteLockWritePair(benchmark::State& state) {
    for (auto _ : state) {
        readWritePeer.lockWrite();
        readWritePeer.unlockWrite();
    }
}

void ReadWriteLockReadPair(benchmark::State& state) {
    for (auto _ : state) {
        readWritePeer.lockRead();
        readWritePeer.unlockRead();
    }
}

void RecursivePthreadMutexPair(benchmark::State& state) {
    for (auto _ : state) {
        recursiveMutex.lock();
        recursiveMutex.unlock();
    }
}

void StdMutexPair(benchmark::State& state) {
    for (auto _ : state) {
        plainMutex.lock();
        plainMutex.unlock();
    }
}

void StdSharedMutexWritePair(benchmark::State& state) {
    for (auto _ : state) {
        sharedMutex.lock();
        sharedMutex.unlock();
    }
}

void StdSharedMutexReadPair(benchmark::State& state) {
    for (auto _ : state) {
        sharedMutex.lock_shared();
        sharedMutex.unlock_shared();
    }
}

BENCHMARK(ReentrantLockPair);
BENCHMARK(UnreentrantLockPair);
BENCHMARK(ReadWriteLockWritePair);
BENCHMARK(ReadWriteLockReadPair);
BENCHMARK(RecursivePthreadMutexPair);
BENCHMARK(StdMutexPair);
BENCHMARK(StdSharedMutexWritePair);
BENCHMARK(StdSharedMutexReadPair);

// A small critical section, so that contention is real but the loop is about
// the lock.
uint64_t shared = 0;

template <typename Take, typename Give>
void contended(benchmark::State& state, Take take, Give give) {
    for (auto _ : state) {
        take();
        benchmark::DoNotOptimize(++shared);
        give();
    }
}

void ReentrantLockContended(benchmark::State& s) {
    contended(
        s, [] { reentrantPeer.lock(); }, [] { reentrantPeer.unlock(); });
}
void UnreentrantLockContended(benchmark::State& s) {
    contended(
        s, [] { unreentrantPeer.lock(); }, [] { unreentrantPeer.unlock(); });
}
void ReadWriteLockWriteContended(benchmark::State& s) {
    contended(
        s, [] { readWritePeer.lockWrite(); }, [] { readWritePeer.unlockWrite(); });
}
void ReadWriteLockReadContended(benchmark::State& s) {
    for (auto _ : s) {
        readWritePeer.lockRead();
        benchmark::DoNotOptimize(shared);
        readWritePeer.unlockRead();
    }
}
void RecursivePthreadMutexContended(benchmark::State& s) {
    contended(
        s, [] { recursiveMutex.lock(); }, [] { recursiveMutex.unlock(); });
}
void StdMutexContended(benchmark::State& s) {
    contended(
        s, [] { plainMutex.lock(); }, [] { plainMutex.unlock(); });
}
void StdSharedMutexWriteContended(benchmark::State& s) {
    contended(
        s, [] { sharedMutex.lock(); }, [] { sharedMutex.unlock(); });
}
void StdSharedMutexReadContended(benchmark::State& s) {
    for (auto _ : s) {
        sharedMutex.lock_shared();
        benchmark::DoNotOptimize(shared);
        sharedMutex.unlock_shared();
    }
}

BENCHMARK(ReentrantLockContended)->Threads(8)->UseRealTime();
BENCHMARK(UnreentrantLockContended)->Threads(8)->UseRealTime();
BENCHMARK(ReadWriteLockWriteContended)->Threads(8)->UseRealTime();
BENCHMARK(ReadWriteLockReadContended)->Threads(8)->UseRealTime();
BENCHMARK(RecursivePthreadMutexContended)->Threads(8)->UseRealTime();
BENCHMARK(StdMutexContended)->Threads(8)->UseRealTime();
BENCHMARK(StdSharedMutexWriteContended)->Threads(8)->UseRealTime();
BENCHMARK(StdSharedMutexReadContended)->Threads(8)->UseRealTime();

}  // namespace

// glibc's mutexes skip their atomic operations while the process has one
// thread. The runtime always runs several (the timer service, the pool), so
// a thread is started and joined first and every lock here pays its atomics.
int main(int argc, char** argv) {
    std::thread([] {}).join();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
