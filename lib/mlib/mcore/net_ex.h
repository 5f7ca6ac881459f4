// net_ex: the socket poller under the transports and the helpers that open, connect and
// accept non-blocking IPv4 sockets.
//
// A poll is an interest set of sockets addressed by a small handle (1, 2, ...). Any thread
// may add, delete or modify sockets with netx_ctl while the owner's protocol thread waits in
// netx_wait; the wait reports the sockets that are ready, rotating its starting point so that
// no socket is favoured. Sockets belong to the caller, who closes them.
//
// The library ignores SIGPIPE once (when it is still at its default), so that writing to a
// socket whose peer has gone fails with EPIPE instead of ending the process.
#pragma once
#include <netinet/in.h>

#include <cstdint>

// Event flags: what to watch on registration, what is ready in a wait's results.
enum : uint64_t {
    netx_ev_read = 1,    // readable (data, a pending connection, end of stream or an error)
    netx_ev_write = 2,   // writable (or an error)
    netx_ev_except = 4,  // exceptional state (urgent data)
};

enum : int64_t { netx_op_add = 1, netx_op_del = 2, netx_op_mod = 3 };

enum : int64_t { netx_sock_stream = 1, netx_sock_dgram = 2 };

// netx_open flag bit 0: allow address reuse (with a port only). Bit 1: a port another socket holds
// (bind fails with EADDRINUSE) is not logged, for a caller that walks a range and takes another;
// the result is still -1 with errno EADDRINUSE.
enum : uint64_t { netx_open_reuse = 1, netx_open_quiet_in_use = 2 };

// Result codes. A value means different things in different functions; each function below
// says which it returns.
enum : int64_t {
    NETX_ERR_PARAM = -1,        // bad arguments, an unknown handle or operation, a failed socket call
    NETX_ERR_DAMAGED = -2,      // netx_destroy: the poll's record is damaged
    NETX_ERR_WAIT = -2,         // netx_wait: the wait failed (errno kept)
    NETX_ERR_NO_ADDRESS = -2,   // netx_get_local_ip: no address found
    NETX_ERR_MOD_UNKNOWN = -2,  // netx_ctl: modify of a socket that is not registered
    NETX_ERR_DEL_UNKNOWN = -3,  // netx_ctl: delete of a socket that is not registered
    NETX_ERR_NO_TABLE = -3,     // netx_create: no memory for the table of polls
    NETX_ERR_NO_MEMORY = -4,    // netx_create: no memory for the poll
    NETX_ERR_ADD_KNOWN = -4,    // netx_ctl: add of a socket already registered
    NETX_ERR_FULL = -5,         // netx_ctl: add to a full poll
    NETX_ERR_NO_SLOT = -5,      // netx_create: no free slot
};

struct netx_event {
    uint64_t flags;
    uint64_t data;  // the caller's, handed back with every ready event of the socket
};

// Makes a poll for up to max_counts sockets (over 1024 is lowered to 1024 with a warning).
// Result: the handle (1 or more); NETX_ERR_PARAM for 0, NETX_ERR_NO_TABLE, NETX_ERR_NO_MEMORY,
// NETX_ERR_NO_SLOT.
int64_t netx_create(int64_t max_counts);
// Frees a poll; registered sockets are forgotten (not closed) with a warning. 0; NETX_ERR_PARAM
// unknown handle; NETX_ERR_DAMAGED.
int64_t netx_destroy(int64_t poll);
// operation 1 add, 2 delete, 3 modify; event needed for add and modify. 0, or NETX_ERR_PARAM
// (bad arguments, unknown operation), NETX_ERR_MOD_UNKNOWN, NETX_ERR_DEL_UNKNOWN,
// NETX_ERR_ADD_KNOWN, NETX_ERR_FULL.
int64_t netx_ctl(int64_t poll, int64_t operation, int64_t fd, const netx_event *event);
// Waits up to timeout ms and stores at most max_events_counts ready events (flags: what is
// ready of what was asked; data: as registered), in the ring's order of registration from its
// turning start. Result: the count, 0 on time-out or when nothing is registered (after sleeping
// the time-out), NETX_ERR_PARAM, NETX_ERR_WAIT (errno kept). A signal that interrupts the wait
// does not end it. Descriptors of any value are served; the kernel keeps the interest set between
// waits (epoll), so a wait costs what is ready rather than what is registered, and a socket added
// during a wait is seen by it.
int64_t netx_wait(int64_t poll, netx_event *events, int64_t max_events_counts, int64_t timeout);

// "local-ip:port" and, with a peer, "<->peer-ip:port"; for log lines (two buffers per
// thread used in turn).
const char *netx_addr_str(int64_t fd);

// A non-blocking IPv4 socket of type 1 stream / 2 datagram; bound when ip (network byte
// order) or port is given; a stream socket listens (backlog 32). -1 on failure.
int64_t netx_open(int64_t type, const uint32_t *ip, int64_t port, uint64_t flag);
// A non-blocking stream socket connecting (or connected) to addr, bound to local_addr (with
// address reuse) when given. -1 on failure (errno kept).
int64_t netx_connect_by_addr(const sockaddr_in *addr, const sockaddr_in *local_addr);
// As netx_connect_by_addr to host (dotted address used as is, a name resolved, first IPv4
// address) and port; the local address and port are used only when local_port is not 0;
// the remote address is stored in addr when given.
int64_t netx_connect(const char *host, int64_t port, const uint32_t *local_ip, int64_t local_port,
                     sockaddr_in *addr);
// The next pending connection as a non-blocking socket (peer stored in addr when given), or
// -1 (nothing pending: errno EAGAIN, not logged).
int64_t netx_accept(int64_t fd, sockaddr_in *addr);
// This host's IPv4 address (network byte order), never 0.x or 127.x: the source address of a
// route off the machine (found without sending anything), else the host name's address, else
// the first interface address. 0; NETX_ERR_PARAM null place; NETX_ERR_NO_ADDRESS.
int64_t netx_get_local_ip(uint32_t *addr);
