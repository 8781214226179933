// The printf engine against the C library's snprintf on the same formats and values.
// "Engine" formats into a reused qoString (the runtime's usual target); "Buffer" into
// a fixed buffer, as snprintf does.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>

#include "foundation/memory.h"
#include "foundation/printf.h"

namespace {

using namespace qostl;

// One format with its arguments, formatted by each contender.
#define PRINTF_BENCH(name, format, ...)                                                          \
    void BM_##name##_Engine(benchmark::State& state) {                                           \
        qoString text;                                                                           \
        text.initEmpty();                                                                        \
        for (auto _ : state) {                                                                   \
            benchmark::DoNotOptimize(formatInto(text, format, __VA_ARGS__));                     \
            benchmark::ClobberMemory();                                                          \
        }                                                                                        \
        text.destroy();                                                                          \
    }                                                                                            \
    void BM_##name##_Buffer(benchmark::State& state) {                                           \
        char buffer[512];                                                                        \
        for (auto _ : state) {                                                                   \
            benchmark::DoNotOptimize(                                                            \
                formatIntoBuffer(buffer, sizeof buffer, format, __VA_ARGS__));                   \
            benchmark::ClobberMemory();                                                          \
        }                                                                                        \
    }                                                                                            \
    void BM_##name##_Snprintf(benchmark::State& state) {                                         \
        char buffer[512];                                                                        \
        for (auto _ : state) {                                                                   \
            benchmark::DoNotOptimize(std::snprintf(buffer, sizeof buffer, format, __VA_ARGS__)); \
            benchmark::ClobberMemory();                                                          \
        }                                                                                        \
    }                                                                                            \
    BENCHMARK(BM_##name##_Engine);                                                               \
    BENCHMARK(BM_##name##_Buffer);                                                               \
    BENCHMARK(BM_##name##_Snprintf);

// Each PRINTF_BENCH line stamps out and registers three benchmarks that evaluate one format with
// the same arguments, so the timings under a name differ only in the formatter and its
// destination. The arguments come from these globals and are evaluated inside the timed loop;
// volatile forces a fresh load on every iteration, so the compiler cannot treat them as known
// constants and fold the conversion away. main sets up the memory layer first, then lets the
// benchmark library run what was registered.
volatile int intValue = -123456;
// Too large for 32 bits, so the %lld formats convert a real 64-bit value.
volatile long long longValue = 9876543210123LL;
// One value feeds all the floating formats: %f gives 3.141593, %.15f gives 3.141592653589790, %g
// gives 3.14159, and scaled by 1e100 %.3e gives 3.142e+100.
volatile double floatValue = 3.14159265358979;
// The volatile follows the star, so the pointer is reloaded for each call while the characters
// stay plain const char, as %s expects. The text has 25 characters, so %-30s adds five spaces on
// the right.
const char* volatile textValue = "a name of moderate length";

// The name is pasted into three function names, so it must be unique here. HexPadded casts the
// same int to unsigned because %X takes one: -123456 prints as 0xFFFE1DC0.
PRINTF_BENCH(Int, "%d", intValue)
PRINTF_BENCH(HexPadded, "0x%08X", unsigned(intValue))
PRINTF_BENCH(Int64, "%lld", longValue)
PRINTF_BENCH(Text, "[%-30s]", textValue)
PRINTF_BENCH(Fixed, "%f", floatValue)
PRINTF_BENCH(FixedPrecision15, "%.15f", floatValue)
PRINTF_BENCH(Exponent, "%.3e", floatValue * 1e100)
PRINTF_BENCH(General, "%g", floatValue)
PRINTF_BENCH(RangeMessage,
             "object = 0x%08X , type = %d, length of array  = %lld, access index = %lld",
             0x1234abcdU, 4, longValue, longValue + 1)

}  // namespace

int main(int argc, char** argv) {
    qostl::qoMemoryInit(0, 8, false, false);
    // Removes the flags it recognises from argv and lowers argc, so whatever is left for the next
    // check is a mistyped or unknown option.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
