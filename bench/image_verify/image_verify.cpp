// What the verification of an image's code costs: a generated image with 10 MiB
// of code (a loop of assignments, arithmetic, a compare and conditional jump,
// push and pop, repeated), loaded as the runtime loads it, and the verification
// pass alone on the linked image. Before the code was verified, loading such an
// image did not look at the code at all, so the second figure is what loading
// costs more.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "exec/instruction.h"
#include "exec/loader.h"
#include "exec/loader_internal.h"
#include "exec/verify.h"
#include "foundation/memory.h"
#include "foundation/qostring.h"
#include "vm/virtualmachine.h"

namespace {

constexpr uint64_t CODE_BYTES = 10u << 20;

void put32(std::vector<uint8_t>& b, uint32_t v) {
    uint8_t bytes[4];
    std::memcpy(bytes, &v, 4);
    b.insert(b.end(), bytes, bytes + 4);
}
void put64(std::vector<uint8_t>& b, uint64_t v) {
    uint8_t bytes[8];
    std::memcpy(bytes, &v, 8);
    b.insert(b.end(), bytes, bytes + 8);
}
void instruction(std::vector<uint8_t>& b, uint32_t opcode,
                 std::initializer_list<std::pair<uint32_t, uint64_t>> operands) {
    put32(b, opcode);
    for (const auto& [kind, value] : operands) {
        put32(b, kind);
        put64(b, value);
    }
}

// The header, then blocks of seven instructions up to 10 MiB, then the end.
std::vector<uint8_t> generateImage() {
    std::vector<uint8_t> b(exec::IMAGE_HEADER_SIZE, 0);
    std::memcpy(b.data(), &exec::IMAGE_MAGIC, 4);
    std::memcpy(b.data() + 4, &exec::IMAGE_FORMAT_VERSION, 4);
    b.reserve(exec::IMAGE_HEADER_SIZE + CODE_BYTES + 64);
    while (b.size() - exec::IMAGE_HEADER_SIZE < CODE_BYTES) {
        uint64_t start = b.size();
        instruction(b, exec::OP_assign, {{exec::OPERAND_LOCAL, 0}, {exec::OPERAND_INT, 1}});
        instruction(b, exec::OP_add, {{exec::OPERAND_LOCAL, 0}, {exec::OPERAND_INT, 5}});
        instruction(b, exec::OP_compare, {{exec::OPERAND_LOCAL, 0}, {exec::OPERAND_INT, 10}});
        uint64_t back = start - (b.size() + 16);
        instruction(b, exec::OP_jumpIfLess, {{exec::OPERAND_DISPLACEMENT, back}});
        instruction(b, exec::OP_push, {{exec::OPERAND_LOCAL, 0}});
        instruction(b, exec::OP_pop, {{exec::OPERAND_LOCAL, 1}});
        instruction(b, exec::OP_jump, {{exec::OPERAND_DISPLACEMENT, 0}});
    }
    instruction(b, exec::OP_endOfCode, {});
    uint64_t end = b.size();
    uint64_t offsets[] = {exec::IMAGE_HEADER_SIZE, end, end, end, 0};
    std::memcpy(b.data() + exec::HEADER_CODE_START, offsets, sizeof offsets);
    return b;
}

struct LoadedImage {
    std::vector<uint8_t> bytes = generateImage();
    uint8_t* block = nullptr;
    vm::VirtualMachine machine;
    exec::ModuleImage module;
    qostl::qoString error;

    LoadedImage() {
        block = static_cast<uint8_t*>(qostl::qoAlloc(bytes.size()));
        std::memcpy(block, bytes.data(), bytes.size());
        machine.init();
    }
    ~LoadedImage() {
        module.destroy();
        machine.releaseRoots();
        machine.teardown();
        error.destroy();
        qostl::qoFree(block);
    }
};

void BM_LoadImageWith10MiBOfCode(benchmark::State& state) {
    LoadedImage image;
    for (auto _ : state) {
        image.module.destroy();
        bool loaded = exec::loadImage(image.machine, image.block, image.bytes.size(), "main",
                                      &image.error, &image.module);
        if (!loaded) {
            state.SkipWithError(image.error.data);
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(CODE_BYTES));
}
BENCHMARK(BM_LoadImageWith10MiBOfCode)->Unit(benchmark::kMillisecond);

void BM_VerifyCodeOf10MiB(benchmark::State& state) {
    LoadedImage image;
    if (!exec::loadImage(image.machine, image.block, image.bytes.size(), "main", &image.error,
                         &image.module)) {
        state.SkipWithError(image.error.data);
        return;
    }
    exec::VerifyPlan plan;
    exec::Linker linker{image.machine, exec::ImageSpan(image.block, image.bytes.size()),
                        image.block,   image.module,
                        &image.error,  &plan};
    for (auto _ : state) {
        exec::CodeMap map;
        if (!exec::verifyImage(linker, plan, map)) {
            state.SkipWithError(image.error.data);
            break;
        }
        map.destroy();
    }
    plan.destroy();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(CODE_BYTES));
}
BENCHMARK(BM_VerifyCodeOf10MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
