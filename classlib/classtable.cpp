/*
 * Turns the rows of the .def files into constant tables and answers lookups on them. The raw rows
 * are expanded by macro first; buildClassIndex then maps a class number to its row, and
 * buildNatives and buildClasses derive ordinals, keys and run bounds from nothing but the order of
 * the rows. The static_asserts check the assumptions behind those derivations, so a misplaced row
 * stops the build. The functions at the end hand out pointers and spans into the constant arrays,
 * which need no start-up, lock or release.
 */
#include "classlib/classtable.h"

#include <array>
#include <cstddef>
#include <iterator>

namespace classlib {
namespace {

// The enumerator names are also the words of the kind column in natives.def, since the NATIVE
// macro pastes them behind NativeKind::. A finaliser counts as an instance native in the
// derivations below.
enum class NativeKind : uint8_t { INSTANCE, GROUP, FINALIZER };

// The fields stand in the order in which the CLASS macro lists its values; the two must change
// together.
struct RawClass {
    uint16_t number;
    const char* path;
    const char* simpleName;
    uint8_t builtinNumber;
    uint16_t parentNumber;
    const char* installer;
    uint16_t leadingStubs;
    uint32_t flags;
};

struct RawNative {
    uint16_t classNumber;
    NativeKind kind;
    const char* function;
    const char* name;
};

// The installer is kept as the text of its token, so the name needs no declaration here.
constexpr RawClass RAW_CLASSES[] = {
#define CLASS(number, path, simpleName, builtin, parent, installer, stubs, flags) \
    {number, path, simpleName, builtin, parent, #installer, stubs, flags},
#include "classlib/classes.def"
};

// The function is stored as text as well. The registration code finds the real function by
// comparing this text with the names of bound.def.
constexpr RawNative RAW_NATIVES[] = {
#define NATIVE(classNumber, kind, function, name) {classNumber, NativeKind::kind, #function, name},
#include "classlib/natives.def"
};

// Expanded from the same file as MEMBER_NAMES of the registration code, so a firstMember index
// fits both arrays.
constexpr MemberRow MEMBERS[] = {
#define MEMBER(classNumber, name) {name, classNumber},
#include "classlib/members.def"
};

// The three macros expand in file order, so a class may mix types and a row's place in its run is
// its static cell index.
constexpr ConstantRow CONSTANTS[] = {
#define CONSTANT_INT(classNumber, name, value) {name, classNumber, ConstantType::INT, value, 0.0},
#define CONSTANT_DOUBLE(classNumber, name, value) \
    {name, classNumber, ConstantType::DOUBLE, 0, value},
#define CONSTANT_CHAR(classNumber, name, value) {name, classNumber, ConstantType::CHAR, value, 0.0},
#include "classlib/constants.def"
};

// Rows run in this order within their phase. Class number 0 marks a service, named by the text of
// its token.
constexpr RegistrationStep REGISTRATION[] = {
#define PRELUDE(step) {RegistrationPhase::PRELUDE, 0, #step},
#define CORE_CLASS(number) {RegistrationPhase::CORE, number, nullptr},
#define LIBRARY_CLASS(number) {RegistrationPhase::LIBRARY, number, nullptr},
#define LIBRARY_SERVICE(step) {RegistrationPhase::LIBRARY, 0, #step},
#include "classlib/registration.def"
};

constexpr size_t CLASS_COUNT = std::size(RAW_CLASSES);
constexpr size_t NATIVE_COUNT = std::size(RAW_NATIVES);

// Position of each class number's row in RAW_CLASSES, -1 where there is none.
constexpr std::array<int, MAX_CLASS_NUMBER + 1> buildClassIndex() {
    // Zero is the position of the first row, so empty entries need the explicit -1.
    std::array<int, MAX_CLASS_NUMBER + 1> index{};
    for (int& slot : index) {
        slot = -1;
    }
    for (size_t i = 0; i < CLASS_COUNT; ++i) {
        // A number above the limit is skipped instead of written outside the array;
        // classesAreValid then refuses the row.
        if (RAW_CLASSES[i].number <= MAX_CLASS_NUMBER) {
            index[RAW_CLASSES[i].number] = static_cast<int>(i);
        }
    }
    return index;
}

constexpr auto CLASS_INDEX = buildClassIndex();

// The ordinals, keys and method-table indexes follow from the array order: each
// marker keeps its own counter per class.
constexpr std::array<NativeRow, NATIVE_COUNT> buildNatives() {
    std::array<NativeRow, NATIVE_COUNT> rows{};
    // One pair of counters per class: column 0 for instance natives and the finaliser, column 1
    // for group natives.
    uint32_t counters[MAX_CLASS_NUMBER + 1][2] = {};
    for (size_t i = 0; i < NATIVE_COUNT; ++i) {
        const RawNative& raw = RAW_NATIVES[i];
        bool group = raw.kind == NativeKind::GROUP;
        uint32_t ordinal = counters[raw.classNumber][group ? 1 : 0]++;
        // Group natives go to the other method table, which has no leading stubs. With 2 stubs,
        // the rows INSTANCE, GROUP, FINALIZER get ordinals 0, 0, 1 and table indexes 2, 0, 3.
        uint32_t stubs = group ? 0 : RAW_CLASSES[CLASS_INDEX[raw.classNumber]].leadingStubs;
        rows[i] = NativeRow{nativeKey(raw.classNumber, group, ordinal),
                            raw.function,
                            raw.name,
                            raw.classNumber,
                            group,
                            raw.kind == NativeKind::FINALIZER,
                            ordinal,
                            stubs + ordinal};
    }
    return rows;
}

// The rows of one class in a table grouped by class: where they start and how many.
template <typename Row, size_t N>
constexpr void findRun(const Row (&rows)[N], uint16_t number, uint32_t& first, uint32_t& count) {
    // A class without rows keeps 0 and 0, an empty run. Rows of classes 9, 9, 12 give class 12
    // first 2 and count 1. The pair describes a run only if the rows are adjacent, which
    // groupedByClass asserts.
    first = 0;
    count = 0;
    for (size_t i = 0; i < N; ++i) {
        if (rows[i].classNumber == number) {
            if (count == 0) {
                first = static_cast<uint32_t>(i);
            }
            ++count;
        }
    }
}

constexpr std::array<ClassRow, CLASS_COUNT> buildClasses() {
    std::array<ClassRow, CLASS_COUNT> rows{};
    for (size_t c = 0; c < CLASS_COUNT; ++c) {
        const RawClass& raw = RAW_CLASSES[c];
        ClassRow row{};
        row.path = raw.path;
        row.simpleName = raw.simpleName;
        row.installer = raw.installer;
        row.number = raw.number;
        row.builtinNumber = raw.builtinNumber;
        row.parentNumber = raw.parentNumber;
        row.leadingStubs = raw.leadingStubs;
        row.flags = raw.flags;
        // Ordinal 0 is a valid finaliser, so "none" has to be -1.
        row.finalizerOrdinal = -1;
        findRun(RAW_NATIVES, raw.number, row.firstNative, row.nativeCount);
        uint32_t instances = 0;
        for (uint32_t i = row.firstNative; i < row.firstNative + row.nativeCount; ++i) {
            if (RAW_NATIVES[i].kind == NativeKind::GROUP) {
                ++row.groupCount;
                continue;
            }
            if (RAW_NATIVES[i].kind == NativeKind::FINALIZER) {
                // Taken before the count moves on, which makes it equal to the ordinal
                // buildNatives gives the same row.
                row.finalizerOrdinal = static_cast<int32_t>(instances);
            }
            ++instances;
        }
        row.instanceCount = instances;
        findRun(MEMBERS, raw.number, row.firstMember, row.memberCount);
        findRun(CONSTANTS, raw.number, row.firstConstant, row.constantCount);
        rows[c] = row;
    }
    return rows;
}

// Row i here comes from row i of RAW_NATIVES, so firstNative serves for both arrays.
constexpr auto NATIVES = buildNatives();
constexpr auto CLASSES = buildClasses();

// A table is grouped by class when its rows name existing classes in ascending
// order, so that each class's rows form one run.
template <typename Row, size_t N>
constexpr bool groupedByClass(const Row (&rows)[N]) {
    for (size_t i = 0; i < N; ++i) {
        uint16_t number = rows[i].classNumber;
        if (number > MAX_CLASS_NUMBER || CLASS_INDEX[number] < 0) {
            return false;
        }
        if (i > 0 && rows[i - 1].classNumber > number) {
            return false;
        }
    }
    return true;
}

constexpr bool classesAreValid() {
    for (size_t c = 0; c < CLASS_COUNT; ++c) {
        const RawClass& raw = RAW_CLASSES[c];
        if (raw.number == 0 || raw.number > MAX_CLASS_NUMBER ||
            raw.number == UNASSIGNED_CLASS_NUMBER) {
            return false;
        }
        // Strictly ascending, which also rules out duplicates that would overwrite each other in
        // CLASS_INDEX.
        if (c > 0 && RAW_CLASSES[c - 1].number >= raw.number) {
            return false;
        }
        if (raw.parentNumber != 0 &&
            (raw.parentNumber > MAX_CLASS_NUMBER || CLASS_INDEX[raw.parentNumber] < 0)) {
            return false;
        }
    }
    // 63 different numbers from 1 to 64 without 23 leave no gap, so the count proves that every
    // class is there.
    return CLASS_COUNT == BUILTIN_CLASS_COUNT;
}

// A finaliser is an instance entry, and a class has at most one.
constexpr bool finalizersAreValid() {
    // With two finalisers buildClasses would record the last one, while both native rows would
    // carry the flag.
    for (const ClassRow& row : CLASSES) {
        uint32_t finalizers = 0;
        for (uint32_t i = row.firstNative; i < row.firstNative + row.nativeCount; ++i) {
            finalizers += RAW_NATIVES[i].kind == NativeKind::FINALIZER;
        }
        if (finalizers > 1) {
            return false;
        }
    }
    return true;
}

// Every class appears exactly once, and every service step outside the class
// phases belongs to the prelude.
constexpr bool registrationIsComplete() {
    uint32_t seen[MAX_CLASS_NUMBER + 1] = {};
    for (const RegistrationStep& step : REGISTRATION) {
        // Refuses a step that has both a class and a service, or neither.
        if ((step.classNumber == 0) != (step.service != nullptr)) {
            return false;
        }
        // runRegistrationPrelude passes every prelude step to runService by name, and a class step
        // has no name.
        if (step.phase == RegistrationPhase::PRELUDE && step.classNumber != 0) {
            return false;
        }
        if (step.classNumber != 0) {
            if (step.classNumber > MAX_CLASS_NUMBER || CLASS_INDEX[step.classNumber] < 0) {
                return false;
            }
            ++seen[step.classNumber];
        }
    }
    for (size_t c = 0; c < CLASS_COUNT; ++c) {
        if (seen[RAW_CLASSES[c].number] != 1) {
            return false;
        }
    }
    return true;
}

static_assert(classesAreValid(), "classes.def: numbers 1 to 64 ascending, 23 unused");
static_assert(groupedByClass(RAW_NATIVES), "natives.def: rows grouped by class, ascending");
static_assert(groupedByClass(MEMBERS), "members.def: rows grouped by class, ascending");
static_assert(groupedByClass(CONSTANTS), "constants.def: rows grouped by class, ascending");
static_assert(finalizersAreValid(), "natives.def: at most one finaliser per class");
static_assert(registrationIsComplete(), "registration.def: every class once");

}  // namespace

std::span<const ClassRow> builtinClasses() {
    return CLASSES;
}

// Numbers 0 and 23 find -1 in the index, because classesAreValid lets no row use them.
const ClassRow* findBuiltinClass(uint32_t number) {
    if (number > MAX_CLASS_NUMBER || CLASS_INDEX[number] < 0) {
        return nullptr;
    }
    return &CLASSES[CLASS_INDEX[number]];
}

std::span<const NativeRow> allNatives() {
    return NATIVES;
}

// Cuts by the row's own bounds, so the row must be one of this table or a copy of it.
std::span<const NativeRow> nativesOf(const ClassRow& row) {
    return std::span<const NativeRow>(NATIVES).subspan(row.firstNative, row.nativeCount);
}

// A linear scan over all natives. At most one row can match, since class, marker and ordinal
// together are unique.
const NativeRow* findNativeByKey(uint64_t key) {
    for (const NativeRow& row : NATIVES) {
        if (row.key == key) {
            return &row;
        }
    }
    return nullptr;
}

std::span<const MemberRow> membersOf(const ClassRow& row) {
    return std::span<const MemberRow>(MEMBERS).subspan(row.firstMember, row.memberCount);
}

std::span<const ConstantRow> constantsOf(const ClassRow& row) {
    return std::span<const ConstantRow>(CONSTANTS).subspan(row.firstConstant, row.constantCount);
}

std::span<const RegistrationStep> registrationOrder() {
    return REGISTRATION;
}

}  // namespace classlib
