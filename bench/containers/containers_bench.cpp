// The container natives called directly (no interpreter) against the standard
// containers holding 32-byte values, with the same key order:
//   Vector*:  add, get, insert at 0 of 10^4 ints
//   List*:    10^4 adds then pollHeads; a walk by iterator
//   Map*:     put, get, remove and a walk of shuffled long keys (1 Ki and 1 Mi)
//             and String keys (1 Ki)

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "classlib/registration.h"
#include "exec/nativeregistry.h"
#include "exec/threads.h"
#include "foundation/memory.h"
#include "vm/class.h"
#include "vm/context.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace classlib {
// Each entry of bound.def is expanded into a prototype with the common native signature: context,
// self, arguments, argument count, result. The benchmarks below can then call mapPut, listAdd and
// the rest as plain functions, without going through the interpreter.
#define BOUND_NATIVE(function) \
    void function(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*);
#include "classlib/bound.def"
}  // namespace classlib

namespace {

using namespace classlib;

// Benchmark functions receive nothing but their State, so the machine and context reach them
// through these two globals. main sets both before any benchmark runs, and machine points at a
// local of main, so neither may be used after main's teardown.
vm::VirtualMachine* machine = nullptr;
vm::Context* ctx = nullptr;

// The size of an element of the standard containers: one Value cell.
struct Cell32 {
    // Only payload carries data. The three further words pad the struct to 8 + 3 * 8 = 32 bytes,
    // so that the standard containers move as many bytes per element as the assertion below
    // demands.
    int64_t payload;
    int64_t rest[3];
};
static_assert(sizeof(Cell32) == 32);

// A container object with its peer; released at the end of the scope.
struct Made {
    vm::Value self;
    // Creates an instance of the named class in self, then runs the native constructor on it with
    // no arguments. The two must belong together: the path picks the class and the function
    // pointer picks the code that sets the object up.
    Made(const char* path, void (*construct)(vm::Context*, vm::Value*, vm::Value*, int32_t,
                                             vm::Value*)) {
        // The result is used at once, so path has to name a class that is already registered; main
        // registers the built-in ones before the benchmarks start.
        vm::Class* cls = machine->findClassByName(path, std::strlen(path));
        cls->newInstance(ctx, &self);
        // Only mapConstruct gets four int zeros pushed as locals on the context beforehand. The
        // test compares function pointers, so passing a wrapper around mapConstruct would skip
        // this step.
        if (construct == mapConstruct) {
            for (int i = 0; i < 4; ++i) {
                vm::Value zero;
                zero.setInt(0);
                ctx->pushLocal(zero);
            }
        }
        vm::Value r;
        construct(ctx, &self, nullptr, 0, &r);
        r.clear();
    }
    // Drops this scope's hold on the container. Where a Made is declared inside a timing loop, its
    // release at the end of the loop body is part of the measured time.
    ~Made() { self.clear(); }
};

constexpr int SMALL = 10000;

// Each iteration builds a fresh vector, so construction, growth from empty and release are timed
// together with the 10,000 adds. The argument and result cells are reused across calls.
void VectorAdd(benchmark::State& state) {
    vm::Value arg;
    vm::Value r;
    for (auto _ : state) {
        Made v("/Vector", vectorConstruct);
        for (int i = 0; i < SMALL; ++i) {
            arg.setInt(i);
            vectorAdd(ctx, &v.self, &arg, 1, &r);
        }
    }
    // Counting elements rather than iterations makes the reported rate one of single adds.
    state.SetItemsProcessed(state.iterations() * SMALL);
}
BENCHMARK(VectorAdd);

void StdVectorAdd(benchmark::State& state) {
    for (auto _ : state) {
        // There is no reserve() call, so the cost of growing is included here as well, and the
        // vector is destroyed inside the timed body like its counterpart.
        std::vector<Cell32> v;
        for (int i = 0; i < SMALL; ++i) {
            v.push_back({i, {}});
        }
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * SMALL);
}
BENCHMARK(StdVectorAdd);

void VectorGet(benchmark::State& state) {
    Made v("/Vector", vectorConstruct);
    vm::Value arg;
    vm::Value r;
    // Filled before the timing loop, so only the gets are measured. Value i sits at index i.
    for (int i = 0; i < SMALL; ++i) {
        arg.setInt(i);
        vectorAdd(ctx, &v.self, &arg, 1, &r);
    }
    int64_t sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < SMALL; ++i) {
            arg.setInt(i);
            vectorGet(ctx, &v.self, &arg, 1, &r);
            sum += r.rawInt();
        }
    }
    // Using the sum once after the loop is enough here, whereas the std version has to guard each
    // addition: its reads are visible to the optimizer, which could otherwise combine them or drop
    // them.
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * SMALL);
}
BENCHMARK(VectorGet);

void StdVectorGet(benchmark::State& state) {
    std::vector<Cell32> v(SMALL);
    for (int i = 0; i < SMALL; ++i) {
        v[i].payload = i;
    }
    int64_t sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < SMALL; ++i) {
            // at() keeps a bounds check in the std side of the comparison, which operator[] would
            // not make.
            benchmark::DoNotOptimize(sum += v.at(i).payload);
        }
    }
    state.SetItemsProcessed(state.iterations() * SMALL);
}
BENCHMARK(StdVectorGet);

void VectorInsertFront(benchmark::State& state) {
    vm::Value args[2];
    vm::Value r;
    for (auto _ : state) {
        Made v("/Vector", vectorConstruct);
        for (int i = 0; i < SMALL; ++i) {
            // The index comes first and the value second; index 0 puts each new element in front
            // of those already there.
            args[0].setInt(0);
            args[1].setInt(i);
            vectorInsert(ctx, &v.self, args, 2, &r);
        }
    }
    state.SetItemsProcessed(state.iterations() * SMALL);
}
BENCHMARK(VectorInsertFront);

void StdVectorInsertFront(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<Cell32> v;
        for (int i = 0; i < SMALL; ++i) {
            // Inserting at begin() shifts all present elements by one, so an iteration makes 0 + 1
            // + ... + 9,999 = 49,995,000 moves of 32 bytes, besides those caused by growth.
            v.insert(v.begin(), Cell32{i, {}});
        }
        benchmark::DoNotOptimize(v.data());
    }
    state.SetItemsProcessed(state.iterations() * SMALL);
}
BENCHMARK(StdVectorInsertFront);

// One list serves all iterations. Each iteration polls as many elements as it added, so the next
// one starts with an empty list again.
void ListAddPollHead(benchmark::State& state) {
    Made l("/List", listConstruct);
    vm::Value arg;
    vm::Value r;
    for (auto _ : state) {
        for (int i = 0; i < SMALL; ++i) {
            arg.setInt(i);
            listAdd(ctx, &l.self, &arg, 1, &r);
        }
        for (int i = 0; i < SMALL; ++i) {
            listPollHead(ctx, &l.self, nullptr, 0, &r);
        }
    }
    // An add and a poll count as separate items: 20,000 for each iteration.
    state.SetItemsProcessed(state.iterations() * SMALL * 2);
}
BENCHMARK(ListAddPollHead);

void StdListAddPollHead(benchmark::State& state) {
    std::list<Cell32> l;
    int64_t sum = 0;
    for (auto _ : state) {
        for (int i = 0; i < SMALL; ++i) {
            l.push_back({i, {}});
        }
        for (int i = 0; i < SMALL; ++i) {
            // pop_front() returns nothing, so front() is read first to match a poll, which takes
            // the head and removes it in one call.
            sum += l.front().payload;
            l.pop_front();
        }
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * SMALL * 2);
}
BENCHMARK(StdListAddPollHead);

void ListWalk(benchmark::State& state) {
    Made l("/List", listConstruct);
    vm::Value arg;
    vm::Value r;
    for (int i = 0; i < SMALL; ++i) {
        arg.setInt(i);
        listAdd(ctx, &l.self, &arg, 1, &r);
    }
    int64_t sum = 0;
    for (auto _ : state) {
        // Each walk needs a new iterator, since the previous one has reached the end; creating it
        // is part of the timed work.
        vm::Value it;
        listIterator(ctx, &l.self, nullptr, 0, &it);
        for (;;) {
            listIteratorHasNext(ctx, &it, nullptr, 0, &r);
            // The boolean answer is taken from the lowest bit of the result's payload. The test
            // comes before the call to next, so an empty list would end the walk at once.
            if ((r.payload & 1) == 0) {
                break;
            }
            listIteratorNext(ctx, &it, nullptr, 0, &r);
            sum += r.rawInt();
        }
        // Lets go of the iterator object before the next round creates another in a new cell.
        it.clear();
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * SMALL);
}
BENCHMARK(ListWalk);

void StdListWalk(benchmark::State& state) {
    std::list<Cell32> l;
    for (int i = 0; i < SMALL; ++i) {
        l.push_back({i, {}});
    }
    int64_t sum = 0;
    for (auto _ : state) {
        for (const Cell32& c : l) {
            benchmark::DoNotOptimize(sum += c.payload);
        }
    }
    state.SetItemsProcessed(state.iterations() * SMALL);
}
BENCHMARK(StdListWalk);

// Shuffled keys 0 .. n - 1 (as longs, or as Strings of their decimal digits).
std::vector<int64_t> shuffledKeys(int64_t n) {
    std::vector<int64_t> keys(static_cast<size_t>(n));
    std::iota(keys.begin(), keys.end(), 0);
    // The seed is fixed, so equal n gives an equal sequence. The native and the std benchmarks
    // therefore insert and look up the same keys in the same order.
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(24));
    return keys;
}

// Holds the keys as ready-made cells, so that building strings stays out of the timed loops. The
// cells are owned here and cleared by the destructor; the context must outlive them.
struct KeyCells {
    std::vector<vm::Value> cells;
    KeyCells(const std::vector<int64_t>& keys, bool text) : cells(keys.size()) {
        for (size_t i = 0; i < keys.size(); ++i) {
            if (text) {
                // Key 7 becomes "key7" and key 1023 becomes "key1023", so the lengths differ and
                // the length rule of the string order comes into play.
                std::string s = "key" + std::to_string(keys[i]);
                cells[i].setString(ctx, s.data(), s.size());
            } else {
                cells[i].setLong(keys[i]);
            }
        }
    }
    ~KeyCells() {
        for (vm::Value& c : cells) {
            c.clear();
        }
    }
};

// Shorter first, then signed bytes: the order of String keys.
struct StringOrder {
    // "key9" sorts before "key10" because 4 characters are fewer than 5, while "key10" and "key12"
    // have equal length and are decided by the last byte. As signed bytes, 0x80 counts as -128 and
    // would sort before 'a'. Equal strings give false, as std::map requires of a strict ordering.
    bool operator()(const std::string& a, const std::string& b) const {
        if (a.size() != b.size()) {
            return a.size() < b.size();
        }
        for (size_t i = 0; i < a.size(); ++i) {
            if (a[i] != b[i]) {
                return static_cast<int8_t>(a[i]) < static_cast<int8_t>(b[i]);
            }
        }
        return false;
    }
};

// Puts each key with the int value 1. The native takes its arguments as adjacent cells, so the key
// is assigned into args[0] next to its value.
void fillMap(vm::Value& map, KeyCells& keys) {
    vm::Value args[2];
    vm::Value r;
    for (vm::Value& k : keys.cells) {
        args[0].assign(k);
        args[1].setInt(1);
        mapPut(ctx, &map, args, 2, &r);
    }
    // The last key is still held by args[0] after the loop, and for string keys that hold has to
    // be given up here.
    args[0].clear();
}

// Construction, all puts and the release of the filled map are timed together. The first range is
// the number of keys; a second range other than zero selects string keys.
void MapPut(benchmark::State& state) {
    bool text = state.range(1) != 0;
    KeyCells keys(shuffledKeys(state.range(0)), text);
    for (auto _ : state) {
        Made m("/Map", mapConstruct);
        fillMap(m.self, keys);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void MapGet(benchmark::State& state) {
    bool text = state.range(1) != 0;
    KeyCells keys(shuffledKeys(state.range(0)), text);
    Made m("/Map", mapConstruct);
    fillMap(m.self, keys);
    vm::Value r;
    for (auto _ : state) {
        for (vm::Value& k : keys.cells) {
            // The key cell itself serves as the one-element argument array, so no key is copied in
            // the timed loop. Each lookup is a hit, because the map was filled from the same
            // cells.
            mapGet(ctx, &m.self, &k, 1, &r);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void MapRemove(benchmark::State& state) {
    bool text = state.range(1) != 0;
    KeyCells keys(shuffledKeys(state.range(0)), text);
    vm::Value r;
    for (auto _ : state) {
        // Removal uses the map up, so each iteration needs a refilled one, and the clock is
        // stopped while it is built. The release at the end of the body happens after timing
        // resumes, but by then each key has been removed.
        state.PauseTiming();
        Made m("/Map", mapConstruct);
        fillMap(m.self, keys);
        state.ResumeTiming();
        for (vm::Value& k : keys.cells) {
            mapRemoveKey(ctx, &m.self, &k, 1, &r);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void MapWalk(benchmark::State& state) {
    bool text = state.range(1) != 0;
    KeyCells keys(shuffledKeys(state.range(0)), text);
    Made m("/Map", mapConstruct);
    fillMap(m.self, keys);
    vm::Value r;
    for (auto _ : state) {
        vm::Value it;
        mapIterator(ctx, &m.self, nullptr, 0, &it);
        for (;;) {
            mapIteratorHasNext(ctx, &it, nullptr, 0, &r);
            if ((r.payload & 1) == 0) {
                break;
            }
            // The value is read before stepping on, since it belongs to the current position. Both
            // calls write to r, so the value is discarded; the walk measures access only.
            mapIteratorGetValue(ctx, &it, nullptr, 0, &r);
            mapIteratorNext(ctx, &it, nullptr, 0, &r);
        }
        it.clear();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <typename Key, typename Order>
std::vector<Key> stdKeys(int64_t n) {
    std::vector<Key> out;
    for (int64_t k : shuffledKeys(n)) {
        // The branch is chosen at compile time, and the text has the same form as in KeyCells, so
        // both sides compare equal strings.
        if constexpr (std::is_same_v<Key, std::string>) {
            out.push_back("key" + std::to_string(k));
        } else {
            out.push_back(k);
        }
    }
    return out;
}

template <typename Key, typename Order>
void StdMapPut(benchmark::State& state) {
    std::vector<Key> keys = stdKeys<Key, Order>(state.range(0));
    for (auto _ : state) {
        std::map<Key, Cell32, Order> m;
        for (const Key& k : keys) {
            // operator[] first creates a zeroed cell for a new key and then the assignment fills
            // it. The keys are distinct, so each pass inserts.
            m[k] = Cell32{1, {}};
        }
        benchmark::DoNotOptimize(m.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <typename Key, typename Order>
void StdMapGet(benchmark::State& state) {
    std::vector<Key> keys = stdKeys<Key, Order>(state.range(0));
    std::map<Key, Cell32, Order> m;
    for (const Key& k : keys) {
        m[k] = Cell32{1, {}};
    }
    int64_t sum = 0;
    for (auto _ : state) {
        for (const Key& k : keys) {
            // The iterator is dereferenced without comparing it to end(), which holds only because
            // each key looked up was inserted above.
            benchmark::DoNotOptimize(sum += m.find(k)->second.payload);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <typename Key, typename Order>
void StdMapRemove(benchmark::State& state) {
    std::vector<Key> keys = stdKeys<Key, Order>(state.range(0));
    for (auto _ : state) {
        // Paused and resumed at the same points as MapRemove, so the two figures cover the same
        // steps.
        state.PauseTiming();
        std::map<Key, Cell32, Order> m;
        for (const Key& k : keys) {
            m[k] = Cell32{1, {}};
        }
        state.ResumeTiming();
        for (const Key& k : keys) {
            m.erase(k);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

template <typename Key, typename Order>
void StdMapWalk(benchmark::State& state) {
    std::vector<Key> keys = stdKeys<Key, Order>(state.range(0));
    std::map<Key, Cell32, Order> m;
    for (const Key& k : keys) {
        m[k] = Cell32{1, {}};
    }
    int64_t sum = 0;
    for (auto _ : state) {
        // Visits the entries in key order, not in the shuffled order of insertion.
        for (const auto& entry : m) {
            benchmark::DoNotOptimize(sum += entry.second.payload);
        }
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// {keys, 0 long / 1 String}
void mapSizes(benchmark::internal::Benchmark* b) {
    // The large size, 1 << 20 = 1,048,576 keys, is run for long keys only.
    b->Args({1024, 0})->Args({1 << 20, 0})->Args({1024, 1})->Unit(benchmark::kMicrosecond);
}
// The std templates fix their key type at compile time and never read the second argument. It is
// passed so that their runs are labelled with the same arguments as the native ones.
void longSizes(benchmark::internal::Benchmark* b) {
    b->Args({1024, 0})->Args({1 << 20, 0})->Unit(benchmark::kMicrosecond);
}
void stringSizes(benchmark::internal::Benchmark* b) {
    b->Args({1024, 1})->Unit(benchmark::kMicrosecond);
}

// Each native benchmark is registered just ahead of its std counterparts, so the results to
// compare are printed next to each other.
BENCHMARK(MapPut)->Apply(mapSizes);
BENCHMARK(StdMapPut<int64_t, std::less<int64_t>>)->Apply(longSizes);
BENCHMARK(StdMapPut<std::string, StringOrder>)->Apply(stringSizes);
BENCHMARK(MapGet)->Apply(mapSizes);
BENCHMARK(StdMapGet<int64_t, std::less<int64_t>>)->Apply(longSizes);
BENCHMARK(StdMapGet<std::string, StringOrder>)->Apply(stringSizes);
BENCHMARK(MapRemove)->Apply(mapSizes);
BENCHMARK(StdMapRemove<int64_t, std::less<int64_t>>)->Apply(longSizes);
BENCHMARK(StdMapRemove<std::string, StringOrder>)->Apply(stringSizes);
BENCHMARK(MapWalk)->Apply(mapSizes);
BENCHMARK(StdMapWalk<int64_t, std::less<int64_t>>)->Apply(longSizes);
BENCHMARK(StdMapWalk<std::string, StringOrder>)->Apply(stringSizes);

}  // namespace

// Sets up in order: memory manager, machine, native resolver, context, running thread, built-in
// classes. The benchmarks run only once all of these are in place.
int main(int argc, char** argv) {
    qostl::qoMemoryInit(0, 8, false, false);
    vm::VirtualMachine vm;
    if (!vm.init()) {
        return 1;
    }
    machine = &vm;
    vm.setNativeResolver(exec::findNative);
    ctx = vm.newContext();
    exec::registerRunningThread(ctx);
    if (!classlib::registerBuiltinClasses(&vm, ctx)) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    // Returns after all selected benchmarks have finished. Their containers and key cells are
    // local to them, so they have been released before the teardown below starts.
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    exec::unregisterRunningThread(ctx);
    // The local variable vm does not hide the namespace here, because a name in front of :: is
    // looked up among namespaces and types only. The thread is unregistered while its context is
    // still held.
    vm::releaseRef(ctx);
    vm.releaseRoots();
    vm.teardown();
    return 0;
}
