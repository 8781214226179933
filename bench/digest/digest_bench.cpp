// MD5 and SHA-1 of 1 MiB: the foundation's digests against OpenSSL's EVP ones.
// The figures to compare are the bytes per second of each pair.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdint>
#include <random>
#include <vector>

#include "foundation/digest.h"

namespace {

// The data is generated once, on the first call. Callers fetch the reference before their timing
// loop, so the generation is not measured, and the fixed seed gives all four benchmarks the same
// bytes.
const std::vector<uint8_t>& input() {
    static std::vector<uint8_t> data = [] {
        std::vector<uint8_t> bytes(1 << 20);
        std::mt19937 rng(1143);
        for (uint8_t& b : bytes) {
            // Keeps the low 8 bits of each 32-bit random number.
            b = uint8_t(rng());
        }
        return bytes;
    }();
    return data;
}

// Each iteration computes a complete digest, from init to final, on a new context.
void BM_Md5(benchmark::State& state) {
    const std::vector<uint8_t>& data = input();
    uint8_t digest[16];
    for (auto _ : state) {
        qostl::Md5Context c;
        c.init();
        c.update(data.data(), uint32_t(data.size()));
        c.final(digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_Sha1(benchmark::State& state) {
    const std::vector<uint8_t>& data = input();
    uint8_t digest[20];
    for (auto _ : state) {
        qostl::Sha1Context c;
        c.init();
        c.update(data.data(), int32_t(data.size()));
        // The value returned by final is kept observable, so the computation cannot be dropped.
        benchmark::DoNotOptimize(c.final(digest));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// One EVP context is allocated outside the loop and set up again by EVP_DigestInit_ex in each
// iteration, so allocation is not timed. The buffer fits the largest digest that EVP can produce.
void evpDigest(benchmark::State& state, const EVP_MD* md) {
    const std::vector<uint8_t>& data = input();
    uint8_t digest[EVP_MAX_MD_SIZE];
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    for (auto _ : state) {
        unsigned int n = 0;
        EVP_DigestInit_ex(c, md, nullptr);
        EVP_DigestUpdate(c, data.data(), data.size());
        EVP_DigestFinal_ex(c, digest, &n);
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_CTX_free(c);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

void BM_EvpMd5(benchmark::State& state) {
    evpDigest(state, EVP_md5());
}

void BM_EvpSha1(benchmark::State& state) {
    evpDigest(state, EVP_sha1());
}

// Registered in pairs, each foundation digest directly before its EVP counterpart.
BENCHMARK(BM_Md5);
BENCHMARK(BM_EvpMd5);
BENCHMARK(BM_Sha1);
BENCHMARK(BM_EvpSha1);

}  // namespace

BENCHMARK_MAIN();
