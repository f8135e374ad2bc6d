/* limit-uring: a measuring instrument for the bench, not a product.
 *
 * The same exchanges as limit.c, on the wire and in the logs, with the same work per exchange
 * (read the request, query the path's status, open, check the opened file's status, read at
 * most 2048 bytes, close; open, write and close LOGDIR/access.log, and LOGDIR/error.log first
 * after a failed lookup; send), but handed to the kernel through io_uring instead of being
 * made one system call at a time, so that the bench can tell whether batching goes below the
 * epoll limit. Usage: limit-uring [-s] -p PORT -l LOGDIR (limit-uring -c checks that this
 * kernel has what it needs and exits). -s makes the two status queries direct statx(2) calls
 * in the thread: io_uring hands every statx to a worker thread, and -s tells what that costs.
 *
 * One thread per core of the CPU affinity set, pinned, with its own descriptor table, its own
 * SO_REUSEPORT listening socket and its own ring, in which:
 * - one multishot accept takes the connections, and the peer's address comes from
 *   getpeername(2) (a multishot accept has a single address buffer for all it accepts);
 * - each connection has one multishot receive into the thread's provided buffers;
 * - a lookup is the path's statx alone (its answer decides whether the file may be opened at
 *   all), then the open, then the opened file's statx, the read and the close linked;
 * - a record is an open, write and close of the log linked on a direct descriptor (a slot of
 *   the ring's file table, taken from the thread's free slots and given back when the chain
 *   ends), hard-linked in front of the send of the answer, so the record is in the file before
 *   the answer goes out, as with limit.c. The logs are created at start, so the open of a
 *   record needs no O_CREAT (which the ring would hand to a worker thread); should a log be
 *   removed, the record that finds it gone is written by open(O_CREAT) and write(2);
 * - a file longer than 2048 bytes goes out after its head by sendfile(2) on the connection's
 *   socket, waiting for room with a poll in the ring, then its record, then the last chunk.
 * The main thread only waits for SIGUSR1, on which it prints how many submission entries the
 * threads have queued so far (the bench divides that by its exchanges). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <liburing.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "limit_common.h"

enum {
    RBUF = 4096, OBUF = 4096, HEADMAX = 2048, LOGREC = 1024, PATHMAX = 1100, ERRLINE = ERROR_LINE_ROOM(PATHMAX),
    ENTRIES = 4096, CQ_ENTRIES = 16384,
    NBUF = 1024, BUFSZ = 4096, BGID = 0,  /* provided receive buffers per thread */
    NSLOTS = 4096,                        /* direct descriptors per ring, for the logs */
};

/* What a completion is for: the low 4 bits of its user_data; the rest is the connection. */
enum {
    T_RECV = 1, T_STATX, T_OPEN, T_FSTAT, T_READ, T_FCLOSE, T_SEND, T_POLL, T_ACCESSOPEN, T_ERROROPEN,
    T_ACCEPT, T_IGNORE,
};
enum { PH_ANSWER, PH_HEAD, PH_TAIL };  /* what the send in flight carries */

struct exch {  /* one exchange in flight; pooled per thread, so an idle connection has none */
    struct exch *next;
    int status, head, v10, keep, lng, fstatFailed, phase, file, nslots, slots[2];
    size_t reqLen, methodLen, recPathLen, refLen, uaLen, olen, osent, want, recLen, errLen;
    const char *ref, *ua, *recPath, *version;
    char *rec;  /* recSpace, or a heap block for a longer record */
    off_t foff, fsize;
    struct statx st, fst;
    char path[PATHMAX];
    char req[RBUF];
    char recSpace[LOGREC];
    char err[ERRLINE];
    char obuf[OBUF];
};

struct conn {
    int fd, recvArmed, eof, closing, gone;
    struct exch *x;
    char *in;  /* received bytes not yet answered; only while there are some */
    size_t inLen;
    char addr[INET6_ADDRSTRLEN];
};

struct worker {
    int cpu, lfd;
    struct io_uring ring;
    struct io_uring_buf_ring *br;
    char *bufs;
    int *freeSlots, nfree;
    struct exch *freeX;
    unsigned long long sqes;
    _Atomic unsigned long long sqesSeen, exchangesSeen;
    unsigned long long exchanges;
    struct clockText clock;
};

static int port, directStatus;
static unsigned ringFlags;

static void dieRing(const char *what, int err) { fprintf(stderr, "%s: %s\n", what, strerror(-err)); exit(1); }

static uint64_t ud(struct conn *c, int tag) { return (uint64_t)(uintptr_t)c | (uint64_t)tag; }

/* A failed lookup's line, for error.log. */
static void failure(struct exch *x, const char *call, int err) { x->errLen = errorLine(x->err, call, x->path + 1, err); }

/* The exchange's record; a record too long for the exchange's own space takes a heap block. */
static void writeRecord(struct worker *w, struct conn *c, struct exch *x, int status, long long bytes) {
    size_t room = RECORD_ROOM(x->methodLen + x->recPathLen + x->refLen + x->uaLen);
    if (room > sizeof x->recSpace && !(x->rec = malloc(room))) die("malloc");
    x->recLen = record(x->rec, c->addr, w->clock.logtime, x->req, x->methodLen, x->recPath, x->recPathLen,
                       x->version, status, bytes, x->ref, x->refLen, x->ua, x->uaLen);
}

/* ---------------------------------------------------------------- the ring */

/* Makes room for a chain of k entries: a chain must not be split over two submissions. */
static void reserve(struct worker *w, unsigned k) {
    if (io_uring_sq_space_left(&w->ring) < k) io_uring_submit(&w->ring);
}

static struct io_uring_sqe *next(struct worker *w) {
    struct io_uring_sqe *s = io_uring_get_sqe(&w->ring);
    if (!s) {
        io_uring_submit(&w->ring);
        if (!(s = io_uring_get_sqe(&w->ring))) dieRing("io_uring_get_sqe", -EBUSY);
    }
    w->sqes++;
    return s;
}

static void mark(struct io_uring_sqe *s, uint64_t data, unsigned flags) {
    io_uring_sqe_set_data64(s, data);
    s->flags |= (unsigned char)flags;
}

static void armAccept(struct worker *w) {
    struct io_uring_sqe *s = next(w);
    io_uring_prep_multishot_accept(s, w->lfd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
    mark(s, T_ACCEPT, 0);
}

static void armRecv(struct worker *w, struct conn *c) {
    struct io_uring_sqe *s = next(w);
    io_uring_prep_recv_multishot(s, c->fd, NULL, 0, 0);
    s->buf_group = BGID;
    mark(s, ud(c, T_RECV), IOSQE_BUFFER_SELECT);
    c->recvArmed = 1;
}

static void giveBuffer(struct worker *w, unsigned bid) {
    io_uring_buf_ring_add(w->br, w->bufs + (size_t)bid * BUFSZ, BUFSZ, (unsigned short)bid,
                          io_uring_buf_ring_mask(NBUF), 0);
    io_uring_buf_ring_advance(w->br, 1);
}

/* The open, write and close of one record on a direct descriptor, each hard-linked to the next
 * entry (a failed open still lets the answer go). Only failures complete. */
static void logChain(struct worker *w, struct conn *c, struct exch *x, const char *path, const char *text,
                     size_t len, int openTag) {
    if (w->nfree == 0) { appendFile(path, text, len); return; }  /* every slot in flight */
    int slot = w->freeSlots[--w->nfree];
    x->slots[x->nslots++] = slot;
    struct io_uring_sqe *s = next(w);
    io_uring_prep_openat_direct(s, AT_FDCWD, path, O_WRONLY | O_APPEND, 0, (unsigned)slot);
    mark(s, ud(c, openTag), IOSQE_IO_HARDLINK | IOSQE_CQE_SKIP_SUCCESS);
    s = next(w);
    io_uring_prep_write(s, slot, text, (unsigned)len, (uint64_t)-1);
    mark(s, T_IGNORE, IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK | IOSQE_CQE_SKIP_SUCCESS);
    s = next(w);
    io_uring_prep_close_direct(s, (unsigned)slot);
    mark(s, T_IGNORE, IOSQE_IO_HARDLINK | IOSQE_CQE_SKIP_SUCCESS);
}

static void sendOut(struct worker *w, struct conn *c, struct exch *x) {
    struct io_uring_sqe *s = next(w);
    io_uring_prep_send(s, c->fd, x->obuf + x->osent, x->olen - x->osent,
                       MSG_NOSIGNAL | (x->phase == PH_HEAD ? MSG_MORE : 0));
    mark(s, ud(c, T_SEND), 0);
}

static void closeFile(struct worker *w, int fd, unsigned flags) {
    struct io_uring_sqe *s = next(w);
    io_uring_prep_close(s, fd);
    mark(s, T_IGNORE, flags | IOSQE_CQE_SKIP_SUCCESS);
}

/* ---------------------------------------------------------------- connections and exchanges */

static struct exch *takeExch(struct worker *w) {
    struct exch *x = w->freeX;
    if (x) w->freeX = x->next;
    else if (!(x = malloc(sizeof *x))) die("malloc");
    else x->rec = x->recSpace;
    if (x->rec != x->recSpace) free(x->rec), x->rec = x->recSpace;  /* the last one's long record */
    x->status = 200, x->head = x->v10 = x->keep = x->lng = x->fstatFailed = x->nslots = 0;
    x->file = -1, x->olen = x->osent = x->errLen = x->recLen = 0, x->phase = PH_ANSWER;
    return x;
}

static void dropExch(struct worker *w, struct conn *c) {
    struct exch *x = c->x;
    if (!x) return;
    if (x->file >= 0) closeFile(w, x->file, 0);
    for (int i = 0; i < x->nslots; i++) w->freeSlots[w->nfree++] = x->slots[i];
    x->next = w->freeX, w->freeX = x;
    c->x = NULL;
}

/* Closes the connection: its receive is cancelled, and the connection is freed once that
 * receive has completed for the last time. */
static void closeConn(struct worker *w, struct conn *c) {
    dropExch(w, c);
    free(c->in);
    c->in = NULL, c->inLen = 0, c->gone = 1;
    if (c->recvArmed) {
        reserve(w, 2);
        struct io_uring_sqe *s = next(w);
        io_uring_prep_cancel64(s, ud(c, T_RECV), 0);
        mark(s, T_IGNORE, IOSQE_IO_HARDLINK | IOSQE_CQE_SKIP_SUCCESS);
        closeFile(w, c->fd, 0);
    } else {
        closeFile(w, c->fd, 0);
        free(c);
    }
}

/* The records of the exchange, then its answer (or, after a long file's last byte, the last
 * chunk), as one chain. */
static void finish(struct worker *w, struct conn *c, struct exch *x, int phase) {
    reserve(w, 8);
    if (x->errLen) logChain(w, c, x, errorPath, x->err, x->errLen, T_ERROROPEN);
    if (x->recLen) logChain(w, c, x, accessPath, x->rec, x->recLen, T_ACCESSOPEN);
    x->phase = phase, x->osent = 0;
    if (x->olen) sendOut(w, c, x);
    else {  /* HTTP/1.0's long answer ends with the connection: nothing left to send */
        struct io_uring_sqe *s = next(w);
        io_uring_prep_nop(s);
        mark(s, ud(c, T_SEND), 0);
    }
}

/* A failed lookup or a refused request: an empty answer with its status. */
static void answerError(struct worker *w, struct conn *c, struct exch *x) {
    int status = x->status;
    const char *reason = status == 404 ? "Not Found" : status == 405 ? "Method Not Allowed" : "Bad Request";
    if (status != 404) x->keep = 0;
    x->olen = (size_t)snprintf(x->obuf, OBUF, "HTTP/1.%c %d %s\r\nDate: %s\r\nContent-Length: 0\r\n%s\r\n",
                               x->v10 ? '0' : '1', status, reason, w->clock.date,
                               x->keep ? (x->v10 ? "Connection: keep-alive\r\n" : "") : "Connection: close\r\n");
    if (status != 400) writeRecord(w, c, x, status, 0);  /* quillo's rejections leave no record */
    c->closing = !x->keep;
    finish(w, c, x, PH_ANSWER);
}

static void onStatx(struct worker *w, struct conn *c, struct exch *x, int res);

/* Takes the first complete request head of c->in and starts its exchange. */
static void start(struct worker *w, struct conn *c) {
    char *endp = memmem(c->in, c->inLen, "\r\n\r\n", 4);
    size_t len = (size_t)(endp + 4 - c->in);
    struct exch *x = takeExch(w);
    c->x = x;
    memcpy(x->req, c->in, len);
    x->reqLen = len;
    memmove(c->in, c->in + len, c->inLen - len);
    if (!(c->inLen -= len)) free(c->in), c->in = NULL;
    const char *req = x->req, *end = x->req + len;
    const char *lineEnd = memchr(req, '\r', len);
    size_t lineLen = (size_t)(lineEnd - req), connLen = 0;
    x->refLen = x->uaLen = 0;
    x->ref = header(lineEnd + 2, end, "Referer", &x->refLen);
    x->ua = header(lineEnd + 2, end, "User-Agent", &x->uaLen);
    const char *cn = header(lineEnd + 2, end, "Connection", &connLen);
    const char *sp1 = memchr(req, ' ', lineLen), *sp2 = sp1 ? memchr(sp1 + 1, ' ', (size_t)(lineEnd - sp1 - 1)) : NULL;
    tick(&w->clock);
    if (!sp2 || lineEnd - sp2 != 9 || memcmp(sp2 + 1, "HTTP/1.", 7) != 0 || (sp2[8] != '0' && sp2[8] != '1')) {
        x->status = 400;
    } else {
        x->v10 = sp2[8] == '0';
        if (sp1 - req == 4 && memcmp(req, "HEAD", 4) == 0) x->head = 1;
        else if (!(sp1 - req == 3 && memcmp(req, "GET", 3) == 0)) x->status = 405;
    }
    x->keep = !x->v10;
    if (cn && connLen == 5 && strncasecmp(cn, "close", 5) == 0) x->keep = 0;
    if (cn && connLen == 10 && strncasecmp(cn, "keep-alive", 10) == 0 && x->v10) x->keep = 1;
    size_t plen = x->status != 400 ? (size_t)(sp2 - sp1 - 1) : 0;
    const char *target = sp1 + 1, *q = x->status != 400 ? memchr(target, '?', plen) : NULL;
    if (q) plen = (size_t)(q - target);
    /* the record names the decoded path, or the target as it came when it is not decoded */
    x->recPath = target, x->recPathLen = plen, x->version = sp2 + 1;
    x->methodLen = x->status != 400 ? (size_t)(sp1 - req) : 0;
    long decoded = 0;
    if (x->status == 200 && (plen == 0 || plen > 1024 || target[0] != '/')) x->status = 404;
    else if (x->status == 200 && (decoded = decodePath(x->path, target, plen)) < 0) x->status = decoded == -1 ? 400 : 404;
    else if (x->status == 200) x->recPath = x->path, x->recPathLen = (size_t)decoded;
    if (x->status != 200) { answerError(w, c, x); return; }
    if (x->path[decoded - 1] == '/') strcat(x->path, "index.html");
    if (directStatus) {
        int r = statx(AT_FDCWD, x->path + 1, 0, STATX_BASIC_STATS, &x->st);
        onStatx(w, c, x, r ? -errno : 0);
        return;
    }
    /* the status alone: whether the path may be opened at all depends on it */
    struct io_uring_sqe *s = next(w);
    io_uring_prep_statx(s, AT_FDCWD, x->path + 1, 0, STATX_BASIC_STATS, &x->st);
    mark(s, ud(c, T_STATX), 0);
}

static void onStatx(struct worker *w, struct conn *c, struct exch *x, int res) {
    if (res < 0) failure(x, "stat", -res), x->status = 404;
    else if (!S_ISREG(x->st.stx_mode)) x->status = 404;
    if (x->status != 200) { answerError(w, c, x); return; }
    struct io_uring_sqe *s = next(w);
    io_uring_prep_openat(s, AT_FDCWD, x->path + 1, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0);
    mark(s, ud(c, T_OPEN), 0);
}

/* The file is open: its head goes into obuf, and the opened file's status, the read of its
 * first bytes and its close go as one chain; the last of them to complete decides. */
static void onOpen(struct worker *w, struct conn *c, struct exch *x, int res) {
    if (res < 0) { failure(x, "open", -res), x->status = 404; answerError(w, c, x); return; }
    x->file = res;
    long long size = (long long)x->st.stx_size;
    x->lng = size > HEADMAX;
    if (x->lng && x->v10) x->keep = 0;  /* close-delimited */
    char *o = x->obuf;
    size_t room = OBUF;
    int n = snprintf(o, room, "HTTP/1.%c 200 OK\r\nDate: %s\r\n%s", x->v10 ? '0' : '1', w->clock.date,
                     size ? "Content-Type: application/octet-stream\r\n" : "");
    if (!x->lng) n += snprintf(o + n, room - (size_t)n, "Content-Length: %lld\r\n", size);
    else if (!x->v10) n += snprintf(o + n, room - (size_t)n, "Transfer-Encoding: chunked\r\n");
    n += snprintf(o + n, room - (size_t)n, "%s\r\n",
                  x->keep ? (x->v10 ? "Connection: keep-alive\r\n" : "") : "Connection: close\r\n");
    if (x->lng && !x->v10 && !x->head) n += snprintf(o + n, room - (size_t)n, "%llx\r\n", size);
    x->olen = (size_t)n;
    x->want = !x->head && size ? (size_t)(x->lng ? HEADMAX : size) : 0;
    int keepOpen = x->lng && !x->head;  /* the rest goes by sendfile */
    reserve(w, 3);
    struct io_uring_sqe *s;
    if (directStatus) {
        x->fstatFailed = statx(x->file, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &x->fst) != 0;
    } else {
        s = next(w);
        io_uring_prep_statx(s, x->file, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &x->fst);
        mark(s, ud(c, T_FSTAT), IOSQE_IO_HARDLINK | IOSQE_CQE_SKIP_SUCCESS);
    }
    if (x->want) {
        s = next(w);
        io_uring_prep_read(s, x->file, o + n, (unsigned)x->want, 0);
        mark(s, ud(c, T_READ), keepOpen ? 0 : IOSQE_IO_HARDLINK);
        if (!keepOpen) closeFile(w, x->file, 0), x->file = -1;
    } else {
        s = next(w);
        io_uring_prep_close(s, x->file);
        mark(s, ud(c, T_FCLOSE), 0);
        x->file = -1;
    }
}

static void pump(struct worker *w, struct conn *c, struct exch *x);

static void onFileRead(struct worker *w, struct conn *c, struct exch *x, int res) {
    struct statx *a = &x->st, *b = &x->fst;
    if (x->fstatFailed || a->stx_ino != b->stx_ino || a->stx_dev_major != b->stx_dev_major ||
        a->stx_dev_minor != b->stx_dev_minor || !S_ISREG(b->stx_mode)) {
        x->status = 404, x->olen = 0;  /* not the file whose status was queried */
        if (x->file >= 0) closeFile(w, x->file, 0), x->file = -1;
        answerError(w, c, x);
        return;
    }
    if (b->stx_size != a->stx_size || (x->want && (res < 0 || (size_t)res != x->want))) {
        closeConn(w, c);  /* the file changed under the answer */
        return;
    }
    x->olen += x->want;
    c->closing = !x->keep;
    if (x->lng && !x->head) {
        x->foff = (off_t)x->want, x->fsize = (off_t)a->stx_size;
        writeRecord(w, c, x, 200, (long long)a->stx_size);  /* written once the file is sent */
        x->phase = PH_HEAD, x->osent = 0;
        sendOut(w, c, x);
        return;
    }
    writeRecord(w, c, x, 200, (long long)a->stx_size);  /* HEAD too, as quillo reports it */
    finish(w, c, x, PH_ANSWER);
}

/* The rest of a long file by sendfile, then its record and the last chunk. */
static void pump(struct worker *w, struct conn *c, struct exch *x) {
    while (x->foff < x->fsize) {
        ssize_t n = sendfile(c->fd, x->file, &x->foff, (size_t)(x->fsize - x->foff));
        if (n < 0 && errno == EAGAIN) {
            struct io_uring_sqe *s = next(w);
            io_uring_prep_poll_add(s, c->fd, POLLOUT);
            mark(s, ud(c, T_POLL), 0);
            return;
        }
        if (n <= 0) { closeConn(w, c); return; }  /* an error, or the file shrank */
    }
    reserve(w, 9);  /* the close and finish()'s chain of at most 8: one submission */
    closeFile(w, x->file, IOSQE_IO_HARDLINK);
    x->file = -1;
    x->olen = 0;
    if (!x->v10) memcpy(x->obuf, "\r\n0\r\n\r\n", 7), x->olen = 7;
    finish(w, c, x, PH_TAIL);
}

static void done(struct worker *w, struct conn *c) {
    dropExch(w, c);
    w->exchanges++;
    if (c->closing || (!c->in && c->eof)) { closeConn(w, c); return; }
    if (c->in && memmem(c->in, c->inLen, "\r\n\r\n", 4)) { start(w, c); return; }
    if (c->eof || c->inLen == RBUF) { closeConn(w, c); return; }
    if (!c->recvArmed) armRecv(w, c);
}

static void onRecv(struct worker *w, struct conn *c, struct io_uring_cqe *cqe) {
    int res = cqe->res;
    if (!(cqe->flags & IORING_CQE_F_MORE)) c->recvArmed = 0;
    if (cqe->flags & IORING_CQE_F_BUFFER) {
        unsigned bid = cqe->flags >> IORING_CQE_BUFFER_SHIFT;
        if (res > 0 && !c->gone) {
            if (c->inLen + (size_t)res > RBUF) {  /* a head longer than the buffer */
                giveBuffer(w, bid);
                if (c->x) c->eof = c->closing = 1;  /* closed once the answer in flight is out */
                else closeConn(w, c);
                return;
            }
            if (!c->in && !(c->in = malloc(RBUF))) die("malloc");
            memcpy(c->in + c->inLen, w->bufs + (size_t)bid * BUFSZ, (size_t)res);
            c->inLen += (size_t)res;
        }
        giveBuffer(w, bid);
    }
    if (c->gone) {
        if (!c->recvArmed) free(c);
        return;
    }
    if (res == 0 || (res < 0 && res != -ENOBUFS)) {
        c->eof = 1;
        if (!c->x) closeConn(w, c);
        return;
    }
    if (!c->x && c->in) {
        if (memmem(c->in, c->inLen, "\r\n\r\n", 4)) start(w, c);
        else if (c->inLen == RBUF) { closeConn(w, c); return; }
    }
    if (!c->recvArmed) armRecv(w, c);
}

static void onAccept(struct worker *w, struct io_uring_cqe *cqe) {
    if (!(cqe->flags & IORING_CQE_F_MORE)) armAccept(w);
    if (cqe->res < 0) return;
    struct conn *c = aligned_alloc(16, (sizeof(struct conn) + 15) & ~(size_t)15);
    if (!c) { close(cqe->res); return; }
    memset(c, 0, sizeof *c);
    c->fd = cqe->res;
    struct sockaddr_storage sa;
    socklen_t salen = sizeof sa;
    if (getpeername(c->fd, (struct sockaddr *)&sa, &salen) != 0) strcpy(c->addr, "-");
    else if (sa.ss_family == AF_INET) inet_ntop(AF_INET, &((struct sockaddr_in *)&sa)->sin_addr, c->addr, sizeof c->addr);
    else inet_ntop(AF_INET6, &((struct sockaddr_in6 *)&sa)->sin6_addr, c->addr, sizeof c->addr);
    armRecv(w, c);  /* TCP_DEFER_ACCEPT: the request is most likely there already */
}

static void handle(struct worker *w, struct io_uring_cqe *cqe) {
    uint64_t data = io_uring_cqe_get_data64(cqe);
    int tag = (int)(data & 15), res = cqe->res;
    struct conn *c = (struct conn *)(uintptr_t)(data & ~(uint64_t)15);
    if (tag == T_ACCEPT) { onAccept(w, cqe); return; }
    if (tag == T_IGNORE || !c) return;
    if (tag == T_RECV) { onRecv(w, c, cqe); return; }
    struct exch *x = c->x;
    if (!x) return;
    switch (tag) {
    case T_STATX: onStatx(w, c, x, res); break;
    case T_OPEN: onOpen(w, c, x, res); break;
    case T_FSTAT: x->fstatFailed = 1; break;  /* only a failure completes */
    case T_READ: onFileRead(w, c, x, res); break;
    case T_FCLOSE: onFileRead(w, c, x, 0); break;
    case T_ACCESSOPEN:
    case T_ERROROPEN:  /* only a failure completes: a log that is gone is made anew */
        if (res == -ENOENT) {
            if (tag == T_ACCESSOPEN) appendFile(accessPath, x->rec, x->recLen);
            else appendFile(errorPath, x->err, x->errLen);
        }
        break;
    case T_POLL:
        if (res < 0) closeConn(w, c);
        else pump(w, c, x);
        break;
    case T_SEND:
        if (res < 0) { closeConn(w, c); break; }
        x->osent += (size_t)res;
        if (x->osent < x->olen) { sendOut(w, c, x); break; }
        for (int i = 0; i < x->nslots; i++) w->freeSlots[w->nfree++] = x->slots[i];
        x->nslots = 0;
        if (x->phase == PH_HEAD) pump(w, c, x);
        else done(w, c);
        break;
    }
}

/* ---------------------------------------------------------------- setup */

static int setupRing(struct io_uring *ring) {
    static const unsigned tries[] = {
        IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
        IORING_SETUP_SUBMIT_ALL | IORING_SETUP_COOP_TASKRUN,
        0,
    };
    int r = -EINVAL;
    for (size_t i = 0; i < sizeof tries / sizeof tries[0]; i++) {
        struct io_uring_params p = {.flags = tries[i] | IORING_SETUP_CQSIZE, .cq_entries = CQ_ENTRIES};
        if ((r = io_uring_queue_init_params(ENTRIES, ring, &p)) == 0) {
            ringFlags = tries[i];
            if (!(p.features & IORING_FEAT_CQE_SKIP)) return -EOPNOTSUPP;
            return 0;
        }
        if (r != -EINVAL) break;
    }
    return r;
}

static void setupBuffers(struct worker *w) {
    size_t ringSize = NBUF * sizeof(struct io_uring_buf);
    w->br = mmap(NULL, ringSize, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    if (w->br == MAP_FAILED) die("mmap");
    if (!(w->bufs = malloc((size_t)NBUF * BUFSZ))) die("malloc");
    struct io_uring_buf_reg reg = {.ring_addr = (unsigned long)w->br, .ring_entries = NBUF, .bgid = BGID};
    int r = io_uring_register_buf_ring(&w->ring, &reg, 0);
    if (r) dieRing("io_uring_register_buf_ring", r);
    io_uring_buf_ring_init(w->br);
    for (unsigned i = 0; i < NBUF; i++)
        io_uring_buf_ring_add(w->br, w->bufs + (size_t)i * BUFSZ, BUFSZ, (unsigned short)i, io_uring_buf_ring_mask(NBUF), (int)i);
    io_uring_buf_ring_advance(w->br, NBUF);
    if ((r = io_uring_register_files_sparse(&w->ring, NSLOTS))) dieRing("io_uring_register_files_sparse", r);
    if (!(w->freeSlots = malloc(NSLOTS * sizeof(int)))) die("malloc");
    for (int i = 0; i < NSLOTS; i++) w->freeSlots[i] = NSLOTS - 1 - i;
    w->nfree = NSLOTS;
}

static void *run(void *arg) {
    struct worker *w = arg;
    w->lfd = listenPinned(w->cpu, port);
    int r = setupRing(&w->ring);
    if (r) dieRing("io_uring_queue_init_params", r);
    setupBuffers(w);
    armAccept(w);
    for (;;) {
        r = io_uring_submit_and_wait(&w->ring, 1);
        if (r < 0 && r != -EINTR && r != -EBUSY && r != -EAGAIN) dieRing("io_uring_submit_and_wait", r);
        struct io_uring_cqe *cqe;
        unsigned head, n = 0;
        io_uring_for_each_cqe(&w->ring, head, cqe) {
            handle(w, cqe);
            n++;
        }
        io_uring_cq_advance(&w->ring, n);
        atomic_store_explicit(&w->sqesSeen, w->sqes, memory_order_relaxed);
        atomic_store_explicit(&w->exchangesSeen, w->exchanges, memory_order_relaxed);
    }
    return NULL;
}

/* -c: whether this kernel has what the threads use: the ring, a sparse file table, a provided
 * buffer ring and a multishot receive that stays armed. */
static int check(void) {
    struct worker w;
    memset(&w, 0, sizeof w);
    int r = setupRing(&w.ring);
    if (r) { printf("io_uring: %s\n", strerror(-r)); return 1; }
    struct io_uring_probe *probe = io_uring_get_probe_ring(&w.ring);
    static const int ops[] = {IORING_OP_ACCEPT, IORING_OP_RECV, IORING_OP_SEND, IORING_OP_STATX, IORING_OP_OPENAT,
                              IORING_OP_READ, IORING_OP_WRITE, IORING_OP_CLOSE, IORING_OP_POLL_ADD,
                              IORING_OP_ASYNC_CANCEL, IORING_OP_NOP};
    for (size_t i = 0; i < sizeof ops / sizeof ops[0]; i++)
        if (!probe || !io_uring_opcode_supported(probe, ops[i])) { printf("io_uring: no opcode %d\n", ops[i]); return 1; }
    io_uring_free_probe(probe);
    size_t ringSize = NBUF * sizeof(struct io_uring_buf);
    w.br = mmap(NULL, ringSize, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    struct io_uring_buf_reg reg = {.ring_addr = (unsigned long)w.br, .ring_entries = NBUF, .bgid = BGID};
    if (w.br == MAP_FAILED || (r = io_uring_register_buf_ring(&w.ring, &reg, 0))) {
        printf("io_uring: no provided buffer ring (%s)\n", strerror(r ? -r : errno));
        return 1;
    }
    static char buf[64];
    io_uring_buf_ring_init(w.br);
    io_uring_buf_ring_add(w.br, buf, sizeof buf, 0, io_uring_buf_ring_mask(NBUF), 0);
    io_uring_buf_ring_advance(w.br, 1);
    if ((r = io_uring_register_files_sparse(&w.ring, 16))) { printf("io_uring: no sparse file table (%s)\n", strerror(-r)); return 1; }
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) || write(sv[1], "x", 1) != 1) { perror("socketpair"); return 1; }
    struct io_uring_sqe *s = io_uring_get_sqe(&w.ring);
    io_uring_prep_recv_multishot(s, sv[0], NULL, 0, 0);
    s->flags |= IOSQE_BUFFER_SELECT;
    s->buf_group = BGID;
    struct io_uring_cqe *cqe;
    if ((r = io_uring_submit_and_wait(&w.ring, 1)) < 0 || (r = io_uring_wait_cqe(&w.ring, &cqe)) < 0) {
        printf("io_uring: %s\n", strerror(-r));
        return 1;
    }
    if (cqe->res != 1 || !(cqe->flags & IORING_CQE_F_MORE)) {
        printf("io_uring: no multishot receive (%s)\n", cqe->res < 0 ? strerror(-cqe->res) : "it did not stay armed");
        return 1;
    }
    io_uring_queue_exit(&w.ring);
    printf("io_uring: ok (%s)\n", ringFlags & IORING_SETUP_DEFER_TASKRUN ? "single issuer, deferred task work"
                                  : ringFlags ? "cooperative task work" : "default task work");
    return 0;
}

int main(int argc, char **argv) {
    const char *logDir = NULL;
    for (int opt; (opt = getopt(argc, argv, "p:l:cs")) != -1;) {
        if (opt == 'p') port = atoi(optarg);
        else if (opt == 's') directStatus = 1;
        else if (opt == 'l') logDir = optarg;
        else if (opt == 'c') return check();
        else { fprintf(stderr, "usage: limit-uring [-s] -p PORT -l LOGDIR | -c\n"); return 2; }
    }
    if (port <= 0 || port > 65535 || !logDir) { fprintf(stderr, "usage: limit-uring [-s] -p PORT -l LOGDIR | -c\n"); return 2; }
    useLogFolder(logDir);
    appendFile(accessPath, "", 0);  /* created here, so no record's open needs O_CREAT */
    appendFile(errorPath, "", 0);
    signal(SIGPIPE, SIG_IGN);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, NULL);  /* for the main thread's sigwait alone */
    void *workers;
    pthread_t *ts;
    int k = startWorkers(run, sizeof(struct worker), &workers, &ts);
    struct worker *ws = workers;
    for (;;) {
        int sig;
        if (sigwait(&usr1, &sig) != 0) continue;
        unsigned long long sqes = 0, exchanges = 0;
        for (int i = 0; i < k; i++) {
            sqes += atomic_load_explicit(&ws[i].sqesSeen, memory_order_relaxed);
            exchanges += atomic_load_explicit(&ws[i].exchangesSeen, memory_order_relaxed);
        }
        fprintf(stderr, "limit-uring: sqes %llu exchanges %llu\n", sqes, exchanges);
        fflush(stderr);
    }
}
