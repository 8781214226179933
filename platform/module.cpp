/*
 * Fetches byte paths from the system and converts them to UTF-16, and wraps the dynamic loader
 * behind opaque handles. Both path functions end in toWide and so share its rule that a path which
 * does not fit gives 0, not a shortened one. loadLibrary reports its failures through copyError,
 * which does shorten text to the caller's size.
 */
#include "platform/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "platform/codepage.h"

namespace platform {

namespace {

// dlerror's text lives in a per-thread buffer of the loader, but the call that
// reads it is not specified to be safe against a concurrent dlopen's error on
// another thread: the pair is serialised.
std::mutex loaderErrorLock;

uint32_t toWide(const char* text, int32_t length, char16_t* buffer, uint32_t capacity) {
    if (buffer == nullptr || capacity == 0 || length <= 0) {
        return 0;
    }
    // The first conversion only measures. Nothing is written until the result and its NUL are
    // known to fit, so a path of 5 units needs a capacity of 6.
    int32_t needed = multiByteToWide(CODE_PAGE_UTF8, text, length, nullptr, 0);
    if (needed <= 0 || static_cast<uint32_t>(needed) >= capacity) {
        return 0;
    }
    multiByteToWide(CODE_PAGE_UTF8, text, length, buffer, needed);
    buffer[needed] = 0;
    return static_cast<uint32_t>(needed);
}

void copyError(const char* reason, char* errorText, uint32_t errorSize) {
    if (errorText == nullptr || errorSize == 0) {
        return;
    }
    // A null reason counts as length 0 and gives an empty text. With errorSize 4, "abcdef" is
    // stored as "abc" and the NUL.
    size_t n = reason == nullptr ? 0 : std::strlen(reason);
    if (n >= errorSize) {
        n = errorSize - 1;
    }
    if (n != 0) {
        std::memcpy(errorText, reason, n);
    }
    errorText[n] = 0;
}

}  // namespace

uint32_t executablePath(char16_t* buffer, uint32_t capacity) {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path);
    // readlink adds no NUL and cuts silently, so a result that fills the array may be incomplete
    // and is refused.
    if (n <= 0 || n >= static_cast<ssize_t>(sizeof path)) {
        return 0;
    }
    return toWide(path, static_cast<int32_t>(n), buffer, capacity);
}

uint32_t currentDirectory(char16_t* buffer, uint32_t capacity) {
    char path[PATH_MAX];
    if (getcwd(path, sizeof path) == nullptr) {
        return 0;
    }
    return toWide(path, static_cast<int32_t>(std::strlen(path)), buffer, capacity);
}

ModuleHandle loadLibrary(const char* name, char* errorText, uint32_t errorSize) {
    copyError(nullptr, errorText, errorSize);
    if (name == nullptr || name[0] == 0) {
        copyError("empty library name", errorText, errorSize);
        return nullptr;
    }
    char path[PATH_MAX];
    size_t n = std::strlen(name);
    if (n >= sizeof path) {
        copyError("library name too long", errorText, errorSize);
        return nullptr;
    }
    for (size_t i = 0; i <= n; ++i) {
        path[i] = name[i] == '\\' ? '/' : name[i];
    }
    std::lock_guard<std::mutex> hold(loaderErrorLock);
    // Clears an error left by an earlier call, so that the text read after a failure belongs to
    // this dlopen.
    dlerror();
    void* module = dlopen(path, RTLD_NOW);
    if (module == nullptr) {
        copyError(dlerror(), errorText, errorSize);
    }
    return module;
}

void* findSymbol(ModuleHandle module, const char* name) {
    if (module == nullptr || name == nullptr) {
        return nullptr;
    }
    return dlsym(module, name);
}

bool freeLibrary(ModuleHandle module) {
    if (module == nullptr) {
        return false;
    }
    return dlclose(module) == 0;
}

}  // namespace platform
