#pragma once
// The engine's I/O operations and the reports they make; shared by the files of
// the engine only.
#include "net/asyncengine.h"

namespace net {

// A report running on this thread; its context is live while it runs.
struct ReportFrame {
    const UnsiContext* context;
    const qoUnsi* engine;
    ReportFrame* outer;
};
extern thread_local ReportFrame* currentReports;

class ReportScope {
public:
    ReportScope(const qoUnsi* engine, const UnsiContext* context)
        : frame_{context, engine, currentReports} {
        currentReports = &frame_;
    }
    ~ReportScope() { currentReports = frame_.outer; }
    ReportScope(const ReportScope&) = delete;
    ReportScope& operator=(const ReportScope&) = delete;

private:
    ReportFrame frame_;
};

struct qoUnsi::Ops {
    static bool openListener(qoUnsi* e, uint16_t port);
    static bool postAccept(qoUnsi* e);
    static void acceptCompleted(qoUnsi* e, IoContext* io, bool failed);
    static void acceptConnection(qoUnsi* e, IoContext* io);
    // Hands a new connection to the input's newInstance; a refused one is
    // removed and its context freed, and the result is false.
    static bool offerConnection(qoUnsi* e, IoContext* io, UnsiConnection* c, int32_t type,
                                int64_t tag);
    static int64_t connect(qoUnsi* e, const char* host, int32_t port, int64_t tag);
    static void connectCompleted(qoUnsi* e, IoContext* io, uint32_t bytes, bool failed);
    static void postReceive(qoUnsi* e, IoContext* io);
    static void receiveCompleted(qoUnsi* e, IoContext* io, uint32_t bytes, bool failed);
    static int32_t sendTcp(qoUnsi* e, const UnsiContext& context, int64_t tag, const uint8_t* bytes,
                           int32_t length);
    static void sendCompleted(qoUnsi* e, IoContext* io, uint32_t bytes, bool failed);
    static void closeConnection(qoUnsi* e, UnsiConnection* connection, bool abortive);
    static bool openUdp(qoUnsi* e, uint16_t port);
    static bool postUdpReceive(qoUnsi* e, IoContext* io);
    static void udpReceiveCompleted(qoUnsi* e, IoContext* io, uint32_t bytes, bool failed);
    static int32_t sendUdp(qoUnsi* e, const UnsiContext& context, int64_t tag, const uint8_t* bytes,
                           int32_t length);
    static void udpSendCompleted(qoUnsi* e, IoContext* io, uint32_t bytes, bool failed);
    // Stop's steps.
    static void closeEndpoints(qoUnsi* e, bool listener, bool udp);
    static void closeAllConnections(qoUnsi* e);
    static void failPendingConnects(qoUnsi* e);
};

}  // namespace net
