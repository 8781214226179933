#pragma once
// An asynchronous endpoint that answers 0 and false and does nothing, for tests
// that hand one to the adapters and check what reaches it or the script.
#include <cstdint>

#include "foundation/asyncio.h"

namespace runtimetest {

class QuietEndpoint final : public qostl::qoIAsyncDirectOutput, public qostl::qoIAsyncDirectInput {
public:
    bool dataDeparture(qostl::qoIAsyncDirectInput*, int64_t, int64_t, const uint8_t*,
                       int32_t) override {
        return false;
    }
    void deleteInstance(qostl::qoIAsyncDirectInput*, int64_t) override {}
    int64_t newInstance(qostl::qoIAsyncDirectInput*, const char*, int32_t, int64_t) override {
        return 0;
    }
    int64_t getInstanceId(int64_t) override { return 0; }
    int64_t cloneContext(int64_t) override { return 0; }
    void releaseContext(int64_t) override {}
    void notify(qostl::qoIAsyncDirectOutput*, int32_t, int64_t, bool, int64_t, int32_t) override {}
    bool newInstance(qostl::qoIAsyncDirectOutput*, int32_t, int64_t, int64_t) override {
        return false;
    }
    bool dataArrives(qostl::qoIAsyncDirectOutput*, int64_t, uint8_t*, int32_t) override {
        return false;
    }
    bool deleteInstance(qostl::qoIAsyncDirectOutput*, int64_t) override { return false; }
    bool inactiveTimeoutVerify(qostl::qoIAsyncDirectOutput*, int64_t) override { return false; }
    void release() override {}
};

}  // namespace runtimetest
