// The plug-in interface against Lua 5.4's C API on the same small tasks: calling
// an empty script method (invoke against lua_pcall), writing and reading an int
// in a Value (setInt/getInt against a stack slot's lua_pushinteger/lua_replace
// and lua_tointegerx), and copying 4 KiB into the machine (setByteArrayRegion
// against lua_pushlstring). The interface's calls are made as a plug-in's
// function called from a script thread makes them: the Context is listed in
// RunningThreads and every Context operation checks it is the caller's own.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
}

#include "exec/loader.h"
#include "exec/threads.h"
#include "foundation/memory.h"
#include "native/plugins.h"
#include "native/tmvenv.h"
#include "tools/asm/assembler.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/valuepool.h"
#include "vm/virtualmachine.h"

namespace {

const char* PROGRAM = R"tasm(
        endOfCode
.code
empty:  returnFromMethod
.constants
        classcell benchCell
.end
.class Bench cell=@benchCell path="/bench/Bench"
        method empty "/void@/bench/Bench/empty()" @empty
.end
)tasm";

// One machine with the image loaded and the main Context listed, for all runs.
struct Machine {
    vm::VirtualMachine machine;
    vm::Context* ctx = nullptr;
    exec::ModuleImage module;
    qostl::qoString error;
    uint8_t* image = nullptr;
    TmvEnv env{};
    const TmvEnvTable* T = nullptr;
    TmvValue* self = nullptr;
    const void* entry = nullptr;

    bool start() {
        if (!machine.init()) {
            return false;
        }
        native::installNativeLibraries(machine);
        ctx = machine.newContext();
        if (ctx == nullptr || !vm::runtimeGlobals().valuePool.create()) {
            return false;
        }
        tmvasm::Assembly assembly = tmvasm::assemble(PROGRAM);
        if (!assembly.ok()) {
            std::fprintf(stderr, "%s\n", tmvasm::formatErrors(assembly).c_str());
            return false;
        }
        image = static_cast<uint8_t*>(qostl::qoAlloc(assembly.image.size() + 1));
        std::memcpy(image, assembly.image.data(), assembly.image.size());
        if (!exec::loadImage(machine, image, assembly.image.size(), "main", &error, &module)) {
            std::fprintf(stderr, "image: %s\n", error.data != nullptr ? error.data : "?");
            return false;
        }
        ctx->setCode(module.codeBase(), static_cast<int32_t>(module.codeLength()));
        if (!exec::registerRunningThread(ctx) || !ctx->pushCallFrame(0)) {
            return false;
        }
        env = native::makeTmvEnv(ctx);
        T = env.table;
        self = T->getClass(&env, T->findClass(&env, "/bench/Bench"));
        entry = T->getMethod(&env, self, T->getMethodSlot(&env, "/void@/bench/Bench/empty()"));
        return self != nullptr && entry != nullptr;
    }
};

Machine* machine() {
    static Machine* made = [] {
        auto* m = new Machine();
        if (!m->start()) {
            std::fprintf(stderr, "the machine could not be started\n");
            std::exit(2);
        }
        return m;
    }();
    return made;
}

lua_State* lua() {
    static lua_State* state = [] {
        lua_State* L = luaL_newstate();
        luaL_openlibs(L);
        if (luaL_dostring(L, "function empty() end") != LUA_OK) {
            std::exit(2);
        }
        return L;
    }();
    return state;
}

void BM_TmvInvokeEmptyMethod(benchmark::State& state) {
    Machine* m = machine();
    TmvContext* ctx = m->env.context;
    for (auto _ : state) {
        TmvValue* result = m->T->invoke(&m->env, ctx, m->self, m->entry, 0);
        benchmark::DoNotOptimize(result);
        m->T->freeValue(&m->env, result);
    }
}
BENCHMARK(BM_TmvInvokeEmptyMethod);

// The same with a null this: no object is counted into the Context's this cell,
// which shows what the owner-to-target edges of an object this cost.
void BM_TmvInvokeEmptyMethodNullThis(benchmark::State& state) {
    Machine* m = machine();
    TmvContext* ctx = m->env.context;
    TmvValue* none = m->T->newValue(&m->env);
    for (auto _ : state) {
        TmvValue* result = m->T->invoke(&m->env, ctx, none, m->entry, 0);
        benchmark::DoNotOptimize(result);
        m->T->freeValue(&m->env, result);
    }
    m->T->freeValue(&m->env, none);
}
BENCHMARK(BM_TmvInvokeEmptyMethodNullThis);

void BM_LuaPcallEmptyFunction(benchmark::State& state) {
    lua_State* L = lua();
    lua_getglobal(L, "empty");
    for (auto _ : state) {
        lua_pushvalue(L, -1);
        int status = lua_pcall(L, 0, 0, 0);
        benchmark::DoNotOptimize(status);
    }
    lua_pop(L, 1);
}
BENCHMARK(BM_LuaPcallEmptyFunction);

void BM_TmvSetGetInt(benchmark::State& state) {
    Machine* m = machine();
    TmvValue* v = m->T->newValue(&m->env);
    int32_t i = 0;
    int32_t out = 0;
    for (auto _ : state) {
        m->T->setInt(&m->env, v, ++i);
        m->T->getInt(&m->env, v, &out);
        benchmark::DoNotOptimize(out);
    }
    m->T->freeValue(&m->env, v);
}
BENCHMARK(BM_TmvSetGetInt);

void BM_LuaSetGetInteger(benchmark::State& state) {
    lua_State* L = lua();
    lua_pushinteger(L, 0);
    lua_Integer i = 0;
    for (auto _ : state) {
        lua_pushinteger(L, ++i);
        lua_replace(L, -2);
        lua_Integer out = lua_tointegerx(L, -1, nullptr);
        benchmark::DoNotOptimize(out);
    }
    lua_pop(L, 1);
}
BENCHMARK(BM_LuaSetGetInteger);

void BM_TmvByteRegion4K(benchmark::State& state) {
    Machine* m = machine();
    std::vector<uint8_t> bytes(4096, 0x5a);
    TmvValue* array = m->T->newByteArray(&m->env, 4096);
    for (auto _ : state) {
        uint8_t ok = m->T->setByteArrayRegion(&m->env, array, 0, bytes.data(), bytes.size());
        benchmark::DoNotOptimize(ok);
    }
    m->T->freeValue(&m->env, array);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_TmvByteRegion4K);

void BM_LuaPushString4K(benchmark::State& state) {
    lua_State* L = lua();
    std::vector<char> bytes(4096, 0x5a);
    for (auto _ : state) {
        lua_pushlstring(L, bytes.data(), bytes.size());
        lua_pop(L, 1);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_LuaPushString4K);

}  // namespace

int main(int argc, char** argv) {
    qostl::qoMemoryInit(0, 8, false, false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
