/* A plain edge-triggered epoll echo server, one thread: the reference the
 * engine's echo is measured against. Usage: net_echo_c_server PORT */
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

/* A single thread waits in epoll, accepts connections and echoes what they send, all through this
   one buffer. Sharing it works because a chunk is sent back before the next read, on whichever
   connection, overwrites it. */
static char buffer[65536];

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s PORT\n", argv[0]);
        return 2;
    }
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    /* Lets a restarted server bind the port while connections of the previous run are still in
       TIME_WAIT. */
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)atoi(argv[1]));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(listener, 1024) != 0) {
        perror("listen");
        return 1;
    }
    int poller = epoll_create1(0);
    struct epoll_event ev = {0};
    /* The listener stays level-triggered: a connection still waiting to be accepted is reported
       again by the next epoll_wait. */
    ev.events = EPOLLIN;
    ev.data.fd = listener;
    epoll_ctl(poller, EPOLL_CTL_ADD, listener, &ev);
    struct epoll_event events[256];
    for (;;) {
        int n = epoll_wait(poller, events, 256, -1);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == listener) {
                int c;
                /* Takes every waiting connection until accept4 fails. SOCK_NONBLOCK matters for
                   the new socket too, since the read loop below ends on EAGAIN and would otherwise
                   block the whole server. */
                while ((c = accept4(listener, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
                    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    struct epoll_event cev = {0};
                    /* Edge-triggered sockets report new arrivals only, so the handler must read
                       until EAGAIN; bytes left behind would not be announced again by themselves. */
                    cev.events = EPOLLIN | EPOLLET;
                    cev.data.fd = c;
                    epoll_ctl(poller, EPOLL_CTL_ADD, c, &cev);
                }
                continue;
            }
            for (;;) {
                ssize_t got = read(fd, buffer, sizeof buffer);
                if (got > 0) {
                    ssize_t off = 0;
                    while (off < got) {
                        /* MSG_NOSIGNAL turns a send to a closed peer into an error return instead
                           of a SIGPIPE that would end the process. */
                        ssize_t w = send(fd, buffer + off, (size_t)(got - off), MSG_NOSIGNAL);
                        if (w > 0) {
                            off += w;
                        } else if (w < 0 && errno == EAGAIN) {
                            /* The driver reads what it wrote, so waiting here is short. */
                            continue;
                        } else {
                            /* Leaves only the send loop; the next read then decides whether the
                               connection is closed. */
                            break;
                        }
                    }
                    continue;
                }
                if (got < 0 && errno == EAGAIN) {
                    break;
                }
                /* Reached at end of stream or on a read error. Closing the only descriptor also
                   takes the socket out of the epoll set. */
                close(fd);
                break;
            }
        }
    }
}
