#pragma once
// The tables of the built-in classes as plain data: the class rows, each class's
// native table with the NativeRegistry key and method-table index of every native,
// its instance-variable names, its statics with their values, and the order of
// registration. Everything here is built at compile time from the .def files in
// this folder; the registration code reads these rows, and nothing in them refers
// to the machine.

#include <cstdint>
#include <span>

namespace classlib {

// Built-in class numbers run from 1 to 64; 23 is not assigned.
constexpr uint32_t MAX_CLASS_NUMBER = 64;
constexpr uint32_t UNASSIGNED_CLASS_NUMBER = 23;
constexpr uint32_t BUILTIN_CLASS_COUNT = 63;

// The marker of a NativeRegistry key: instance natives (method table A) and group
// natives (method table B).
constexpr uint32_t NATIVE_MARKER_INSTANCE = 14;
constexpr uint32_t NATIVE_MARKER_GROUP = 23;

// ClassRow::flags: the installer stores the class in the global XDomNodeClass.
constexpr uint32_t CLASS_SETS_XDOMNODE_GLOBAL = 1;

// The NativeRegistry key of a native: class number << 48 | marker << 32 | ordinal,
// the ordinal counted among the natives of the same marker.
constexpr uint64_t nativeKey(uint32_t classNumber, bool group, uint32_t ordinal) {
    return (static_cast<uint64_t>(classNumber) << 48) |
           (static_cast<uint64_t>(group ? NATIVE_MARKER_GROUP : NATIVE_MARKER_INSTANCE) << 32) |
           ordinal;
}

struct NativeRow {
    uint64_t key;
    // The C++ function that implements the native: "emptyNative" for methods that
    // scripts implement, "nullNative" for an entry whose function is null.
    const char* function;
    // The stub signature the image records, or the method name where the image
    // spells no stub for it.
    const char* name;
    uint16_t classNumber;
    bool group;
    bool finalizer;
    // Position among the class's natives of the same marker.
    uint32_t ordinal;
    // Index in the method table the native is added to: the ordinal, behind the
    // leading stubs of method table A for an instance native.
    uint32_t tableIndex;
};

struct ClassRow {
    const char* path;
    const char* simpleName;
    const char* installer;  // "noInstaller" for classes 1 to 8
    uint16_t number;
    uint8_t builtinNumber;  // the TypeCode the class stands for, else 0
    uint16_t parentNumber;  // the class of the parent link, else 0
    uint16_t leadingStubs;  // entries of method table A before the natives
    uint32_t flags;         // CLASS_SETS_XDOMNODE_GLOBAL
    uint32_t firstNative;   // the class's rows in allNatives()
    uint32_t nativeCount;
    uint32_t instanceCount;    // method table A natives, the finaliser included
    uint32_t groupCount;       // method table B natives
    int32_t finalizerOrdinal;  // instance ordinal of the finaliser, -1 without one
    uint32_t firstMember;
    uint32_t memberCount;
    uint32_t firstConstant;
    uint32_t constantCount;
};

struct MemberRow {
    const char* name;
    uint16_t classNumber;
};

enum class ConstantType : uint8_t { INT, DOUBLE, CHAR };

struct ConstantRow {
    const char* name;
    uint16_t classNumber;
    ConstantType type;
    int64_t intValue;    // INT and CHAR
    double doubleValue;  // DOUBLE
};

enum class RegistrationPhase : uint8_t { PRELUDE, CORE, LIBRARY };

// One step of registration: a class (classNumber set, service null) or a service
// started at that place (classNumber 0, service the name of its function).
struct RegistrationStep {
    RegistrationPhase phase;
    uint16_t classNumber;
    const char* service;
};

// The 63 classes in class-number order.
std::span<const ClassRow> builtinClasses();
// The class with that number; null for 0, 23 and numbers above 64.
const ClassRow* findBuiltinClass(uint32_t number);

// Every native of every class, each class's natives together in array order.
std::span<const NativeRow> allNatives();
std::span<const NativeRow> nativesOf(const ClassRow& row);
// The native registered under the key, or null.
const NativeRow* findNativeByKey(uint64_t key);

std::span<const MemberRow> membersOf(const ClassRow& row);
std::span<const ConstantRow> constantsOf(const ClassRow& row);

std::span<const RegistrationStep> registrationOrder();

}  // namespace classlib
