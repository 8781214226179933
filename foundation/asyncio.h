#pragma once
// The asynchronous input and output interfaces between an I/O engine and its
// user. The engine reports events to a qoIAsyncDirectInput and offers a
// qoIAsyncDirectOutput for sending, closing and opening connections. Their
// operations come in the order of the script classes /AsyncInput and
// /AsyncOutput.
//
// A context names one connection or peer. The one passed with a report is
// valid only while that report runs; cloneContext makes one that lasts until
// releaseContext. An engine checks every context value given back to it and
// treats any other value as no context.
#include <cstdint>

namespace qostl {

class qoIAsyncDirectOutput;

class qoIAsyncDirectInput {
public:
    // An operation completed: its type, the tag it was started with, whether it
    // succeeded and the bytes it transferred.
    virtual void notify(qoIAsyncDirectOutput* output, int32_t type, int64_t tag, bool success,
                        int64_t context, int32_t bytes) = 0;
    // A connection was made (accepted, or opened with a tag); false refuses it.
    virtual bool newInstance(qoIAsyncDirectOutput* output, int32_t type, int64_t tag,
                             int64_t context) = 0;
    // Bytes arrived; they are valid only during the call.
    virtual bool dataArrives(qoIAsyncDirectOutput* output, int64_t context, uint8_t* bytes,
                             int32_t length) = 0;
    // The connection was closed; the context names it for the last time.
    virtual bool deleteInstance(qoIAsyncDirectOutput* output, int64_t context) = 0;
    // The connection has been idle for the time-out; true lets it be closed.
    virtual bool inactiveTimeoutVerify(qoIAsyncDirectOutput* output, int64_t context) = 0;
    // The owner is done with the input.
    virtual void release() = 0;

protected:
    ~qoIAsyncDirectInput() = default;
};

class qoIAsyncDirectOutput {
public:
    // Submits a send; the bytes may be reused as soon as it returns. True when
    // submitted; the send's notify follows.
    virtual bool dataDeparture(qoIAsyncDirectInput* input, int64_t context, int64_t tag,
                               const uint8_t* bytes, int32_t length) = 0;
    // Closes the connection the context names.
    virtual void deleteInstance(qoIAsyncDirectInput* input, int64_t context) = 0;
    // Opens a connection to dotted IPv4 text and a port; the new instance, or 0.
    virtual int64_t newInstance(qoIAsyncDirectInput* input, const char* host, int32_t port,
                                int64_t tag) = 0;
    // A number that names the connection or peer; -1 for no context.
    virtual int64_t getInstanceId(int64_t context) = 0;
    // A lasting copy of a context, or 0.
    virtual int64_t cloneContext(int64_t context) = 0;
    // Gives a copy made by cloneContext back.
    virtual void releaseContext(int64_t context) = 0;

protected:
    ~qoIAsyncDirectOutput() = default;
};

}  // namespace qostl
