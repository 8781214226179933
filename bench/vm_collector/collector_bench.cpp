// The object model's hot paths on a machine with no image:
//   SmallObject:  a small object (one raw edge, Object pool) made and released.
//   EmptyArray:   an Array made and released.
//   Cycle:        two small objects that hold each other, made and dropped; the
//                 allocation's collection steps free them.
//   CollectAll:   one full collection over a million live objects reached through
//                 a chain from one root.
//   ArrayStore:   stores into the elements of an int, a String and an object array
//                 (String and object elements are shared cells that lock).

#include <benchmark/benchmark.h>

#include <new>
#include <vector>

#include "exec/threads.h"
#include "foundation/memory.h"
#include "vm/array.h"
#include "vm/collector.h"
#include "vm/context.h"
#include "vm/virtualmachine.h"

namespace {

using namespace vm;

VirtualMachine* machine = nullptr;
Context* mainContext = nullptr;

class SmallNode : public Object {
public:
    void freeToPool(VirtualMachine* owner) override { owner->freePooled(POOL_OBJECT, this); }
    void clear() override {
        setNext(nullptr);
        Object::clear();
    }
    void setNext(Object* target) {
        Object* old = next;
        next = target;
        if (target != nullptr) {
            addEdge(target, this, nullptr);
        }
        if (old != nullptr) {
            removeEdge(old, this);
        }
    }
    Object* next = nullptr;
};

SmallNode* newSmall() {
    return machine->newPooled<SmallNode>(POOL_OBJECT);
}

void SmallObject(benchmark::State& state) {
    for (auto _ : state) {
        SmallNode* node = newSmall();
        benchmark::DoNotOptimize(node);
        releaseRef(node);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(SmallObject);

void EmptyArray(benchmark::State& state) {
    for (auto _ : state) {
        Array* array = machine->newArray();
        benchmark::DoNotOptimize(array);
        releaseRef(array);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(EmptyArray);

void Cycle(benchmark::State& state) {
    for (auto _ : state) {
        SmallNode* a = newSmall();
        SmallNode* b = newSmall();
        a->setNext(b);
        b->setNext(a);
        releaseRef(a);
        releaseRef(b);
    }
    machine->collectGarbage();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(Cycle);

void CollectAll(benchmark::State& state) {
    const int64_t count = state.range(0);
    SmallNode* head = newSmall();
    SmallNode* previous = head;
    for (int64_t i = 1; i < count; ++i) {
        SmallNode* node = newSmall();
        previous->setNext(node);
        releaseRef(node);
        previous = node;
    }
    for (auto _ : state) {
        machine->collectGarbage();
    }
    releaseRef(head);
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(CollectAll)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(10);

constexpr int64_t ELEMENTS = 1024;

void ArrayStoreInt(benchmark::State& state) {
    Array* array = machine->newArray();
    array->initWithCount(mainContext, TYPE_INT, ELEMENTS);
    Value source;
    source.setInt(42);
    int64_t i = 0;
    for (auto _ : state) {
        array->setElement(mainContext, i, source);
        i = (i + 1) & (ELEMENTS - 1);
    }
    releaseRef(array);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ArrayStoreInt);

void ArrayStoreString(benchmark::State& state) {
    Array* array = machine->newArray();
    array->initWithCount(mainContext, TYPE_STRING, ELEMENTS);
    Value source;
    source.setString(mainContext, "a shared text", 13);
    int64_t i = 0;
    for (auto _ : state) {
        array->setElement(mainContext, i, source);
        i = (i + 1) & (ELEMENTS - 1);
    }
    source.clear();
    releaseRef(array);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ArrayStoreString);

void ArrayStoreObject(benchmark::State& state) {
    Array* array = machine->newArray();
    array->initWithCount(mainContext, TYPE_OBJECT, ELEMENTS);
    SmallNode* objects[2] = {newSmall(), newSmall()};
    Value sources[2];
    sources[0].setObject(objects[0]);
    sources[1].setObject(objects[1]);
    int64_t i = 0;
    for (auto _ : state) {
        // Alternating objects, so that every store replaces one object by another.
        array->setElement(mainContext, i & (ELEMENTS - 1), sources[(i >> 10) & 1]);
        ++i;
    }
    sources[0].clear();
    sources[1].clear();
    releaseRef(array);
    releaseRef(objects[0]);
    releaseRef(objects[1]);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ArrayStoreObject);

}  // namespace

int main(int argc, char** argv) {
    qostl::qoMemoryInit(0, 8, false, false);
    VirtualMachine vm;
    if (!vm.init()) {
        return 1;
    }
    machine = &vm;
    mainContext = vm.newContext();
    exec::registerRunningThread(mainContext);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    exec::unregisterRunningThread(mainContext);
    releaseRef(mainContext);
    vm.releaseRoots();
    vm.teardown();
    return 0;
}
