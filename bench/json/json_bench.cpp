// The JSON node library against RapidJSON on the documents that bench/json/run.py
// writes into the folder TMV_JSON_BENCH_DIR: records.json (about 3 MiB of records
// of strings, ints, doubles, bools, nulls and nested arrays) and doubles.json (a
// 1 MiB array of doubles). Parse, compact print and formatted print of each; the
// runner adds Python's json and prints the ratios.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "classlib/json.h"

// RapidJSON warns in C++20; from /usr/include it is a system header and stays quiet.
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace {

std::string document(const char* name) {
    const char* dir = std::getenv("TMV_JSON_BENCH_DIR");
    std::string path = std::string(dir == nullptr ? "." : dir) + "/" + name;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "json_bench: cannot read %s (run bench/json/run.py)\n", path.c_str());
        std::exit(2);
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::string& text(int which) {
    static const std::string records = document("records.json");
    static const std::string doubles = document("doubles.json");
    return which == 0 ? records : doubles;
}

void OursParse(benchmark::State& state) {
    const std::string& t = text(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        classlib::JsonItem* root = classlib::jsonParse(t.data(), t.size());
        benchmark::DoNotOptimize(root);
        classlib::jsonRelease(root);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

void RapidParse(benchmark::State& state) {
    const std::string& t = text(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        rapidjson::Document doc;
        doc.Parse(t.c_str(), t.size());
        benchmark::DoNotOptimize(doc.IsObject());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * t.size()));
}

template <bool FORMATTED>
void OursPrint(benchmark::State& state) {
    const std::string& t = text(static_cast<int>(state.range(0)));
    classlib::JsonItem* root = classlib::jsonParse(t.data(), t.size());
    for (auto _ : state) {
        char* out = FORMATTED ? classlib::jsonPrint(root) : classlib::jsonPrintUnformatted(root);
        benchmark::DoNotOptimize(out);
        classlib::jsonFree(out);
    }
    classlib::jsonRelease(root);
}

template <bool FORMATTED>
void RapidPrint(benchmark::State& state) {
    const std::string& t = text(static_cast<int>(state.range(0)));
    rapidjson::Document doc;
    doc.Parse(t.c_str(), t.size());
    for (auto _ : state) {
        rapidjson::StringBuffer buffer;
        if (FORMATTED) {
            rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
            writer.SetIndent('\t', 1);
            doc.Accept(writer);
        } else {
            rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
            doc.Accept(writer);
        }
        benchmark::DoNotOptimize(buffer.GetString());
    }
}

// Argument 0 is records.json, 1 doubles.json.
BENCHMARK(OursParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RapidParse)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(OursPrint<false>)->Name("OursCompact")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RapidPrint<false>)->Name("RapidCompact")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(OursPrint<true>)->Name("OursFormatted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RapidPrint<true>)->Name("RapidFormatted")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
