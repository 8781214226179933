// MD5 and SHA-1 through the /Crypto natives: one Md5Update or SHA1Update call per
// iteration on a live handle, with 64-byte and 64 KiB ranges of one byte array,
// as a script's update calls reach them. bench/crypto/run.py puts hashlib's
// update of the same sizes beside them.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "classlib/crypto.h"
#include "classlib/registration.h"
#include "exec/nativeregistry.h"
#include "vm/array.h"
#include "vm/class.h"
#include "vm/context.h"
#include "vm/globals.h"
#include "vm/tryframe.h"
#include "vm/value.h"
#include "vm/virtualmachine.h"

namespace {

// A machine with the built-in classes and a Context that runs inside a try
// block, as a native called from a script is.
struct Machine {
    vm::VirtualMachine machine;
    vm::Context* ctx = nullptr;

    Machine() {
        if (!machine.init()) {
            std::fprintf(stderr, "crypto_bench: no machine\n");
            std::exit(2);
        }
        machine.setNativeResolver(exec::findNative);
        ctx = machine.newContext();
        if (ctx == nullptr || !classlib::registerBuiltinClasses(&machine, ctx)) {
            std::fprintf(stderr, "crypto_bench: no classes\n");
            std::exit(2);
        }
        vm::TryFrame* outer = vm::TryFrame::create();
        outer->depth = 0;
        ctx->currentTryFrame = outer;
        ctx->nestingDepth = 1;
    }
};

Machine& shared() {
    static Machine m;
    return m;
}

void digestUpdates(benchmark::State& state, bool sha1) {
    Machine& m = shared();
    const int64_t n = state.range(0);
    std::vector<uint8_t> data(static_cast<size_t>(n));
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i * 131 + 7);
    }
    vm::Value cells[4];
    vm::Value result;
    (sha1 ? classlib::cryptoSha1Init : classlib::cryptoMd5Init)(m.ctx, nullptr, cells, 0, &result);
    int64_t handle = 0;
    result.getLong(handle);
    vm::Array* array = m.machine.newArray();
    array->initFromBytes(m.ctx, vm::TYPE_BYTE, data.data(), data.size());
    cells[0].setLong(handle);
    cells[1].setObject(array);
    vm::releaseRef(array);
    if (sha1) {
        cells[2].setLong(0);
        cells[3].setLong(n);
    } else {
        cells[2].setInt(0);
        cells[3].setInt(static_cast<int32_t>(n));
    }
    auto update = sha1 ? classlib::cryptoSha1Update : classlib::cryptoMd5Update;
    for (auto _ : state) {
        update(m.ctx, nullptr, cells, 4, &result);
    }
    state.SetBytesProcessed(state.iterations() * n);
    (sha1 ? classlib::cryptoSha1Final : classlib::cryptoMd5Final)(m.ctx, nullptr, cells, 1,
                                                                  &result);
    classlib::cryptoDigestClose(m.ctx, nullptr, cells, 1, &result);
    for (vm::Value& cell : cells) {
        cell.clear();
    }
    result.clear();
}

void Md5Update(benchmark::State& state) {
    digestUpdates(state, false);
}

void Sha1Update(benchmark::State& state) {
    digestUpdates(state, true);
}

BENCHMARK(Md5Update)->Arg(64)->Arg(65536);
BENCHMARK(Sha1Update)->Arg(64)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
