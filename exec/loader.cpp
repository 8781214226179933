// loadImage: the header, then the link area, the section list and the release of
// the built-in classes' own static arrays, in that order. Nothing of the image
// runs before every check has passed.

#include "exec/loader.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "exec/loader_internal.h"
#include "foundation/printf.h"
#include "vm/class.h"
#include "vm/globals.h"
#include "vm/membertable.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace exec {

namespace {

// Null in either pointer selects the built-in behaviour of loaderWrite or loaderFatal.
LoaderOutput outputHook = nullptr;
LoaderFatal fatalHook = nullptr;

}  // namespace

void setLoaderOutput(LoaderOutput output) {
    outputHook = output;
}

void setLoaderFatal(LoaderFatal fatal) {
    fatalHook = fatal;
}

void loaderWrite(const char* text) {
    if (outputHook != nullptr) {
        outputHook(text);
        return;
    }
    std::fputs(text, stdout);
    // Standard output may be buffered while loaderFatal writes to standard error, so the flush
    // keeps this text ahead of a message line that follows it.
    std::fflush(stdout);
}

// The message box of the system is one line "CAPTION: TEXT" on standard error;
// then the process ends through the C library's exit with code 0, so that the
// registered exit handlers run.
void loaderFatal(const char* caption, const char* text) {
    // With a hook installed this function returns to its caller, so code after a call to it must
    // cope with the load going on; only the default path ends the process.
    if (fatalHook != nullptr) {
        fatalHook(caption, text);
        return;
    }
    std::fprintf(stderr, "%s: %s\n", caption, text);
    std::fflush(stderr);
    std::exit(0);
}

// Also run by the destructor, and loadImage may already have destroyed the code map by then. Only
// the lists and the map go; base, size and the header offsets keep their values.
void ModuleImage::destroy() {
    codeMap.destroy();
    aliasCells.destroy();
    libraries.destroy();
}

int64_t Linker::fail(const char* format, ...) {
    // The first failure wins: once error holds text, later calls leave it alone, so a general
    // message from an outer step cannot replace the precise one from an inner step. This relies on
    // loadImage clearing error at the start. The result is -1 whether or not a text was stored.
    if (error != nullptr && error->length == 0) {
        va_list args;
        va_start(args, format);
        qostl::formatIntoV(*error, format, args);
        va_end(args);
    }
    return -1;
}

bool Linker::checkNames(const uint8_t* descriptor, const char* what) {
    // Both results are thrown away; the calls serve only to prove that each name reference
    // resolves inside the image.
    const char* text;
    uint64_t length;
    if (!span.stringRef(descriptor + ENTRY_SHORT_NAME, &text, &length) ||
        !span.stringRef(descriptor + ENTRY_FULL_NAME, &text, &length)) {
        fail("%s at offset %llu names a string outside the image", what,
             static_cast<unsigned long long>(offsetOf(descriptor)));
        return false;
    }
    return true;
}

namespace {

// Reads the header into the module and checks that its regions follow one
// another inside the image.
bool readHeader(Linker& linker, uint8_t* image, uint64_t size) {
    ModuleImage& m = linker.module;
    // Has to come first, because the loads below read fixed header offsets without a check of
    // their own.
    if (size < IMAGE_HEADER_SIZE) {
        linker.fail("image of %llu bytes is shorter than its %u-byte header",
                    static_cast<unsigned long long>(size), IMAGE_HEADER_SIZE);
        return false;
    }
    if (loadU32(image + HEADER_MAGIC) != IMAGE_MAGIC) {
        linker.fail("image has a wrong magic number 0x%08X", loadU32(image + HEADER_MAGIC));
        return false;
    }
    m.base = image;
    m.size = size;
    m.formatVersion = loadU32(image + HEADER_FORMAT_VERSION);

    // The record is filled before the region checks below, so an image refused later still leaves
    // its values in the machine.
    vm::ApplicationRecord& a = linker.machine.applicationRecord();
    a.version = loadU64(image + HEADER_APP_VERSION);
    a.word16 = loadU32(image + HEADER_APP_WORD16);
    a.word20 = loadU32(image + HEADER_APP_WORD20);
    a.word24 = loadU32(image + HEADER_APP_WORD24);
    a.word28 = loadU64(image + HEADER_APP_WORD28);
    a.timestamp = loadU64(image + HEADER_APP_TIMESTAMP);
    std::memcpy(a.bytes44, image + HEADER_APP_BYTES44, sizeof a.bytes44);
    a.iconOffset = loadU64(image + HEADER_APP_ICON);

    m.codeStart = loadU64(image + HEADER_CODE_START);
    m.linkArea = loadU64(image + HEADER_LINK_AREA);
    m.stringPool = loadU64(image + HEADER_STRING_POOL);
    m.sections = loadU64(image + HEADER_SECTIONS);
    m.symbolSection = loadU64(image + HEADER_SYMBOL_SECTION);

    // Each low bound is the start of the region before, so passing all four rows proves header
    // size <= code <= link area <= string pool <= sections <= size. Equal starts pass and mean an
    // empty region. For example, with a link area at 500, a string pool at 400 is refused because
    // 400 < 500. The rows must stay in image order.
    struct Bound {
        const char* name;
        uint64_t value;
        uint64_t low;
    } bounds[] = {
        {"start of the method code", m.codeStart, IMAGE_HEADER_SIZE},
        {"start of the link area", m.linkArea, m.codeStart},
        {"start of the string pool", m.stringPool, m.linkArea},
        {"start of the section list", m.sections, m.stringPool},
    };
    for (const Bound& b : bounds) {
        if (b.value > size) {
            linker.fail("image header: %s %llu lies past the end of the image (%llu bytes)", b.name,
                        static_cast<unsigned long long>(b.value),
                        static_cast<unsigned long long>(size));
            return false;
        }
        if (b.value < b.low) {
            linker.fail("image header: %s %llu comes before the region that precedes it (%llu)",
                        b.name, static_cast<unsigned long long>(b.value),
                        static_cast<unsigned long long>(b.low));
            return false;
        }
    }
    // Zero means that the image has no symbol-name section; otherwise the offset must lie between
    // the section list's start and the image's end, both included.
    if (m.symbolSection != 0 && (m.symbolSection < m.sections || m.symbolSection > size)) {
        linker.fail("image header: symbol-name section offset %llu lies outside the section list",
                    static_cast<unsigned long long>(m.symbolSection));
        return false;
    }
    if (a.iconOffset != 0) {
        const char* text;
        uint64_t length;
        // The clamp keeps the pointer from being formed beyond the image's end: in an image of
        // 1000 bytes an offset of 5000 becomes 1000, and poolString judges that address. The
        // message still prints the unclamped offset.
        if (!linker.span.poolString(image + std::min(a.iconOffset, size), &text, &length)) {
            linker.fail("image header: application icon offset %llu names no string record",
                        static_cast<unsigned long long>(a.iconOffset));
            return false;
        }
    }
    return true;
}

}  // namespace

// Works on the whole class table, so it must run after linking, when image cells have taken over
// the static members they name. An array goes only if none of its members still lives in it.
void releaseStaticValueArrays() {
    qostl::qoVector<vm::Value>& table = vm::runtimeGlobals().classTable;
    for (uint64_t number = 0; number < table.size; ++number) {
        vm::Value* cell = table.at(number);
        if (cell->typeCode() != vm::TYPE_OBJECT) {
            continue;
        }
        auto* cls = static_cast<vm::Class*>(cell->objectPayload());
        vm::MemberTable* statics = cls->staticTable();
        // A member that no image cell took still lives in the array: keep it.
        if (statics != nullptr && statics->values != nullptr && !statics->holdsOwnCell()) {
            statics->releaseOwnValues();
        }
    }
}

bool loadImage(vm::VirtualMachine& machine, uint8_t* image, uint64_t size, const char* moduleName,
               qostl::qoString* error, ModuleImage* module) {
    (void)moduleName;
    ModuleImage local;
    // Without a caller's module the local one collects the results, and its destructor frees them
    // on return.
    ModuleImage& m = module != nullptr ? *module : local;
    if (error != nullptr) {
        error->clear(false);
    }
    if (image == nullptr) {
        if (error != nullptr) {
            error->assignCString("no program image");
        }
        return false;
    }
    VerifyPlan plan;
    Linker linker{machine, ImageSpan(image, size), image, m, error, &plan};
    // The order matters, and && stops at the first failure: the later steps rely on the offsets
    // readHeader has checked, and verification comes last, over the linked image. The plan is
    // shared through the linker and is destroyed on success and failure alike.
    bool ok = readHeader(linker, image, size) && applyFixups(linker) && walkSections(linker) &&
              verifyImage(linker, plan, m.codeMap);
    plan.destroy();
    if (!ok) {
        return false;
    }
    if (!registerCodeMap(&m.codeMap)) {
        linker.fail("too many program images are loaded at once");
        m.codeMap.destroy();
        return false;
    }
    // Left until nothing can fail any more, so a refused image does not cost the built-in classes
    // their static arrays.
    releaseStaticValueArrays();
    return true;
}

}  // namespace exec
