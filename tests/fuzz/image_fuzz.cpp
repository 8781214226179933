// The image loader and linker on a private copy of the input, on a fresh
// machine with the built-in classes, then the machine's teardown. Start-up
// libraries are refused (the input names them) and the loader's fatal end is
// caught, so nothing outlives the input but what registration makes once.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "exec/loader.h"
#include "foundation/memory.h"
#include "foundation/qostring.h"
#include "fuzz/fuzz_support.h"

// Every library the input names is refused: the dynamic loader is never asked.
extern "C" void* dlopen(const char*, int) {
    return nullptr;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::startMemory();
    exec::setLoaderOutput([](const char*) {});
    exec::setLoaderFatal([](const char*, const char*) {});
    // The image block must outlive the machine, whose cells may lie in it.
    auto* image = static_cast<uint8_t*>(qostl::qoAlloc(size + 1));
    if (image == nullptr) {
        return 0;
    }
    if (size != 0) {
        std::memcpy(image, data, size);
    }
    {
        fuzz::ScriptMachine script;
        qostl::qoString error;
        exec::ModuleImage module;
        exec::loadImage(script.machine(), image, size, "main", &error, &module);
        module.destroy();
        error.destroy();
    }
    qostl::qoFree(image);
    fuzz::checkNothingGrew("image");
    return 0;
}
