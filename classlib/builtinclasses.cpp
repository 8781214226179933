#include "classlib/builtinclasses.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

#include "classlib/json.h"
#include "classlib/remotecallpipe.h"
#include "classlib/timer.h"
#include "exec/nativeregistry.h"
#include "foundation/objectpool.h"
#include "foundation/qostring.h"
#include "vm/class.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace classlib {

#define BOUND_NATIVE(function) \
    void function(vm::Context*, vm::Value*, vm::Value*, int32_t, vm::Value*);
#include "classlib/bound.def"

vm::Class* XDomNodeClass = nullptr;

namespace {

constexpr const char NULL_NATIVE[] = "nullNative";

struct BoundNative {
    const char* name;
    vm::NativeFunction function;
};

constexpr BoundNative BOUND_NATIVES[] = {
#define BOUND_NATIVE(function) {#function, &function},
#include "classlib/bound.def"
};

// The member and static names in the order of their tables, so that a class's
// names are the run that starts at its first row; the classes keep them by address.
constexpr const char* MEMBER_NAMES[] = {
#define MEMBER(classNumber, name) name,
#include "classlib/members.def"
};

constexpr const char* CONSTANT_NAMES[] = {
#define CONSTANT_INT(classNumber, name, value) name,
#define CONSTANT_DOUBLE(classNumber, name, value) name,
#define CONSTANT_CHAR(classNumber, name, value) name,
#include "classlib/constants.def"
};

bool nameBefore(const BoundNative* bound, const char* name) {
    return std::strcmp(bound->name, name) < 0;
}

// The bound natives in name order: registration looks every native of every
// class up by name, two or three times each, so a scan of the whole list per
// lookup would cost every program start a few milliseconds.
const std::array<const BoundNative*, std::size(BOUND_NATIVES)>& boundByName() {
    static const auto sorted = [] {
        std::array<const BoundNative*, std::size(BOUND_NATIVES)> out{};
        for (size_t i = 0; i < out.size(); ++i) {
            out[i] = &BOUND_NATIVES[i];
        }
        std::sort(out.begin(), out.end(), [](const BoundNative* a, const BoundNative* b) {
            return nameBefore(a, b->name);
        });
        return out;
    }();
    return sorted;
}

const BoundNative* findBound(const char* function) {
    const auto& sorted = boundByName();
    auto found = std::lower_bound(sorted.begin(), sorted.end(), function, nameBefore);
    return found != sorted.end() && std::strcmp((*found)->name, function) == 0 ? *found : nullptr;
}

// The steps of registration that are not classes. A step whose subsystem is not
// built yet has no function: the order keeps its place, and the subsystem starts
// it there when it lands.
bool reservePipeNumberZero() {
    // Slot 0 of the script pipe table is taken, so that no pipe gets number 0.
    qostl::qoVector<void*>& pipes = vm::runtimeGlobals().pipeRecords;
    return pipes.size != 0 || pipes.pushBack(nullptr) != 0;
}

bool createEnvValuePool() {
    return vm::runtimeGlobals().valuePool.create();
}

bool ensureMemberTablePool() {
    return qostl::ensureGlobalPool();
}

struct ServiceStep {
    const char* name;
    bool (*run)();
};

constexpr ServiceStep SERVICE_STEPS[] = {
    {"reservePipeNumberZero", reservePipeNumberZero},
    {"createEnvValuePool", createEnvValuePool},
    {"ensureGlobalPool", ensureMemberTablePool},
    // The JSON node library installs its counting allocation hooks here.
    {"jsonInitHooks", jsonInstallCountingHooks},
    // The timer service of /Timer (a dispatcher thread and two workers) starts here.
    {"startTimerService", startTimerService},
    // The table of the 256 remote-call client stubs is filled here.
    {"fillRcpStubTable", fillRcpStubTable},
};

bool runService(const char* name) {
    for (const ServiceStep& step : SERVICE_STEPS) {
        if (std::strcmp(step.name, name) == 0) {
            return step.run == nullptr || step.run();
        }
    }
    return false;
}

// Steps 1 to 3 of an installer: every native in array order into its method
// table, behind the leading entries of method table A. A native whose function
// does not exist yet takes its slot as an unbound entry; it is not made the
// finaliser, since no object of its class can have a native peer to free.
bool addNatives(vm::VirtualMachine* machine, vm::Class* cls, const ClassRow& row) {
    // The leading entries of method table A (the remote-call client stubs) come
    // from the stub table; until it is filled they are unbound entries that keep
    // the natives at their indexes.
    for (uint32_t i = 0; i < row.leadingStubs; ++i) {
        if (cls->addNativeMethod(machine, exec::NativeEntry(rcpStubAt(i), false, false)) ==
            nullptr) {
            return false;
        }
    }
    for (const NativeRow& native : nativesOf(row)) {
        vm::NativeFunction function = boundFunction(native);
        bool finaliser = native.finalizer && function != nullptr;
        if (cls->addNativeMethod(machine, exec::NativeEntry(function, native.group, finaliser)) ==
            nullptr) {
            return false;
        }
    }
    return true;
}

// Step 6: the bound natives enter the NativeRegistry under their keys. The keys
// follow the per-marker ordinals of the whole array, bound or not, so a key that
// is left out here is the one its class family registers later. A key already
// present keeps its first function.
bool registerBoundNatives(const ClassRow& row) {
    auto& registry = vm::runtimeGlobals().nativeRegistry;
    bool complete = true;
    for (const NativeRow& native : nativesOf(row)) {
        if (!isNativeBound(native)) {
            continue;
        }
        uint64_t key = exec::nativeRegistryKey(native.classNumber, native.group, native.ordinal);
        if (registry.insertUnique(static_cast<int64_t>(key), boundFunction(native), false) ==
            nullptr) {
            complete = false;
        }
    }
    return complete;
}

bool declareMembers(vm::Context* ctx, vm::Class* cls, const ClassRow& row) {
    if (row.memberCount != 0 &&
        !cls->setFieldNames(&MEMBER_NAMES[row.firstMember], row.memberCount)) {
        return false;
    }
    if (row.constantCount == 0) {
        return true;
    }
    if (!cls->setStaticNames(&CONSTANT_NAMES[row.firstConstant], row.constantCount)) {
        return false;
    }
    int64_t index = 0;
    for (const ConstantRow& constant : constantsOf(row)) {
        switch (constant.type) {
            case ConstantType::INT:
                setIntConstant(ctx, cls, index, static_cast<int32_t>(constant.intValue));
                break;
            case ConstantType::DOUBLE:
                setDoubleConstant(ctx, cls, index, constant.doubleValue);
                break;
            case ConstantType::CHAR:
                setCharConstant(ctx, cls, index, static_cast<uint16_t>(constant.intValue));
                break;
        }
        ++index;
    }
    return true;
}

// The installer every class with natives, members or statics goes through; the
// rows of classtable.h say what each class gets.
bool installClass(vm::VirtualMachine* machine, vm::Context* ctx, vm::Class* cls,
                  const ClassRow& row) {
    if ((row.flags & CLASS_SETS_XDOMNODE_GLOBAL) != 0) {
        XDomNodeClass = cls;
    }
    return addNatives(machine, cls, row) && declareMembers(ctx, cls, row) &&
           registerBoundNatives(row);
}

// The steps of registering one class.
bool registerOneClass(vm::VirtualMachine* machine, vm::Context* ctx, const ClassRow& row) {
    vm::Class* cls = machine->newClassObject();
    if (cls == nullptr) {
        return false;
    }
    bool done = cls->setSimpleName(row.simpleName, qostl::cStringLength(row.simpleName));
    if (done) {
        cls->setTypeNumber(row.builtinNumber);
        done = vm::registerClass(machine, row.path, cls, row.number) != nullptr;
    }
    if (done && row.parentNumber != 0) {
        // The superclass cell of an exception subclass is the ClassTable entry of
        // /Exception, registered before it.
        auto& table = vm::runtimeGlobals().classTable;
        done = row.parentNumber < table.size;
        if (done) {
            cls->setSuperclassCell(table.at(row.parentNumber));
        }
    }
    if (done) {
        done = installClass(machine, ctx, cls, row);
    }
    vm::releaseRef(cls);
    return done;
}

bool registerPhase(vm::VirtualMachine* machine, vm::Context* ctx, RegistrationPhase phase) {
    for (const RegistrationStep& step : registrationOrder()) {
        if (step.phase != phase) {
            continue;
        }
        bool done = step.classNumber == 0
                        ? runService(step.service)
                        : registerOneClass(machine, ctx, *findBuiltinClass(step.classNumber));
        if (!done) {
            return false;
        }
    }
    return true;
}

static_assert(std::size(SERVICE_STEPS) == 6);

}  // namespace

bool runRegistrationPrelude() {
    for (const RegistrationStep& step : registrationOrder()) {
        if (step.phase == RegistrationPhase::PRELUDE && !runService(step.service)) {
            return false;
        }
    }
    return true;
}

bool registerCoreClasses(vm::VirtualMachine* machine, vm::Context* mainContext) {
    return registerPhase(machine, mainContext, RegistrationPhase::CORE);
}

bool registerLibraryClasses(vm::VirtualMachine* machine, vm::Context* mainContext) {
    return registerPhase(machine, mainContext, RegistrationPhase::LIBRARY);
}

void setIntConstant(vm::Context*, vm::Class* cls, int64_t index, int32_t value) {
    vm::Value cell;
    cell.setInt(value);
    cls->setStatic(0, index, &cell);
}

void setDoubleConstant(vm::Context*, vm::Class* cls, int64_t index, double value) {
    vm::Value cell;
    cell.setDouble(value);
    cls->setStatic(0, index, &cell);
}

void setCharConstant(vm::Context*, vm::Class* cls, int64_t index, uint16_t value) {
    vm::Value cell;
    cell.setChar(value);
    cls->setStatic(0, index, &cell);
}

bool isNativeBound(const NativeRow& row) {
    return std::strcmp(row.function, NULL_NATIVE) == 0 || findBound(row.function) != nullptr;
}

vm::NativeFunction boundFunction(const NativeRow& row) {
    const BoundNative* bound = findBound(row.function);
    return bound == nullptr ? nullptr : bound->function;
}

uint32_t boundNativeCount(const ClassRow& row) {
    uint32_t count = 0;
    for (const NativeRow& native : nativesOf(row)) {
        count += isNativeBound(native) ? 1 : 0;
    }
    return count;
}

}  // namespace classlib
