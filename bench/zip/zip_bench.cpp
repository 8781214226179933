// The zip engine writing and reading back about 64 MiB (four large entries and
// 4,096 small ones) in memory, against Python's zipfile doing the same with the
// same data (bench/zip/zip_peer.py; its own timing, without interpreter start-up).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/memory.h"
#include "foundation/stream.h"
#include "foundation/zip.h"

using namespace qostl;

namespace {

constexpr int LARGE_COUNT = 4;
constexpr size_t LARGE_SIZE = 12 << 20;
constexpr int SMALL_COUNT = 4096;
constexpr size_t SMALL_SIZE = 4096;
// 4 entries of 12 MiB and 4,096 of 4 KiB are 48 + 16 = 64 MiB, or 67,108,864 bytes.
constexpr size_t TOTAL = LARGE_COUNT * LARGE_SIZE + SMALL_COUNT * SMALL_SIZE;

// The data is borrowed from the vectors of the Dataset, which must neither change size nor go away
// while entries are in use.
struct Entry {
    std::string name;
    const uint8_t* data;
    size_t size;
};

// Log-like text with varying numbers: it compresses about fourfold.
std::vector<uint8_t> makeText(size_t size, uint32_t seed) {
    static const char* words[] = {"GET",  "POST", "/index.html", "/api/items", "status",
                                  "200",  "404",  "user",        "agent",      "bytes",
                                  "time", "ok",   "retry",       "cache",      "miss"};
    std::vector<uint8_t> out;
    // The loop stops at the first line that reaches size, so the overshoot is less than one line
    // and the spare 128 bytes rule out a reallocation.
    out.reserve(size + 128);
    while (out.size() < size) {
        // Unsigned arithmetic wraps modulo 2^32, so a given seed yields the same text on every
        // run.
        seed = seed * 1664525 + 1013904223;
        char line[128];
        int n = std::snprintf(line, sizeof line, "%u %s %s %s %u\n", seed % 100000,
                              words[(seed >> 8) % 15], words[(seed >> 12) % 15],
                              words[(seed >> 16) % 15], (seed >> 4) % 65536);
        out.insert(out.end(), line, line + n);
    }
    // Cuts off the overshoot, which may end the text in the middle of a line.
    out.resize(size);
    return out;
}

struct Dataset {
    Dataset() {
        for (int i = 0; i < LARGE_COUNT; ++i) {
            // Seeds 1 to 4 give each large entry a text of its own.
            large.push_back(makeText(LARGE_SIZE, uint32_t(i + 1)));
        }
        small = makeText(SMALL_COUNT * SMALL_SIZE, 77);
        for (int i = 0; i < LARGE_COUNT; ++i) {
            entries.push_back(
                {"large_" + std::to_string(i) + ".bin", large[size_t(i)].data(), LARGE_SIZE});
        }
        for (int i = 0; i < SMALL_COUNT; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "small/%05d.txt", i);
            // The small entries are neighbouring slices of one text: entry 1, small/00001.txt,
            // starts at byte 4096.
            entries.push_back({name, small.data() + size_t(i) * SMALL_SIZE, SMALL_SIZE});
        }
    }
    // The files the Python peer reads, in a folder of the benchmark's own.
    const std::string& folder() {
        // The files are written on the first call only; later calls return the same folder, so
        // repeated peer runs read the same files.
        if (folder_.empty()) {
            // mkdtemp replaces the X characters in place, so this must be a writable array and not
            // a pointer to a literal.
            char pattern[] = "/tmp/tmv-zipbench-XXXXXX";
            folder_ = mkdtemp(pattern);
            for (int i = 0; i < LARGE_COUNT; ++i) {
                std::ofstream(folder_ + "/large_" + std::to_string(i) + ".bin", std::ios::binary)
                    .write(reinterpret_cast<const char*>(large[size_t(i)].data()),
                           std::streamsize(LARGE_SIZE));
            }
            // The small entries go out as one file; runPeer passes their count and size on the
            // command line.
            std::ofstream(folder_ + "/small.bin", std::ios::binary)
                .write(reinterpret_cast<const char*>(small.data()), std::streamsize(small.size()));
        }
        return folder_;
    }
    ~Dataset() {
        // The folder exists only if a peer run asked for it.
        if (!folder_.empty()) {
            std::filesystem::remove_all(folder_);
        }
    }

    std::vector<std::vector<uint8_t>> large;
    std::vector<uint8_t> small;
    std::vector<Entry> entries;
    std::string folder_;
};

// Built on first use and shared by the benchmarks; its destruction at normal program exit is what
// removes the folder.
Dataset& dataset() {
    static Dataset data;
    return data;
}

// Writes every entry of the dataset into target; false as soon as one entry fails, or when closing
// the archive does not return 0.
bool writeArchive(qoByteStream& target) {
    qoZipArchive archive;
    archive.beginWrite(&target);
    for (const Entry& e : dataset().entries) {
        // Declared before the codec that is given its address, so it is destroyed after it.
        qoByteStream source(e.data, e.size, true);
        ZipCodec local;
        if (!local.initLocal(e.name.data(), e.name.size(), &source, false, 1700000000000) ||
            !archive.writeEntry(local)) {
            return false;
        }
    }
    return archive.close() == 0;
}

void BM_EngineWrite(benchmark::State& state) {
    for (auto _ : state) {
        // A new stream for each iteration, so that no archive is appended to the one before.
        qoByteStream target;
        if (!writeArchive(target)) {
            state.SkipWithError("the archive could not be written");
            return;
        }
        state.counters["archive_MiB"] = double(target.length()) / (1 << 20);
    }
    // The rate counts uncompressed bytes, 64 MiB per iteration, in the engine and Python
    // benchmarks alike, so the figures compare directly whatever the archive sizes.
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(TOTAL));
}

void BM_EngineRead(benchmark::State& state) {
    qoByteStream target;
    // The archive is made once, ahead of the loop, so only opening and reading are timed.
    if (!writeArchive(target)) {
        state.SkipWithError("the archive could not be written");
        return;
    }
    // Reused for all entries; at 64 KiB a call, a large entry takes at least 192 reads.
    std::vector<uint8_t> buffer(65536);
    for (auto _ : state) {
        qoByteStream source(target.data(), uint64_t(target.length()), true);
        qoZipArchive archive;
        if (!archive.open(&source)) {
            state.SkipWithError("the archive could not be opened");
            return;
        }
        uint64_t total = 0;
        for (uint64_t i = 0; i < archive.entryCount(); ++i) {
            ZipCodec codec;
            // The two calls report success differently: openLocal by 0, openRead by true.
            if (archive.entryAt(i)->openLocal(codec) != 0 || !codec.openRead()) {
                state.SkipWithError("an entry could not be opened");
                return;
            }
            // Declared outside the loop because its last value tells the end of the entry (0) from
            // an error (negative).
            int32_t n;
            while ((n = codec.read(buffer.data(), uint32_t(buffer.size()))) > 0) {
                total += uint64_t(n);
            }
            if (n < 0) {
                state.SkipWithError("an entry could not be read");
                return;
            }
            codec.closeRead();
        }
        archive.close();
        // Catches entries that end early without an error; only the number of bytes is checked,
        // not their content.
        if (total != TOTAL) {
            state.SkipWithError("the entries read back are incomplete");
            return;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(TOTAL));
}

// Runs the peer once; false when Python cannot run it.
bool runPeer(double* writeSeconds, double* readSeconds) {
    // The script is looked up beside this source file by its compile-time path, so the source tree
    // must still be there when the benchmark runs.
    std::string script = (std::filesystem::path(__FILE__).parent_path() / "zip_peer.py").string();
    std::string command = "python3 '" + script + "' '" + dataset().folder() + "' " +
                          std::to_string(LARGE_COUNT) + " " + std::to_string(SMALL_COUNT) + " " +
                          std::to_string(SMALL_SIZE);
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return false;
    }
    std::string output;
    char chunk[256];
    size_t n;
    // Reads until the peer closes its output, since its two result lines may arrive in several
    // pieces.
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
        output.append(chunk, n);
    }
    // Output of "write 1.5" and "read 0.4" on two lines sets 1.5 and 0.4 and gives 2; a missing
    // line gives a lower count.
    int found = std::sscanf(output.c_str(), "write %lf\nread %lf", writeSeconds, readSeconds);
    // pclose stands first so that the process is waited for and the pipe closed even when the
    // output did not parse.
    return pclose(pipe) == 0 && found == 2;
}

// Each peer run measures both phases; the argument, 0 for write and 1 for read, picks the one to
// report.
void BM_PythonZipfile(benchmark::State& state) {
    bool readPhase = state.range(0) == 1;
    for (auto _ : state) {
        double writeSeconds = 0;
        double readSeconds = 0;
        if (!runPeer(&writeSeconds, &readSeconds)) {
            state.SkipWithError("python3 could not run the peer");
            return;
        }
        // Reports the time the peer measured itself, which takes effect only because the
        // registrations below use UseManualTime.
        state.SetIterationTime(readPhase ? readSeconds : writeSeconds);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(TOTAL));
    state.SetLabel(readPhase ? "read" : "write");
}

}  // namespace

// Benchmarks run in the order of registration, so each engine result is followed by the Python
// result for the same phase.
BENCHMARK(BM_EngineWrite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PythonZipfile)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_EngineRead)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PythonZipfile)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

int main(int argc, char** argv) {
    // Comes before the benchmarks, which create the streams, archives and codecs.
    qoMemoryInit(0, 8, false, false);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
