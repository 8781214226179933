#pragma once
// What the core calls of the built-in class library and of the native-library
// subsystem. Both sit above the core: they implement these interfaces and app/
// installs them into the machine at start-up (VirtualMachine::setClassLibrary,
// VirtualMachine::setNativeLibraries), so the core names neither folder and runs
// its own tests without them. A machine with nothing installed registers no
// class, calls no plug-in hook and no foreign function.

#include <cstdint>

namespace vm {

class Context;
class VirtualMachine;
struct Value;

// The built-in class library.
class ClassLibrary {
public:
    // Registers the built-in classes with their natives and constants and starts
    // the services they need; called once by the start-up before the image loads.
    virtual void registerBuiltinClasses(VirtualMachine* machine, Context* mainContext) = 0;
    // At shut-down: closes the script's named pipes (not the debugger's own) and
    // stops the /Timer service.
    virtual void closeScriptPipes(VirtualMachine* machine) = 0;
    // Writes a NUL-terminated text to standard output under the console lock; the
    // write's result, -1 when nothing could be written.
    virtual int32_t stdoutWrite(const char* text) = 0;
    // Bytes held by JSON nodes, for the memory statistics.
    virtual uint64_t jsonNodeBytes() = 0;

protected:
    ~ClassLibrary() = default;
};

// The "TMVMain" and "TMVExit" exports of a native library. The environment is the
// plug-in callback interface built for one Context; the results are not used.
using PluginStartHook = void (*)(void* env, int32_t reason);
using PluginExitHook = void (*)(void* env);

// Native libraries: the plug-in environment and the foreign-call bridge.
class NativeLibraries {
public:
    // Calls the hook with an environment for the Context, made and destroyed
    // around the call.
    virtual void callStartHook(Context* ctx, PluginStartHook hook, int32_t reason) = 0;
    virtual void callExitHook(Context* ctx, PluginExitHook hook) = 0;
    // Calls a native function with the arguments of the current frame converted
    // by their parameter codes; 0 without calling when the call cannot be made.
    virtual int64_t callNativeInt(uint8_t convention, void* function, int32_t argc,
                                  const uint8_t* parameterCodes, Value* firstArgument) = 0;
    virtual double callNativeDouble(uint8_t convention, void* function, int32_t argc,
                                    const uint8_t* parameterCodes, Value* firstArgument) = 0;
    // Destroys the pool of Values handed to plug-ins; once, at teardown.
    virtual void destroyEnvValuePool() = 0;

protected:
    ~NativeLibraries() = default;
};

}  // namespace vm
