/*
 * Provides completion-port style asynchronous socket I/O on top of Linux epoll. A submission fills
 * an Overlapped, tries the socket call at once and, if it would block, parks it in the socket
 * record's read or write FIFO, which a poller thread resumes on edge-triggered events. Finished
 * operations go to one completion FIFO that threads drain through get. Records are reference
 * counted, and the last drop leaves the record to be freed between event batches. A record's lock
 * is taken before queueLock or recordLock, never while holding either.
 */
#include "platform/completionport.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"

namespace platform {

namespace {

// OP_EMPTY marks an Overlapped that the port itself allocated for a post without one; get and
// destroy delete it, so a caller's Overlapped must never carry this value into post.
enum PortOp : uint32_t {
    OP_NONE = 0,
    OP_ACCEPT,
    OP_RECEIVE,
    OP_RECEIVE_FROM,
    OP_CONNECT,
    OP_SEND,
    OP_SEND_TO,
    OP_DISCONNECT,
    OP_EMPTY,
};

// How a try of an operation ended.
enum class Try { DONE, AGAIN, LATER };

// How often the poller looks at completions whose wake was deferred.
constexpr int DEFERRED_CHECK_MILLIS = 2;

// The port whose wakes this thread defers, and whether it owes one.
thread_local const void* deferringFor = nullptr;
thread_local bool wakeOwed = false;

// A pause before an accept that lacked descriptors is tried again.
constexpr int64_t ACCEPT_RETRY_MILLIS = 50;

// A handle is the descriptor plus one, which leaves 0 free to mean "no socket": descriptor 0
// travels as handle 1. Handle 0 maps to -1, which system calls reject with EBADF.
int descriptorOf(PortHandle handle) {
    return int(handle - 1);
}

// Retry deadlines are set and compared on this one clock, so only differences between its values
// matter.
int64_t nowMillis() {
    return performanceCounter() / 1000000;
}

}  // namespace

// Turns an errno into the Winsock-style numbers callers expect. An errno without its own case is
// offset by 10000, so EACCES, 13 on Linux, becomes 10013.
int32_t ioErrorCode(int errorNumber) {
    switch (errorNumber) {
        case 0:
            return IO_OK;
        case EAGAIN:
        case EINPROGRESS:
            return IO_PENDING;
        case ECANCELED:
            return IO_ABORTED;
        case EBADF:
            return IO_INVALID_HANDLE;
        case ECONNRESET:
        case EPIPE:
            return IO_RESET;
        case ENOTSOCK:
            return IO_NOT_SOCKET;
        case ECONNREFUSED:
            return IO_REFUSED;
        case ECONNABORTED:
            return 10053;
        case ETIMEDOUT:
            return 10060;
        case ENETUNREACH:
            return 10051;
        case EHOSTUNREACH:
            return 10065;
        case EADDRINUSE:
            return 10048;
        case EADDRNOTAVAIL:
            return 10049;
        case ENOTCONN:
            return 10057;
        case EMFILE:
        case ENFILE:
            return 10024;
        case ENOBUFS:
        case ENOMEM:
            return 10055;
        case EMSGSIZE:
            return 10040;
        case EINVAL:
            return 10022;
        default:
            return 10000 + errorNumber;
    }
}

// One associated socket. The lock guards fd, closed, retrying and both FIFOs; the live, retired
// and retry links belong to the port's recordLock instead. refs starts at 1 for whoever called
// associate, and each operation parked in a FIFO adds one more.
struct PortSocket {
    SrwLock lock;
    int fd = -1;
    uint64_t key = 0;
    std::atomic<int32_t> refs{1};
    bool closed = false;
    // The port's retry list holds the record (with a reference) while true.
    bool retrying = false;
    // Only the head of each FIFO is ever tried, so reads complete in submission order among
    // themselves, and writes likewise. The two directions advance independently.
    Overlapped* readHead = nullptr;
    Overlapped* readTail = nullptr;
    Overlapped* writeHead = nullptr;
    Overlapped* writeTail = nullptr;
    PortSocket* livePrev = nullptr;
    PortSocket* liveNext = nullptr;
    PortSocket* retiredNext = nullptr;
    PortSocket* retryNext = nullptr;
    PortSocket* abortNext = nullptr;
    CompletionPort* port = nullptr;
};

// The port's shared state. queueLock covers the completion FIFO with its counters and closed;
// recordLock covers the record lists and retryDue.
struct CompletionPort::State {
    int epoll = -1;
    int wake = -1;
    Thread poller;
    std::atomic<bool> stopping{false};

    // The completion FIFO.
    std::mutex queueLock;
    std::condition_variable queueReady;
    Overlapped* queueHead = nullptr;
    Overlapped* queueTail = nullptr;
    // Threads now blocked in get. push reads it under queueLock to skip the notify when nobody
    // sleeps.
    uint32_t waiting = 0;
    bool closed = false;
    // Completions taken so far, and whether a push left its wake to its worker.
    uint64_t taken = 0;
    std::atomic<bool> deferred{false};

    // Every record not yet freed, the records freed after the poller's next
    // batch, and those whose accept waits for descriptors.
    std::mutex recordLock;
    PortSocket* live = nullptr;
    uint64_t liveCount = 0;
    PortSocket* retired = nullptr;
    PortSocket* retry = nullptr;
    int64_t retryDue = 0;
};

// Everything the poller and the submissions share, as members of one friend.
struct PortPoller {
    // Appends a completion. From the moment the lock is released another thread may take ov and
    // reuse or free it, so callers must read whatever they still need from it beforehand.
    static void push(CompletionPort::State* s, Overlapped* ov) {
        ov->next = nullptr;
        std::unique_lock<std::mutex> hold(s->queueLock);
        if (s->queueTail != nullptr) {
            s->queueTail->next = ov;
        } else {
            s->queueHead = ov;
        }
        s->queueTail = ov;
        bool wake = s->waiting != 0;
        // Inside a DeferredWake scope for this port the notify is skipped. The first deferral
        // writes to the eventfd because the poller may be in an epoll_wait without timeout and
        // must start its periodic checks; later ones find deferred already set and skip the system
        // call.
        if (wake && deferringFor == s) {
            // The pushing worker takes it up at its next get; the poller wakes
            // a sleeper should that worker stay away.
            wake = false;
            wakeOwed = true;
            if (!s->deferred.exchange(true, std::memory_order_relaxed)) {
                uint64_t one = 1;
                ssize_t ignored = write(s->wake, &one, sizeof one);
                (void)ignored;
            }
        }
        hold.unlock();
        if (wake) {
            s->queueReady.notify_one();
        }
    }

    // Ends an operation: frees the port's copy and queues the completion. The
    // caller has unlinked it; the reference it held is dropped by the caller.
    static void complete(CompletionPort::State* s, Overlapped* ov, int32_t error, uint32_t bytes) {
        if (ov->copy != nullptr) {
            std::free(ov->copy);
            ov->copy = nullptr;
        }
        ov->error = error;
        ov->bytes = bytes;
        ov->socket = nullptr;
        push(s, ov);
    }

    static void append(Overlapped*& head, Overlapped*& tail, Overlapped* ov) {
        ov->next = nullptr;
        if (tail != nullptr) {
            tail->next = ov;
        } else {
            head = ov;
        }
        tail = ov;
    }

    static Overlapped* popFront(Overlapped*& head, Overlapped*& tail) {
        Overlapped* ov = head;
        head = ov->next;
        if (head == nullptr) {
            tail = nullptr;
        }
        ov->next = nullptr;
        return ov;
    }

    // The outcome of a socket call that failed with e (other than EINTR): try
    // again when it would block, else done with the error.
    static Try failedTry(Overlapped* ov, int e) {
        // Tested before ioErrorCode, which would otherwise turn EAGAIN into IO_PENDING and let an
        // unfinished operation complete.
        if (e == EAGAIN || e == EWOULDBLOCK) {
            return Try::AGAIN;
        }
        ov->error = ioErrorCode(e);
        return Try::DONE;
    }

    // One try of a read-side operation; fills its outcome when done.
    static Try tryRead(PortSocket* r, Overlapped* ov) {
        for (;;) {
            ssize_t n;
            if (ov->op == OP_ACCEPT) {
                sockaddr_in peer{};
                socklen_t length = sizeof peer;
                // The new descriptor is non-blocking from birth, so no separate fcntl call is
                // needed before it can be associated.
                int fd = accept4(r->fd, reinterpret_cast<sockaddr*>(&peer), &length,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd >= 0) {
                    ov->accepted = PortHandle(fd) + 1;
                    std::memcpy(ov->address, &peer, sizeof peer);
                    ov->addressLength = sizeof peer;
                    ov->error = IO_OK;
                    return Try::DONE;
                }
                int e = errno;
                // ECONNABORTED and EPROTO concern one connection that died in the backlog, not the
                // listener, so the loop moves on to the next connection.
                if (e == EINTR || e == ECONNABORTED || e == EPROTO) {
                    continue;
                }
                if (e == EAGAIN || e == EWOULDBLOCK) {
                    return Try::AGAIN;
                }
                // The connection stays in the backlog, and an edge-triggered listener gives no new
                // event for it when descriptors become available again. LATER therefore asks for a
                // timed retry.
                if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
                    return Try::LATER;
                }
                ov->error = ioErrorCode(e);
                return Try::DONE;
            }
            if (ov->op == OP_RECEIVE_FROM) {
                sockaddr_in peer{};
                socklen_t length = sizeof peer;
                uint8_t spare;
                // A zero-length receive still hands recvfrom a valid pointer. The datagram is
                // consumed and the operation completes with 0 bytes and the sender's address.
                uint8_t* into = ov->length != 0 ? const_cast<uint8_t*>(ov->buffer) : &spare;
                n = recvfrom(r->fd, into, ov->length, MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&peer), &length);
                if (n >= 0) {
                    std::memcpy(ov->address, &peer, sizeof peer);
                    ov->addressLength = length < sizeof peer ? uint32_t(length) : sizeof peer;
                }
            } else if (ov->length == 0) {
                // Readable means data or the peer's close; neither is consumed.
                uint8_t probe;
                n = recv(r->fd, &probe, 1, MSG_DONTWAIT | MSG_PEEK);
                // The peeked byte stays in the socket, so the completion reports 0 bytes. Such a
                // receive works as a readiness notice, and a following one with a real buffer gets
                // the data.
                if (n > 0) {
                    n = 0;
                }
            } else {
                n = recv(r->fd, const_cast<uint8_t*>(ov->buffer), ov->length, MSG_DONTWAIT);
            }
            // For a stream receive with a buffer, n of 0 means the peer closed its side; it
            // completes as IO_OK with 0 bytes.
            if (n >= 0) {
                ov->bytes = uint32_t(n);
                ov->error = IO_OK;
                return Try::DONE;
            }
            int e = errno;
            if (e == EINTR) {
                continue;
            }
            Try t = failedTry(ov, e);
            if (t == Try::DONE) {
                ov->bytes = 0;
            }
            return t;
        }
    }

    // One try of a write-side operation; a send goes on until all is out.
    static Try tryWrite(PortSocket* r, Overlapped* ov) {
        switch (ov->op) {
            case OP_CONNECT: {
                int pending = 0;
                socklen_t length = sizeof pending;
                // Reading SO_ERROR also clears it, so the value must be used here: a second read
                // would show 0 for a failed connect.
                if (getsockopt(r->fd, SOL_SOCKET, SO_ERROR, &pending, &length) != 0) {
                    pending = errno;
                }
                if (pending != 0) {
                    ov->error = ioErrorCode(pending);
                    return Try::DONE;
                }
                sockaddr_in peer{};
                socklen_t peerLength = sizeof peer;
                // No pending error does not yet mean connected. getpeername tells the two apart:
                // ENOTCONN means the handshake is still running, and the operation keeps waiting
                // for the next event.
                if (getpeername(r->fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) {
                    ov->error = IO_OK;
                    return Try::DONE;
                }
                if (errno == ENOTCONN) {
                    return Try::AGAIN;
                }
                ov->error = ioErrorCode(errno);
                return Try::DONE;
            }
            case OP_SEND:
                while (ov->bytes < ov->length) {
                    // bytes counts from the start of the caller's buffer, while the copy starts at
                    // copyStart. With 1000 bytes of which 300 went out before copying, copyStart
                    // is 300; once bytes reaches 500, sending resumes at copy + 200.
                    const uint8_t* from = ov->copy != nullptr
                                              ? ov->copy + (ov->bytes - ov->copyStart)
                                              : ov->buffer + ov->bytes;
                    // MSG_NOSIGNAL turns a send to a closed connection into EPIPE, reported as
                    // IO_RESET, instead of a SIGPIPE that would by default end the process.
                    ssize_t n =
                        ::send(r->fd, from, ov->length - ov->bytes, MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n >= 0) {
                        ov->bytes += uint32_t(n);
                        continue;
                    }
                    int e = errno;
                    if (e == EINTR) {
                        continue;
                    }
                    // bytes keeps its partial count here, both for resuming after AGAIN and for
                    // reporting how much went out before an error.
                    return failedTry(ov, e);
                }
                ov->error = IO_OK;
                return Try::DONE;
            case OP_SEND_TO:
                for (;;) {
                    const uint8_t* from = ov->copy != nullptr ? ov->copy : ov->buffer;
                    // A datagram goes out whole or not at all, so there is no partial progress to
                    // track as there is for a stream send.
                    ssize_t n =
                        sendto(r->fd, from, ov->length, MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(ov->address), sizeof(sockaddr_in));
                    if (n >= 0) {
                        ov->bytes = uint32_t(n);
                        ov->error = IO_OK;
                        return Try::DONE;
                    }
                    int e = errno;
                    if (e == EINTR) {
                        continue;
                    }
                    return failedTry(ov, e);
                }
            case OP_DISCONNECT:
                // The result is ignored, so a disconnect completes with IO_OK even when the peer
                // has already gone.
                shutdown(r->fd, SHUT_RDWR);
                ov->error = IO_OK;
                return Try::DONE;
            default:
                ov->error = IO_NOT_SOCKET;
                return Try::DONE;
        }
    }

    // Under the record's lock: runs each FIFO from its head until an operation
    // must wait. Returns how many operations completed (each dropped its
    // reference count, which the caller gives back after unlocking).
    static int32_t runReads(CompletionPort::State* s, PortSocket* r) {
        // Because events are edge-triggered, the loop must go on until the socket would block or
        // the FIFO is empty. Stopping earlier with operations left could strand them, as no
        // further event need come for data already there.
        int32_t done = 0;
        while (r->readHead != nullptr) {
            Try t = tryRead(r, r->readHead);
            if (t == Try::AGAIN) {
                break;
            }
            if (t == Try::LATER) {
                // The operation stays at the head of the FIFO, so the retry resumes with it and
                // the order of accepts is kept.
                scheduleRetry(s, r);
                break;
            }
            Overlapped* ov = popFront(r->readHead, r->readTail);
            complete(s, ov, ov->error, ov->bytes);
            ++done;
        }
        return done;
    }

    static int32_t runWrites(CompletionPort::State* s, PortSocket* r) {
        int32_t done = 0;
        while (r->writeHead != nullptr) {
            Overlapped* head = r->writeHead;
            if (tryWrite(r, head) == Try::AGAIN) {
                break;
            }
            // Read before complete, since the Overlapped may belong to another thread once it is
            // queued.
            bool shut = head->op == OP_DISCONNECT && head->error == IO_OK;
            popFront(r->writeHead, r->writeTail);
            complete(s, head, head->error, head->bytes);
            ++done;
            if (shut) {
                // After the shutdown a waiting receive returns what is still buffered or 0 bytes,
                // so pending reads are finished now rather than on a later event. Their references
                // join this count.
                done += runReads(s, r);
            }
        }
        return done;
    }

    // Called with the record's lock held, which guards retrying and keeps a record from entering
    // the list twice.
    static void scheduleRetry(CompletionPort::State* s, PortSocket* r) {
        if (r->retrying) {
            return;
        }
        r->retrying = true;
        r->refs.fetch_add(1, std::memory_order_relaxed);
        bool wake;
        {
            std::lock_guard<std::mutex> hold(s->recordLock);
            wake = s->retry == nullptr;
            r->retryNext = s->retry;
            s->retry = r;
            // One deadline serves the whole list, and each newcomer moves it: a record added at 0
            // ms and another at 30 ms are both retried at 80 ms.
            s->retryDue = nowMillis() + ACCEPT_RETRY_MILLIS;
        }
        // Only the first entry needs to interrupt the poller, which may be waiting without a
        // timeout. With entries already listed, it wakes at an earlier deadline and computes the
        // new one.
        if (wake) {
            uint64_t one = 1;
            ssize_t ignored = write(s->wake, &one, sizeof one);
            (void)ignored;
        }
    }

    // Drops n references; the last one hands the record to the poller, which
    // frees it after the batch of events it may still be working on.
    static void drop(CompletionPort::State* s, PortSocket* r, int32_t n) {
        // This must come before the subtraction. A late event can name a record whose count is
        // already 0; subtracting 0 from it would return 0, equal n, and retire the record twice.
        if (n == 0) {
            return;
        }
        // Several references go in one step: with refs at 3 and n of 3, fetch_sub returns 3 and
        // this call is the last. Callers unlock the record first, as it may be freed soon after.
        if (r->refs.fetch_sub(n, std::memory_order_acq_rel) != n) {
            return;
        }
        // Reached when the last reference goes without closeSocket. No lock is needed because
        // nobody else holds the record, and abortPending refuses records whose count is 0.
        if (!r->closed && r->fd >= 0) {
            epoll_ctl(s->epoll, EPOLL_CTL_DEL, r->fd, nullptr);
            ::close(r->fd);
            r->closed = true;
            r->fd = -1;
        }
        std::lock_guard<std::mutex> hold(s->recordLock);
        if (r->livePrev != nullptr) {
            r->livePrev->liveNext = r->liveNext;
        } else {
            s->live = r->liveNext;
        }
        if (r->liveNext != nullptr) {
            r->liveNext->livePrev = r->livePrev;
        }
        --s->liveCount;
        r->retiredNext = s->retired;
        s->retired = r;
    }

    // Must run on the poller after it has handled its batch, or after the poller has been joined,
    // because fetched events carry raw record pointers. The list is detached under the lock and
    // deleted outside it.
    static void freeRetired(CompletionPort::State* s) {
        PortSocket* list;
        {
            std::lock_guard<std::mutex> hold(s->recordLock);
            list = s->retired;
            s->retired = nullptr;
        }
        while (list != nullptr) {
            PortSocket* next = list->retiredNext;
            delete list;
            list = next;
        }
    }

    // Completes every pending operation of a locked record with IO_ABORTED.
    static int32_t abortAll(CompletionPort::State* s, PortSocket* r) {
        int32_t done = 0;
        while (r->readHead != nullptr) {
            Overlapped* ov = popFront(r->readHead, r->readTail);
            complete(s, ov, IO_ABORTED, 0);
            ++done;
        }
        while (r->writeHead != nullptr) {
            Overlapped* ov = popFront(r->writeHead, r->writeTail);
            // An aborted send still tells how many bytes had left: 300 of 1000 sent gives
            // IO_ABORTED with 300. Other writes report 0.
            complete(s, ov, IO_ABORTED, ov->op == OP_SEND ? ov->bytes : 0);
            ++done;
        }
        return done;
    }

    static void runRetries(CompletionPort::State* s) {
        PortSocket* list;
        {
            std::lock_guard<std::mutex> hold(s->recordLock);
            if (s->retry == nullptr || nowMillis() < s->retryDue) {
                return;
            }
            list = s->retry;
            s->retry = nullptr;
        }
        while (list != nullptr) {
            PortSocket* r = list;
            // The link is read before retrying is cleared, because from then on scheduleRetry may
            // put the record on a new list and overwrite it.
            list = r->retryNext;
            r->lock.lockExclusive();
            r->retrying = false;
            int32_t done = r->closed ? 0 : runReads(s, r);
            r->lock.unlockExclusive();
            // The extra one is the reference the retry list held. If the accept lacked descriptors
            // again, scheduleRetry has already taken a new reference, so the record survives this
            // drop.
            drop(s, r, done + 1);
        }
    }

    // Completions whose wake was deferred must not wait on a worker that stays
    // in a long report: when nobody has taken a completion since the last look
    // and some are queued, a sleeping worker is woken.
    static void watchDeferred(CompletionPort::State* s, uint64_t* lastTaken) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> hold(s->queueLock);
            // The flag is cleared only under queueLock with the FIFO empty. push sets it under the
            // same lock, so a completion deferred at the same time cannot lose its check.
            if (s->queueHead == nullptr) {
                s->deferred.store(false, std::memory_order_relaxed);
            } else if (s->taken == *lastTaken && s->waiting != 0) {
                wake = true;
            }
            *lastTaken = s->taken;
        }
        if (wake) {
            s->queueReady.notify_all();
        }
    }

    static void pollerMain(void* arg) {
        CompletionPort::State* s = static_cast<CompletionPort::State*>(arg);
        epoll_event events[256];
        // No real count matches this start value, so the very first look only records taken. A
        // wake then needs a second look, about 2 ms later, that finds the same count.
        uint64_t lastTaken = UINT64_MAX;
        while (!s->stopping.load(std::memory_order_acquire)) {
            int timeout = -1;
            {
                std::lock_guard<std::mutex> hold(s->recordLock);
                if (s->retry != nullptr) {
                    int64_t left = s->retryDue - nowMillis();
                    timeout = left < 0 ? 0 : int(left);
                }
            }
            if (s->deferred.load(std::memory_order_relaxed)) {
                watchDeferred(s, &lastTaken);
                // The shorter wait wins: a retry due in 40 ms with deferred completions gives 2
                // ms, while one due in 1 ms stays at 1 ms.
                if (s->deferred.load(std::memory_order_relaxed) &&
                    (timeout < 0 || timeout > DEFERRED_CHECK_MILLIS)) {
                    timeout = DEFERRED_CHECK_MILLIS;
                }
            }
            int n = epoll_wait(s->epoll, events, 256, timeout);
            for (int i = 0; i < n; ++i) {
                // A null pointer identifies the eventfd. It is registered level-triggered, so its
                // counter must be read or epoll_wait would return at once every time.
                if (events[i].data.ptr == nullptr) {
                    uint64_t count;
                    ssize_t ignored = read(s->wake, &count, sizeof count);
                    (void)ignored;
                    continue;
                }
                PortSocket* r = static_cast<PortSocket*>(events[i].data.ptr);
                uint32_t bits = events[i].events;
                r->lock.lockExclusive();
                int32_t done = 0;
                // The event may have been fetched before another thread closed the record. The
                // memory is still valid, since retired records are freed only after this batch.
                if (!r->closed) {
                    // Hang-up and error events run both directions, so operations waiting on
                    // either side find out about the failure.
                    if (bits & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
                        done += runReads(s, r);
                    }
                    if (bits & (EPOLLOUT | EPOLLHUP | EPOLLERR)) {
                        done += runWrites(s, r);
                    }
                }
                r->lock.unlockExclusive();
                drop(s, r, done);
            }
            runRetries(s);
            freeRetired(s);
        }
    }

    // The common part of every submission.
    static int32_t submit(CompletionPort::State* s, PortSocket* r, Overlapped* ov, bool read) {
        ov->next = nullptr;
        ov->socket = r;
        ov->error = IO_OK;
        ov->bytes = 0;
        ov->copy = nullptr;
        ov->key = r->key;
        r->lock.lockExclusive();
        if (r->closed) {
            r->lock.unlockExclusive();
            ov->socket = nullptr;
            return IO_NOT_SOCKET;
        }
        Overlapped*& head = read ? r->readHead : r->writeHead;
        Overlapped*& tail = read ? r->readTail : r->writeTail;
        // The immediate try is required: the edge for data already present may have passed while
        // no operation was waiting. With others queued the new one goes behind them untried, which
        // keeps the order. Holding the lock from the try to the append makes an event arriving in
        // between wait and then find the operation.
        if (head == nullptr) {
            Try t = read ? tryRead(r, ov) : tryWrite(r, ov);
            if (t == Try::DONE) {
                int32_t done = 0;
                // A disconnect at once ends a pending receive too.
                if (ov->op == OP_DISCONNECT) {
                    done = runReads(s, r);
                }
                r->lock.unlockExclusive();
                drop(s, r, done);
                // A connect's failure and a send's after some bytes went out
                // come as completions, the others at once.
                bool posted = ov->op == OP_CONNECT || (ov->op == OP_SEND && ov->bytes != 0);
                if (ov->error != IO_OK && !posted) {
                    int32_t error = ov->error;
                    ov->socket = nullptr;
                    return error;
                }
                complete(s, ov, ov->error, ov->bytes);
                return IO_OK;
            }
            if (t == Try::LATER) {
                scheduleRetry(s, r);
            }
        }
        // Applies only to writes. A receive keeps using the caller's buffer, which must stay valid
        // until its completion.
        if (ov->op == OP_SEND || ov->op == OP_SEND_TO) {
            // Keep what is left, so the caller may reuse its bytes at once.
            uint32_t start = ov->op == OP_SEND ? ov->bytes : 0;
            // With 1000 bytes of which 300 are out, start is 300 and left is 700. A queued
            // zero-length send has left 0 and asks malloc for 1 byte, so that null can only mean
            // failure.
            uint32_t left = ov->length - start;
            uint8_t* copy = static_cast<uint8_t*>(std::malloc(left != 0 ? left : 1));
            if (copy == nullptr) {
                r->lock.unlockExclusive();
                ov->socket = nullptr;
                return 10055;
            }
            std::memcpy(copy, ov->buffer + start, left);
            ov->copy = copy;
            ov->copyStart = start;
        }
        // The queued operation's reference. It is given back through the done counts of runReads,
        // runWrites or abortAll.
        r->refs.fetch_add(1, std::memory_order_relaxed);
        append(head, tail, ov);
        r->lock.unlockExclusive();
        return IO_PENDING;
    }
};

// Returns null on any failure after undoing the earlier steps. The thread starts last, so a failed
// setup has no running poller to stop.
CompletionPort* CompletionPort::create() {
    CompletionPort* port = new (std::nothrow) CompletionPort();
    if (port == nullptr) {
        return nullptr;
    }
    State* s = new (std::nothrow) State();
    if (s == nullptr) {
        delete port;
        return nullptr;
    }
    port->state_ = s;
    s->epoll = epoll_create1(EPOLL_CLOEXEC);
    s->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    bool ok = s->epoll >= 0 && s->wake >= 0;
    if (ok) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.ptr = nullptr;
        ok = epoll_ctl(s->epoll, EPOLL_CTL_ADD, s->wake, &ev) == 0;
    }
    uint32_t id;
    if (ok && !startThread(PortPoller::pollerMain, s, &s->poller, &id)) {
        ok = false;
    }
    if (!ok) {
        if (s->epoll >= 0) {
            ::close(s->epoll);
        }
        if (s->wake >= 0) {
            ::close(s->wake);
        }
        delete s;
        delete port;
        return nullptr;
    }
    return port;
}

// Ends waiting get calls and the poller. A repeated call returns at the closed check. It must not
// run on the poller thread, which it joins.
void CompletionPort::close() {
    State* s = state_;
    {
        std::lock_guard<std::mutex> hold(s->queueLock);
        if (s->closed) {
            return;
        }
        s->closed = true;
    }
    s->queueReady.notify_all();
    s->stopping.store(true, std::memory_order_release);
    // stopping is set before this write. In the other order the poller could drain the eventfd,
    // still see stopping as false and go back to sleep, and the join would never return.
    uint64_t one = 1;
    ssize_t ignored = write(s->wake, &one, sizeof one);
    (void)ignored;
    // The poller uses both descriptors until it exits, so they are closed only after the join.
    joinThread(s->poller);
    ::close(s->epoll);
    ::close(s->wake);
    s->epoll = s->wake = -1;
}

// Frees the port's state and the port object. All other use of the port must have ended, as the
// queue is emptied here without its lock.
void CompletionPort::destroy() {
    close();
    State* s = state_;
    PortPoller::runRetries(s);
    PortPoller::freeRetired(s);
    while (s->queueHead != nullptr) {
        Overlapped* ov = PortPoller::popFront(s->queueHead, s->queueTail);
        // Other queued Overlapped structures belong to their submitters and are only unlinked.
        if (ov->op == OP_EMPTY) {
            delete ov;
        }
    }
    delete s;
    delete this;
}

// On success the record owns the descriptor, and closeSocket or the last release closes it. On
// failure the result is null and the caller still owns the handle.
PortSocket* CompletionPort::associate(PortHandle socket, uint64_t key) {
    State* s = state_;
    if (socket == 0) {
        return nullptr;
    }
    PortSocket* r = new (std::nothrow) PortSocket();
    if (r == nullptr) {
        return nullptr;
    }
    r->fd = descriptorOf(socket);
    r->key = key;
    r->port = this;
    {
        std::lock_guard<std::mutex> hold(s->recordLock);
        r->liveNext = s->live;
        if (s->live != nullptr) {
            s->live->livePrev = r;
        }
        s->live = r;
        ++s->liveCount;
    }
    epoll_event ev{};
    // EPOLLET reports only changes of readiness, which is why submit tries each operation itself
    // and the run functions drain. Both directions are registered once and never rearmed.
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    ev.data.ptr = r;
    if (epoll_ctl(s->epoll, EPOLL_CTL_ADD, r->fd, &ev) != 0) {
        // Marking the record closed with no descriptor keeps drop from closing a socket that is
        // still the caller's.
        r->closed = true;
        r->fd = -1;
        PortPoller::drop(s, r, 1);
        return nullptr;
    }
    return r;
}

// The caller must already hold a reference: a plain increment cannot rescue a record whose count
// has reached 0.
void CompletionPort::retain(PortSocket* socket) {
    socket->refs.fetch_add(1, std::memory_order_relaxed);
}

void CompletionPort::release(PortSocket* socket) {
    PortPoller::drop(state_, socket, 1);
}

// Aborts all pending operations, closes the descriptor and uses up one reference of the caller.
// With three receives and one send waiting, done is 4 and 5 references go. A repeated call still
// drops one, so each call needs its own reference.
void CompletionPort::closeSocket(PortSocket* r) {
    State* s = state_;
    r->lock.lockExclusive();
    int32_t done = 0;
    if (!r->closed) {
        r->closed = true;
        done = PortPoller::abortAll(s, r);
        if (r->fd >= 0) {
            epoll_ctl(s->epoll, EPOLL_CTL_DEL, r->fd, nullptr);
            ::close(r->fd);
            r->fd = -1;
        }
    }
    r->lock.unlockExclusive();
    PortPoller::drop(s, r, done + 1);
}

// Unlike closeSocket this keeps the descriptor and the caller's reference. The queues are run at
// once, so pending operations see the shutdown without waiting for the poller.
void CompletionPort::shutdownSocket(PortSocket* r) {
    State* s = state_;
    r->lock.lockExclusive();
    int32_t done = 0;
    if (!r->closed) {
        shutdown(r->fd, SHUT_RDWR);
        done = PortPoller::runReads(s, r) + PortPoller::runWrites(s, r);
    }
    r->lock.unlockExclusive();
    PortPoller::drop(s, r, done);
}

// Returns the number of sockets that had something pending, not the number of operations: one with
// three waiting receives counts once. The records stay associated. Each has a single abortNext
// link, so calls must not overlap.
uint32_t CompletionPort::abortPending() {
    State* s = state_;
    PortSocket* held = nullptr;
    {
        std::lock_guard<std::mutex> hold(s->recordLock);
        for (PortSocket* r = s->live; r != nullptr; r = r->liveNext) {
            // A record whose last reference is being dropped is left alone.
            int32_t refs = r->refs.load(std::memory_order_relaxed);
            // The count is raised only from a non-zero value. A record at 0 may still be in the
            // live list while its last dropper waits for recordLock, and it must not be revived.
            while (refs != 0 &&
                   !r->refs.compare_exchange_weak(refs, refs + 1, std::memory_order_acquire)) {
            }
            if (refs == 0) {
                continue;
            }
            r->abortNext = held;
            held = r;
        }
    }
    uint32_t shut = 0;
    // The records are handled after recordLock is released, because scheduleRetry takes that lock
    // while holding a record's lock; nesting them the other way round here could deadlock.
    while (held != nullptr) {
        PortSocket* r = held;
        held = r->abortNext;
        r->abortNext = nullptr;
        r->lock.lockExclusive();
        int32_t done = 0;
        if (!r->closed && (r->readHead != nullptr || r->writeHead != nullptr)) {
            shutdown(r->fd, SHUT_RDWR);
            done = PortPoller::abortAll(s, r);
            ++shut;
        }
        r->lock.unlockExclusive();
        PortPoller::drop(s, r, done + 1);
    }
    return shut;
}

// On success the completion's accepted field holds a new handle that is not yet associated. It
// stays 0 if the accept fails.
int32_t CompletionPort::accept(PortSocket* listener, Overlapped* ov) {
    ov->op = OP_ACCEPT;
    ov->accepted = 0;
    ov->addressLength = 0;
    return PortPoller::submit(state_, listener, ov, true);
}

// Starts the connection itself, then submits an operation that waits for the outcome. Sends issued
// meanwhile queue behind it in the write FIFO.
int32_t CompletionPort::connect(PortSocket* socket, const uint8_t (&address)[16], Overlapped* ov) {
    std::memcpy(ov->address, address, 16);
    ov->addressLength = 16;
    socket->lock.lockShared();
    int fd = socket->fd;
    bool closed = socket->closed;
    socket->lock.unlockShared();
    if (closed) {
        return IO_NOT_SOCKET;
    }
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(address), sizeof(sockaddr_in));
    } while (rc != 0 && errno == EINTR);
    ov->op = OP_CONNECT;
    // EINPROGRESS is the normal answer of a non-blocking connect, so it goes on to submit like an
    // immediate success.
    if (rc != 0 && errno != EINPROGRESS) {
        // Refused at once (a local peer): the failure comes as the completion.
        ov->socket = nullptr;
        ov->copy = nullptr;
        ov->key = socket->key;
        PortPoller::complete(state_, ov, ioErrorCode(errno), 0);
        return IO_PENDING;
    }
    return PortPoller::submit(state_, socket, ov, false);
}

// A length of 0 asks only to be told when the socket is readable or closed, without consuming
// data.
int32_t CompletionPort::receive(PortSocket* socket, uint8_t* buffer, uint32_t length,
                                Overlapped* ov) {
    ov->op = OP_RECEIVE;
    ov->buffer = buffer;
    ov->length = length;
    return PortPoller::submit(state_, socket, ov, true);
}

// The bytes may be reused as soon as this returns: they are either sent already or what remains
// has been copied.
int32_t CompletionPort::send(PortSocket* socket, const uint8_t* bytes, uint32_t length,
                             Overlapped* ov) {
    ov->op = OP_SEND;
    ov->buffer = bytes;
    ov->length = length;
    return PortPoller::submit(state_, socket, ov, false);
}

int32_t CompletionPort::receiveFrom(PortSocket* socket, uint8_t* buffer, uint32_t length,
                                    Overlapped* ov) {
    ov->op = OP_RECEIVE_FROM;
    ov->buffer = buffer;
    ov->length = length;
    std::memset(ov->address, 0, 16);
    // The size of a sockaddr_in, replaced by the actual length when a datagram arrives.
    ov->addressLength = 16;
    return PortPoller::submit(state_, socket, ov, true);
}

int32_t CompletionPort::sendTo(PortSocket* socket, const uint8_t* bytes, uint32_t length,
                               const uint8_t (&address)[16], Overlapped* ov) {
    ov->op = OP_SEND_TO;
    ov->buffer = bytes;
    ov->length = length;
    std::memcpy(ov->address, address, 16);
    ov->addressLength = 16;
    return PortPoller::submit(state_, socket, ov, false);
}

// Queued in the write FIFO, so sends submitted earlier go out before the shutdown.
int32_t CompletionPort::disconnect(PortSocket* socket, Overlapped* ov) {
    ov->op = OP_DISCONNECT;
    ov->buffer = nullptr;
    ov->length = 0;
    return PortPoller::submit(state_, socket, ov, false);
}

// A null ov makes the port allocate a carrier that get deletes and shows to its caller as a null
// Overlapped. Returns false when that allocation fails or the port is closed, with nothing queued.
bool CompletionPort::post(uint32_t bytes, uint64_t key, Overlapped* ov) {
    State* s = state_;
    if (ov == nullptr) {
        ov = new (std::nothrow) Overlapped();
        if (ov == nullptr) {
            return false;
        }
        ov->op = OP_EMPTY;
    }
    ov->bytes = bytes;
    ov->key = key;
    {
        std::lock_guard<std::mutex> hold(s->queueLock);
        if (s->closed) {
            if (ov->op == OP_EMPTY) {
                delete ov;
            }
            return false;
        }
    }
    if (ov->op != OP_EMPTY) {
        ov->error = IO_OK;
    }
    PortPoller::push(s, ov);
    return true;
}

// Blocks until a completion or close. False with a null *ov means the port is closed; false with
// an Overlapped means that operation failed; true with a null *ov is a post that carried none.
bool CompletionPort::get(uint32_t* bytes, uint64_t* key, Overlapped** ov, int32_t* error) {
    State* s = state_;
    std::unique_lock<std::mutex> hold(s->queueLock);
    while (s->queueHead == nullptr && !s->closed) {
        ++s->waiting;
        s->queueReady.wait(hold);
        --s->waiting;
    }
    // Closing wins over queued completions: they are no longer handed out, and destroy empties the
    // queue.
    if (s->closed) {
        *ov = nullptr;
        *error = IO_INVALID_HANDLE;
        return false;
    }
    Overlapped* got = PortPoller::popFront(s->queueHead, s->queueTail);
    // Lets watchDeferred see that somebody is still taking completions.
    ++s->taken;
    wakeOwed = false;
    hold.unlock();
    *bytes = got->bytes;
    *key = got->key;
    if (got->op == OP_EMPTY) {
        delete got;
        *ov = nullptr;
        *error = IO_OK;
        return true;
    }
    *ov = got;
    *error = got->error;
    return got->error == IO_OK;
}

// While it exists, completions this thread pushes to the port do not wake a sleeping worker, on
// the expectation that the thread soon calls get itself. Saving the outer value lets scopes nest;
// each must end on the thread that began it, innermost first.
DeferredWake::DeferredWake(CompletionPort* port) : outer_(deferringFor) {
    deferringFor = port->state_;
}

DeferredWake::~DeferredWake() {
    deferringFor = outer_;
}

// Records drop out of this count when their last reference goes, even before their memory is
// freed.
uint64_t CompletionPort::liveRecords() {
    std::lock_guard<std::mutex> hold(state_->recordLock);
    return state_->liveCount;
}

// Returns 0 on failure. The socket is non-blocking, and on a stream TCP_NODELAY sends small writes
// at once rather than gathering them.
PortHandle openPortSocket(bool stream) {
    int fd = socket(AF_INET, (stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return 0;
    }
    if (stream) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return PortHandle(fd) + 1;
}

// For handles that were never associated. Once a record owns the descriptor, closing it here would
// let the record later act on a reused descriptor number.
bool closePortSocket(PortHandle socket) {
    if (socket == 0) {
        return false;
    }
    return ::close(descriptorOf(socket)) == 0;
}

bool bindPortSocket(PortHandle socket, const uint8_t (&address)[16], bool reuse) {
    int fd = descriptorOf(socket);
    if (reuse) {
        int one = 1;
        // Has to precede bind to have an effect on it.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    // The family in the caller's bytes is ignored; only its port and address, both in network byte
    // order, count.
    in.sin_family = AF_INET;
    return bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) == 0;
}

bool listenPortSocket(PortHandle socket, int32_t backlog) {
    return listen(descriptorOf(socket), backlog) == 0;
}

// After a bind to port 0 this tells which port the system picked. The output is untouched on
// failure.
bool localPortAddress(PortHandle socket, uint8_t (&address)[16]) {
    sockaddr_in in{};
    socklen_t length = sizeof in;
    if (getsockname(descriptorOf(socket), reinterpret_cast<sockaddr*>(&in), &length) != 0) {
        return false;
    }
    std::memcpy(address, &in, 16);
    return true;
}

bool pendingBytes(PortHandle socket, uint32_t* count) {
    int n = 0;
    if (ioctl(descriptorOf(socket), FIONREAD, &n) != 0) {
        return false;
    }
    *count = uint32_t(n);
    return true;
}

// Accepts dotted IPv4 text only and resolves no names: "localhost" gives false. Port 8080, 0x1F90,
// is stored as the bytes 1F 90.
bool makePortAddress(const char* host, uint16_t port, uint8_t (&address)[16]) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    if (host == nullptr || inet_pton(AF_INET, host, &in.sin_addr) != 1) {
        return false;
    }
    std::memcpy(address, &in, 16);
    return true;
}

}  // namespace platform
