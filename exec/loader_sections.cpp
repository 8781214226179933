// The section list: native imports (start-up libraries loaded and their
// functions bound, lazy ones left for later), the debug section (parsed by the
// machine's debug information, which also finds its end, since it has no size
// field) and the symbol-name section (skipped by its size). An unknown section
// kind refuses the image.

#include <cstdint>

#include "exec/loader_internal.h"
#include "foundation/printf.h"
#include "platform/module.h"
#include "vm/nativesymbols.h"
#include "vm/virtualmachine.h"

namespace exec {

namespace {

constexpr uint32_t LIBRARY_ERROR_SIZE = 512;

// The texts of a start-up library failure.
const char* const CAPTION_SYSTEM_ERROR = "系统错误";
const char* const CAPTION_NO_ENTRY = "无法找到入口";

void debugMessage(Linker& linker, const char* text) {
    if (text != nullptr) {
        linker.machine.sendDebugMessage(text);
    }
}

// Writes the fatal text on standard output, hands it to the debugger and ends
// the process (loaderFatal). When the end is replaced (tests), the load fails
// with the same text.
int64_t failFatally(Linker& linker, const char* caption, const qostl::qoString& text) {
    qostl::qoString line = qostl::formatToString("%s \n", text.data != nullptr ? text.data : "");
    loaderWrite(line.data != nullptr ? line.data : "");
    line.destroy();
    debugMessage(linker, text.data);
    loaderFatal(caption, text.data != nullptr ? text.data : "");
    return linker.fail("%s", text.data != nullptr ? text.data : caption);
}

// Loads a library under the name, with ".so" added when its file-name part has
// no dot. On failure the error text is the loader's reason with line breaks
// removed, followed by the name as requested.
platform::ModuleHandle loadNativeLibrary(Linker& linker, const qostl::qoString& name,
                                         qostl::qoString* errorText) {
    qostl::qoString file;
    file.initCopy(name);
    const char* part = qostl::fileNamePart(file.data, file.length);
    if (part != nullptr && qostl::lastDotIn(part, file.length - (part - file.data)) == nullptr) {
        file.appendCString(".so");
    }
    qostl::qoString notice = qostl::formatToString("加载模块:[%s]...", file.data);
    debugMessage(linker, notice.data);
    char reason[LIBRARY_ERROR_SIZE];
    platform::ModuleHandle module = platform::loadLibrary(file.data, reason, sizeof reason);
    if (module != nullptr) {
        qostl::formatInto(notice, "模块:[%s]已加载!", file.data);
        debugMessage(linker, notice.data);
    }
    notice.destroy();
    file.destroy();
    if (module == nullptr && reason[0] != 0) {
        qostl::formatInto(*errorText, "%s", reason);
        errorText->removeChars("\r\n");
        errorText->appendCString(" ");
        errorText->appendString(name);
    }
    return module;
}

// The name with the file-name part's "lib" prefix removed, or added when it has none.
void toggleLibPrefix(qostl::qoString& name) {
    const char* part = qostl::fileNamePart(name.data, name.length);
    auto at = static_cast<uint64_t>(part - name.data);
    if (name.length - at >= 3 && part[0] == 'l' && part[1] == 'i' && part[2] == 'b') {
        name.eraseRange(at, 3);
    } else {
        name.insertBytes(at, "lib", 3);
    }
}

// Binds one NativeFunctionRecord of the module: the displacement from +48 to the
// exported function goes into +40. False with the error text set when the symbol
// is missing.
bool bindNativeFunction(Linker& linker, platform::ModuleHandle module, uint8_t* record,
                        const char* library, uint32_t libraryLength, qostl::qoString* errorText) {
    const char* symbol = "";
    uint64_t symbolLength = 0;
    linker.span.stringRef(record + ENTRY_SHORT_NAME, &symbol, &symbolLength);
    qostl::qoString name;
    name.initFromBytes(symbol, symbolLength);
    void* function = platform::findSymbol(module, name.data);
    if (function == nullptr) {
        qostl::qoString libraryName;
        libraryName.initFromBytes(library, libraryLength);
        qostl::formatInto(*errorText, "无法定位程序输入点 %s 于动态链接库 %s 上.", name.data,
                          libraryName.data);
        libraryName.destroy();
        name.destroy();
        return false;
    }
    name.destroy();
    // The names stay in the image: the symbol in the SymbolNameSection, the
    // library in its LibraryRecord.
    vm::NativeSymbol entry{module,  symbol,        symbolLength,
                           library, libraryLength, record + FUNCTION_DISPLACEMENT,
                           function};
    if (!linker.machine.nativeSymbols().add(entry)) {
        qostl::formatInto(*errorText, "out of memory for the native symbol %s", symbol);
        return false;
    }
    auto anchor = reinterpret_cast<uintptr_t>(record + FUNCTION_DESCRIPTOR);
    storeI64(record + FUNCTION_DISPLACEMENT,
             static_cast<int64_t>(reinterpret_cast<uintptr_t>(function) - anchor));
    return true;
}

// Loads a start-up library (with the "lib" retry), records its hooks and binds
// its functions. -1 after an error.
int64_t loadStartupLibrary(Linker& linker, uint8_t* library, const char* nameBytes,
                           uint32_t nameLength, uint32_t functions) {
    qostl::qoString name;
    name.initFromBytes(nameBytes, nameLength);
    name.normalizePath(true);
    qostl::qoString errorText;
    errorText.initEmpty();
    platform::ModuleHandle module = loadNativeLibrary(linker, name, &errorText);
    if (module == nullptr) {
        toggleLibPrefix(name);
        name.normalizePath(true);
        errorText.clear(false);
        module = loadNativeLibrary(linker, name, &errorText);
    }
    int64_t result = 0;
    if (module == nullptr) {
        if (errorText.length == 0) {
            errorText.assignCString("can't load ");
        }
        qostl::qoString text = qostl::formatToString(
            "无法启动程序,%s %s .尝试重新安装该程序以解决此问题.", errorText.data, name.data);
        result = failFatally(linker, CAPTION_SYSTEM_ERROR, text);
        text.destroy();
    } else {
        linker.module.libraries.pushBack(module);
        auto start = reinterpret_cast<vm::PluginStartHook>(platform::findSymbol(module, "TMVMain"));
        if (start != nullptr) {
            linker.machine.addStartHook(start);
            auto exit =
                reinterpret_cast<vm::PluginExitHook>(platform::findSymbol(module, "TMVExit"));
            if (exit != nullptr) {
                linker.machine.addExitHook(exit);
            }
        }
        uint8_t* records = library + LIBRARY_FIXED_SIZE + nameLength;
        for (uint32_t i = 0; i < functions && result == 0; ++i) {
            errorText.clear(false);
            if (!bindNativeFunction(linker, module, records + uint64_t{i} * FUNCTION_RECORD_SIZE,
                                    nameBytes, nameLength, &errorText)) {
                result = failFatally(linker, CAPTION_NO_ENTRY, errorText);
            }
        }
    }
    errorText.destroy();
    name.destroy();
    return result;
}

}  // namespace

int64_t loadNativeImports(Linker& linker, uint8_t* section, uint64_t bytesLeft) {
    unsigned long long at = linker.offsetOf(section);
    if (bytesLeft < IMPORTS_LIBRARIES) {
        return linker.fail("native-import section at offset %llu runs past the end of the image",
                           at);
    }
    uint32_t count = loadU32(section + IMPORTS_LIBRARY_COUNT);
    uint64_t used = IMPORTS_LIBRARIES;
    // Every record is checked before any library is loaded.
    for (int pass = 0; pass < 2; ++pass) {
        used = IMPORTS_LIBRARIES;
        for (uint32_t i = 0; i < count; ++i) {
            uint8_t* library = section + used;
            uint64_t left = bytesLeft - used;
            unsigned long long libraryAt = linker.offsetOf(library);
            if (left < LIBRARY_FIXED_SIZE) {
                return linker.fail("library record at offset %llu runs past the end of the image",
                                   libraryAt);
            }
            uint64_t size = loadU64(library + LIBRARY_SIZE);
            uint32_t nameLength = loadU32(library + LIBRARY_NAME_LENGTH);
            if (size > left || nameLength > size - LIBRARY_FIXED_SIZE ||
                size < LIBRARY_FIXED_SIZE) {
                return linker.fail(
                    "library record at offset %llu (%llu bytes) runs past the end "
                    "of its section",
                    libraryAt, static_cast<unsigned long long>(size));
            }
            const auto* name = reinterpret_cast<const char*>(library + LIBRARY_NAME);
            uint32_t mode = loadU32(library + LIBRARY_NAME + nameLength);
            uint32_t functions = loadU32(library + LIBRARY_NAME + nameLength + 4);
            uint64_t room = size - LIBRARY_FIXED_SIZE - nameLength;
            if (room / FUNCTION_RECORD_SIZE < functions) {
                return linker.fail(
                    "library record at offset %llu: its %u functions run past the "
                    "end of the record",
                    libraryAt, functions);
            }
            if (pass == 0) {
                uint8_t* records = library + LIBRARY_FIXED_SIZE + nameLength;
                for (uint32_t f = 0; f < functions; ++f) {
                    uint8_t* record = records + uint64_t{f} * FUNCTION_RECORD_SIZE;
                    if (!linker.checkNames(record, "native function record")) {
                        return -1;
                    }
                    VerifyPlan& plan = *linker.plan;
                    if (plan.functionRecords.pushBack({record, linker.offsetOf(record)}) == 0 ||
                        plan.functionLazy.pushBack(mode == LIBRARY_MODE_STARTUP ? 0 : 1) == 0) {
                        return linker.fail("out of memory for the verification of the code");
                    }
                }
            } else if (mode == LIBRARY_MODE_STARTUP &&
                       loadStartupLibrary(linker, library, name, nameLength, functions) < 0) {
                return -1;
            }
            used += size;
        }
    }
    return static_cast<int64_t>(used);
}

int64_t walkDebugSection(Linker& linker, const uint8_t* section, uint64_t bytesLeft) {
    // The machine's debug information parses the section and checks every record;
    // its end is where the walk goes on.
    const char* problem = "it is malformed";
    int64_t used = linker.machine.debugInfo().load(linker.base + IMAGE_CODE_BASE, section,
                                                   bytesLeft, &problem);
    if (used < 0) {
        return linker.fail("debug section at offset %llu: %s",
                           static_cast<unsigned long long>(linker.offsetOf(section)), problem);
    }
    return used;
}

bool walkSections(Linker& linker) {
    uint8_t* at = linker.base + linker.module.sections;
    uint8_t* end = linker.base + linker.module.size;
    while (at < end) {
        auto left = static_cast<uint64_t>(end - at);
        unsigned long long offset = linker.offsetOf(at);
        if (left < 4) {
            linker.fail("section at offset %llu runs past the end of the image", offset);
            return false;
        }
        uint32_t kind = loadU32(at);
        int64_t used;
        switch (kind) {
            case SECTION_NATIVE_IMPORTS:
                used = loadNativeImports(linker, at, left);
                break;
            case SECTION_DEBUG:
                used = walkDebugSection(linker, at, left);
                if (used > 0) {
                    linker.module.debugSection = at;
                    linker.module.debugSectionBytes = static_cast<uint64_t>(used);
                }
                break;
            case SECTION_SYMBOL_NAMES: {
                uint64_t size = left >= SYMBOLS_NAMES ? loadU64(at + SYMBOLS_SIZE) : 0;
                used = size >= SYMBOLS_NAMES && size <= left
                           ? static_cast<int64_t>(size)
                           : linker.fail(
                                 "symbol-name section at offset %llu runs past the end "
                                 "of the image",
                                 offset);
                break;
            }
            default:
                linker.fail("unknown section kind %u at offset %llu", kind, offset);
                return false;
        }
        if (used <= 0) {
            linker.fail("section at offset %llu is malformed", offset);
            return false;
        }
        at += used;
    }
    return true;
}

}  // namespace exec
