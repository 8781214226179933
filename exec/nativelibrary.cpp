/*
 * Opens native libraries and ties the image's imported function records to the symbols they
 * export. loadNativeLibrary yields the module handle that bindNativeFunction then needs, once per
 * record. Both report failure through the caller's error text, and both work on local string
 * copies that are destroyed by hand on each way out.
 */
#include "exec/nativelibrary.h"

#include "exec/image_format.h"
#include "exec/imagespan.h"
#include "foundation/printf.h"
#include "vm/nativesymbols.h"
#include "vm/virtualmachine.h"

namespace exec {

namespace {

constexpr uint32_t ERROR_TEXT_SIZE = 512;

bool hasDotInFileName(const char* name, uint64_t length) {
    // Scanning backwards stops at the last separator, so a dot in a directory does not count:
    // "lib.d/foo" gives false and is loaded as "lib.d/foo.so". An empty name skips the loop and
    // gives false.
    for (uint64_t i = length; i-- > 0;) {
        if (name[i] == '/' || name[i] == '\\') {
            return false;
        }
        if (name[i] == '.') {
            return true;
        }
    }
    return false;
}

}  // namespace

platform::ModuleHandle loadNativeLibrary(vm::VirtualMachine* machine, const char* name,
                                         uint64_t length, qostl::qoString& errorText) {
    qostl::qoString path;
    if (!path.initFromBytes(name, length) ||
        (!hasDotInFileName(name, length) && path.appendCString(".so") == 0)) {
        path.destroy();
        errorText.assignCString("out of memory");
        return nullptr;
    }
    qostl::qoString notice = qostl::formatToString("加载模块:[%s]...", path.data);
    machine->sendDebugMessage(notice.data);
    char reason[ERROR_TEXT_SIZE];
    platform::ModuleHandle module = platform::loadLibrary(path.data, reason, sizeof reason);
    if (module != nullptr) {
        qostl::formatInto(notice, "模块:[%s]已加载!", path.data);
        machine->sendDebugMessage(notice.data);
    } else {
        // The reason, kept to one line, then the name as it was asked for.
        qostl::formatInto(errorText, "%s", reason);
        // Line breaks are stripped before the name is appended, so the removal touches the
        // loader's text and not the requested name.
        errorText.removeChars("\r\n");
        errorText.appendChar(' ');
        errorText.appendBytes(name, length);
    }
    notice.destroy();
    path.destroy();
    return module;
}

int64_t bindNativeFunction(vm::VirtualMachine* machine, platform::ModuleHandle module,
                           uint8_t* record, const char* library, uint64_t libraryLength,
                           qostl::qoString& errorText, bool& ok) {
    const uint8_t* symbolRef = record + ENTRY_SHORT_NAME;
    const char* symbol =
        reinterpret_cast<const char*>(ImageSpan::displaced(symbolRef, loadI64(symbolRef)));
    uint64_t symbolLength = loadU32(symbolRef + STRING_REF_LENGTH);
    qostl::qoString symbolText;
    qostl::qoString libraryText;
    ok = false;
    if (!symbolText.initFromBytes(symbol, symbolLength) ||
        !libraryText.initFromBytes(library, libraryLength)) {
        symbolText.destroy();
        libraryText.destroy();
        errorText.assignCString("out of memory");
        return -1;
    }
    void* function = platform::findSymbol(module, symbolText.data);
    int64_t result = -1;
    if (function == nullptr) {
        qostl::formatInto(errorText, "无法定位程序输入点 %s 于动态链接库 %s 上.", symbolText.data,
                          libraryText.data);
    } else {
        uint8_t* field = record + FUNCTION_DISPLACEMENT;
        // The binding takes the caller's and the image's own text pointers, not the local copies,
        // which are destroyed before the return.
        vm::NativeSymbol bound{module,        symbol, symbolLength, library,
                               libraryLength, field,  function};
        // Recording comes before the write to the field, so a failed add leaves the record's
        // displacement as it was.
        if (!machine->nativeSymbols().add(bound)) {
            errorText.assignCString("out of memory");
        } else {
            // The displacement counts from the descriptor at +48, not from the field at +40. For a
            // record at 0x1000 and a function at 0x3000, the anchor is 0x1030 and 0x1FD0 is
            // stored; a function below the anchor gives a negative value.
            auto anchor = reinterpret_cast<uintptr_t>(record + FUNCTION_DESCRIPTOR);
            storeI64(field, static_cast<int64_t>(reinterpret_cast<uintptr_t>(function) - anchor));
            ok = true;
            result = FUNCTION_RECORD_SIZE;
        }
    }
    symbolText.destroy();
    libraryText.destroy();
    return result;
}

}  // namespace exec
