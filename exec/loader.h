#pragma once
// The program image loader and linker. loadImage links a private, writable copy
// of an image in place: the header is read, the link area's ConstantTables,
// native stubs and ClassRecords are linked, alias cells are resolved, and the
// section list is walked (start-up native libraries with their TMVMain and
// TMVExit, the debug section, the symbol-name section). The image must stay
// alive and writable for the whole run: its cells become the program's static
// variables and class objects, and its code is run where it lies.
//
// Every offset, record length and displacement the loader follows is checked
// against the image first; a truncated or corrupt image is refused with one line
// naming what is wrong, before anything of it runs. Last the code is verified
// (exec/verify.h): an image whose instructions could leave the code, name bytes
// that are no cell or call an address the image supplies is refused as well.

#include <cstdint>

#include "exec/image_format.h"
#include "exec/verify.h"
#include "foundation/qostring.h"
#include "foundation/qovector.h"
#include "platform/module.h"
#include "vm/globals.h"
#include "vm/services.h"

namespace vm {
class VirtualMachine;
struct Value;
}  // namespace vm

namespace exec {

// One loaded image: where it lies, its header offsets and what linking found in
// it that start-up and shut-down need afterwards.
struct ModuleImage {
    uint8_t* base = nullptr;
    uint64_t size = 0;
    uint32_t formatVersion = 0;
    // The five header offsets from 136 to 168.
    uint64_t codeStart = 0;
    uint64_t linkArea = 0;
    uint64_t stringPool = 0;
    uint64_t sections = 0;
    uint64_t symbolSection = 0;
    // The debug section (kind 162) and its length; null when the image has none.
    const uint8_t* debugSection = nullptr;
    uint64_t debugSectionBytes = 0;
    // The alias cells of the ConstantTables, resolved after the link area.
    qostl::qoVector<vm::Value*> aliasCells;
    // Every start-up library loaded, in load order (they stay loaded to the end).
    qostl::qoVector<platform::ModuleHandle> libraries;
    // The instruction starts of the verified image, known to the run-time checks
    // while the module lives.
    CodeMap codeMap;

    ModuleImage() = default;
    ~ModuleImage() { destroy(); }
    ModuleImage(const ModuleImage&) = delete;
    ModuleImage& operator=(const ModuleImage&) = delete;

    // The main Context's code: the byte after the header, so that every pc is an
    // image offset minus 176.
    uint8_t* codeBase() const { return base + IMAGE_CODE_BASE; }
    uint64_t codeLength() const { return size > IMAGE_CODE_BASE ? size - IMAGE_CODE_BASE : 0; }

    // Frees the lists and the code map; the libraries are not unloaded.
    void destroy();
};

// Loads and links the image as the named module. On failure returns false with
// one line in error naming what is wrong (when error is not null); nothing of
// the image may be run then, and the image block must still outlive the machine,
// whose global cells may already lie in it. module, when given, receives what
// start-up needs.
//
// The image is linked into the machine: the header's application block becomes
// the machine's application record; a keyed static cell takes over the static
// member of the built-in class that the key names; each class record becomes a
// loaded class with its method and member tables, registered under its path;
// the TMVMain and TMVExit of start-up libraries join the machine's hook lists,
// and their bound functions its native-symbol table. The machine's native
// resolver binds the natives of class methods, so it is installed first.
// A start-up library or symbol that cannot be found ends the process as the
// runtime does: the text on standard output, the message line, exit(0).
bool loadImage(vm::VirtualMachine& machine, uint8_t* image, uint64_t size, const char* moduleName,
               qostl::qoString* error, ModuleImage* module = nullptr);

// The text that loading writes on standard output (the alignment warning, the
// fatal library texts); tests may catch it. Null restores the default writer.
using LoaderOutput = void (*)(const char* text);
void setLoaderOutput(LoaderOutput output);

// What a start-up library failure does after its text is written; the default
// ends the process with exit(0). Tests replace it to watch the failure.
using LoaderFatal = void (*)(const char* caption, const char* text);
void setLoaderFatal(LoaderFatal fatal);

}  // namespace exec
