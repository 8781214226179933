// qoMap against std::map ordered by the same comparator over the same keys:
// inserting every key into an empty map, finding every key, and erasing every
// key, for unsigned 64-bit keys and for string keys. Keys are visited in a
// shuffled order.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

#include "foundation/qomap.h"
#include "foundation/qostring.h"

namespace {

using qostl::qoMap;
using qostl::qoMapKeyOrder;
using qostl::qoString;

// A string key that the std::map owns: a deep copy, destroyed with the map.
struct OwnedString {
    qoString s;

    // Being explicit, this makes a deep copy happen only where OwnedString is written out, never
    // through a silent conversion during a lookup.
    explicit OwnedString(const qoString& from) { s.initCopy(from); }
    // Used when a temporary is moved into a map node. The destructor of the moved-from object
    // still runs, so qoString's move must leave its source in a state that destroy() accepts.
    OwnedString(OwnedString&& other) noexcept : s(std::move(other.s)) {}
    OwnedString(const OwnedString&) = delete;
    ~OwnedString() { s.destroy(); }
};

// The std::map comparators call the qoMap key orders themselves.
struct UnsignedOrder {
    // Sharing the comparison means that a difference in the figures comes from the maps, not from
    // how keys are ordered.
    bool operator()(uint64_t a, uint64_t b) const { return qoMapKeyOrder<uint64_t>::less(a, b); }
};
// is_transparent lets find() and lower_bound() take a qoString as it is; without it each lookup
// would need an OwnedString, and so a deep copy. The overloads cover both mixed operand orders as
// well as two stored keys.
struct StringOrder {
    using is_transparent = void;
    bool operator()(const OwnedString& a, const OwnedString& b) const {
        return qoMapKeyOrder<qoString>::less(a.s, b.s);
    }
    bool operator()(const OwnedString& a, const qoString& b) const {
        return qoMapKeyOrder<qoString>::less(a.s, b);
    }
    bool operator()(const qoString& a, const OwnedString& b) const {
        return qoMapKeyOrder<qoString>::less(a, b.s);
    }
};

std::vector<uint64_t> unsignedKeys(size_t n) {
    // With the fixed seed, equal n gives equal keys for both maps. Duplicates are not filtered
    // out, but 65,536 keys form only about 2^31 pairs against 2^64 possible values.
    std::mt19937_64 rng(12345);
    std::vector<uint64_t> keys(n);
    for (auto& k : keys) {
        k = rng();
    }
    return keys;
}

// Identifier-like names of 4 to 24 characters, all distinct.
struct StringKeys {
    std::vector<qoString> keys;

    // Draws names until n distinct ones are found. The set of names already seen holds its own
    // deep copies and is freed when the constructor ends; the strings in keys live until the
    // destructor destroys them.
    explicit StringKeys(size_t n) {
        static const char alphabet[] =
            "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ_0123456789";
        std::mt19937_64 rng(54321);
        std::map<OwnedString, int, StringOrder> seen;
        while (keys.size() < n) {
            char buffer[32];
            // The remainder is 0 to 20, so the length is 4 to 24 and fits the 32-byte buffer. No
            // terminator is written, because the length is passed along.
            size_t length = 4 + rng() % 21;
            for (size_t i = 0; i < length; ++i) {
                // sizeof counts the terminating null, so 1 is taken off: the index runs from 0 to
                // 62 over 63 characters and never picks the null.
                buffer[i] = alphabet[rng() % (sizeof(alphabet) - 1)];
            }
            qoString key;
            key.initFromBytes(buffer, length);
            if (seen.find(key) == seen.end()) {
                // The copy for the set has to be made before the next line moves the string out of
                // key.
                seen.emplace(OwnedString(key), 0);
                keys.push_back(std::move(key));
            } else {
                // A repeated name goes into neither container, so its string is destroyed by hand
                // here.
                key.destroy();
            }
        }
    }
    ~StringKeys() {
        for (auto& k : keys) {
            k.destroy();
        }
    }
};

// Returns pointers to the elements in shuffled order, so that strings need not be copied. They
// stay valid only while the vector is not resized. The qoMap and std::map versions of a test pass
// the same seed and so visit the keys in the same order.
template <class T>
std::vector<T*> shuffledPointers(std::vector<T>& keys, uint64_t seed) {
    std::vector<T*> order;
    for (auto& k : keys) {
        order.push_back(&k);
    }
    std::shuffle(order.begin(), order.end(), std::mt19937_64(seed));
    return order;
}

// ---- unsigned 64-bit keys ----

void BM_QoMapInsertU64(benchmark::State& state) {
    auto keys = unsignedKeys(state.range(0));
    for (auto _ : state) {
        qoMap<uint64_t, uint64_t> map;
        for (uint64_t k : keys) {
            map.insert(k, k);
        }
        benchmark::DoNotOptimize(map.root());
        // Freeing the nodes is kept out of the insertion figure. The map is local to the
        // iteration, so each round starts from an empty one.
        state.PauseTiming();
        map.destroy();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * keys.size());
}

void BM_StdMapInsertU64(benchmark::State& state) {
    auto keys = unsignedKeys(state.range(0));
    for (auto _ : state) {
        std::map<uint64_t, uint64_t, UnsignedOrder> map;
        for (uint64_t k : keys) {
            map[k] = k;
        }
        benchmark::DoNotOptimize(map.begin());
        state.PauseTiming();
        // Emptied while the clock is stopped, so the map's destructor finds no nodes left to free
        // once timing has resumed.
        map.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * keys.size());
}

void BM_QoMapFindU64(benchmark::State& state) {
    auto keys = unsignedKeys(state.range(0));
    qoMap<uint64_t, uint64_t> map;
    for (uint64_t k : keys) {
        map.insert(k, k);
    }
    auto order = shuffledPointers(keys, 1);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint64_t* k : order) {
            // The node is used without a null check, which relies on each key in order having been
            // inserted above. Summing the values forces each found node to be read.
            sum += map.findNode(*k)->value;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * keys.size());
    map.destroy();
}

void BM_StdMapFindU64(benchmark::State& state) {
    auto keys = unsignedKeys(state.range(0));
    std::map<uint64_t, uint64_t, UnsignedOrder> map;
    for (uint64_t k : keys) {
        map[k] = k;
    }
    auto order = shuffledPointers(keys, 1);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (uint64_t* k : order) {
            sum += map.find(*k)->second;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * keys.size());
}

void BM_QoMapEraseU64(benchmark::State& state) {
    auto keys = unsignedKeys(state.range(0));
    auto order = shuffledPointers(keys, 2);
    for (auto _ : state) {
        // Erasing uses the map up, so it is rebuilt for each iteration with the clock stopped, in
        // the original key order and not in the erase order.
        state.PauseTiming();
        qoMap<uint64_t, uint64_t> map;
        for (uint64_t k : keys) {
            map.insert(k, k);
        }
        state.ResumeTiming();
        for (uint64_t* k : order) {
            map.eraseKey(*k);
        }
        benchmark::DoNotOptimize(map.root());
    }
    state.SetItemsProcessed(state.iterations() * keys.size());
}

void BM_StdMapEraseU64(benchmark::State& state) {
    auto keys = unsignedKeys(state.range(0));
    auto order = shuffledPointers(keys, 2);
    for (auto _ : state) {
        state.PauseTiming();
        std::map<uint64_t, uint64_t, UnsignedOrder> map;
        for (uint64_t k : keys) {
            map[k] = k;
        }
        state.ResumeTiming();
        for (uint64_t* k : order) {
            // Erases by key, so the search is part of the timed work, as it is with eraseKey.
            map.erase(*k);
        }
        benchmark::DoNotOptimize(map.begin());
    }
    state.SetItemsProcessed(state.iterations() * keys.size());
}

// ---- string keys (both maps deep-copy each key on insertion) ----

void BM_QoMapInsertString(benchmark::State& state) {
    StringKeys data(state.range(0));
    for (auto _ : state) {
        qoMap<qoString, uint64_t> map;
        for (const qoString& k : data.keys) {
            // The key's length serves as a cheap value that the find benchmark can add up.
            map.insert(k, k.length);
        }
        benchmark::DoNotOptimize(map.root());
        state.PauseTiming();
        map.destroy();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * data.keys.size());
}

void BM_StdMapInsertString(benchmark::State& state) {
    StringKeys data(state.range(0));
    for (auto _ : state) {
        std::map<OwnedString, uint64_t, StringOrder> map;
        for (const qoString& k : data.keys) {
            // One descent finds the place, and the hint lets the insertion reuse it. The deep copy
            // is made only once the key is known to be absent.
            auto at = map.lower_bound(k);
            // lower_bound gives the first stored key that is not less than k. If k is less than
            // that key, or there is none, k is absent; otherwise the two are equal and only the
            // value is replaced. The generated names are distinct, so this benchmark always
            // inserts.
            if (at == map.end() || StringOrder()(k, at->first)) {
                map.emplace_hint(at, OwnedString(k), k.length);
            } else {
                at->second = k.length;
            }
        }
        benchmark::DoNotOptimize(map.begin());
        state.PauseTiming();
        map.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * data.keys.size());
}

void BM_QoMapFindString(benchmark::State& state) {
    StringKeys data(state.range(0));
    qoMap<qoString, uint64_t> map;
    for (const qoString& k : data.keys) {
        map.insert(k, k.length);
    }
    auto order = shuffledPointers(data.keys, 1);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (qoString* k : order) {
            sum += map.findNode(*k)->value;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * data.keys.size());
    map.destroy();
}

void BM_StdMapFindString(benchmark::State& state) {
    StringKeys data(state.range(0));
    std::map<OwnedString, uint64_t, StringOrder> map;
    for (const qoString& k : data.keys) {
        // This fill is not timed, so the simpler emplace will do, although it makes its deep copy
        // before searching.
        map.emplace(OwnedString(k), k.length);
    }
    auto order = shuffledPointers(data.keys, 1);
    for (auto _ : state) {
        uint64_t sum = 0;
        for (qoString* k : order) {
            sum += map.find(*k)->second;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * data.keys.size());
}

void BM_QoMapEraseString(benchmark::State& state) {
    StringKeys data(state.range(0));
    auto order = shuffledPointers(data.keys, 2);
    for (auto _ : state) {
        state.PauseTiming();
        qoMap<qoString, uint64_t> map;
        for (const qoString& k : data.keys) {
            map.insert(k, k.length);
        }
        state.ResumeTiming();
        for (qoString* k : order) {
            map.eraseKey(*k);
        }
        benchmark::DoNotOptimize(map.root());
    }
    state.SetItemsProcessed(state.iterations() * data.keys.size());
}

void BM_StdMapEraseString(benchmark::State& state) {
    StringKeys data(state.range(0));
    auto order = shuffledPointers(data.keys, 2);
    for (auto _ : state) {
        state.PauseTiming();
        std::map<OwnedString, uint64_t, StringOrder> map;
        for (const qoString& k : data.keys) {
            map.emplace(OwnedString(k), k.length);
        }
        state.ResumeTiming();
        for (qoString* k : order) {
            // erase() by key would need an OwnedString, and so a deep copy. Finding with the plain
            // qoString and erasing by iterator avoids that and searches only once. The key must be
            // present, since end() may not be erased.
            map.erase(map.find(*k));
        }
        benchmark::DoNotOptimize(map.begin());
    }
    state.SetItemsProcessed(state.iterations() * data.keys.size());
}

// 1,024 and 65,536 keys: a balanced binary tree needs about 10 levels for the first and about 16
// for the second.
constexpr int64_t SMALL = 1 << 10;
constexpr int64_t LARGE = 1 << 16;

}  // namespace

// Each qoMap benchmark is followed by its std::map counterpart with the same sizes, so the pairs
// to compare appear together in the output.
BENCHMARK(BM_QoMapInsertU64)->Arg(SMALL)->Arg(LARGE);
BENCHMARK(BM_StdMapInsertU64)->Arg(SMALL)->Arg(LARGE);
BENCHMARK(BM_QoMapFindU64)->Arg(SMALL)->Arg(LARGE);
BENCHMARK(BM_StdMapFindU64)->Arg(SMALL)->Arg(LARGE);
BENCHMARK(BM_QoMapEraseU64)->Arg(SMALL)->Arg(LARGE);
BENCHMARK(BM_StdMapEraseU64)->Arg(SMALL)->Arg(LARGE);
BENCHMARK(BM_QoMapInsertString)->Arg(SMALL)->Arg(LARGE);
BENCHMARK(BM_StdMapInsertString)->Arg(SMALL)->Arg(LARGE);
BENCHMARK(BM_QoMapFindString)->Arg(SMALL)->Arg(LARGE);
BENCHMARK(BM_StdMapFindString)->Arg(SMALL)->Arg(LARGE);
BENCHMARK(BM_QoMapEraseString)->Arg(SMALL)->Arg(LARGE);
BENCHMARK(BM_StdMapEraseString)->Arg(SMALL)->Arg(LARGE);
