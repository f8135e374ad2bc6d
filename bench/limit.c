/* limit: a measuring instrument for the bench, not a product.
 *
 * It does, per exchange, exactly the work quillo must do and nothing else: read the request,
 * query the path's status before opening it, open, check the opened file's status, read at
 * most 2048 bytes, close; append the access record by opening, writing and closing
 * LOGDIR/access.log (and LOGDIR/error.log after a failed lookup); send. Whatever quillo spends
 * above this server is what its own design costs. It serves only what the bench asks for:
 * GET and HEAD of plain paths below the working directory. Usage: limit -p PORT -l LOGDIR
 *
 * One thread per core of the CPU affinity set, each with its own SO_REUSEPORT listening socket,
 * its own descriptor table and its own edge-triggered epoll; a connection is registered once
 * (only when it must wait) and never re-armed. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "limit_common.h"

/* LOGREC: a record whatever the request's bytes (every field text lies within its head) */
enum { RBUF = 4096, OBUF = 8192, HEADMAX = 2048, LOGREC = RECORD_ROOM(RBUF), BATCH = 32 };

struct conn {
    int fd, file, registered, readable, rdhup, closing, queued, dead;
    size_t rlen, olen, osent;
    off_t foff, fsize;
    int chunked;
    struct conn *next;
    size_t loglen;
    char addr[INET6_ADDRSTRLEN];
    char *log;  /* the record of the pending long answer, written after its file */
    /* While the connection runs these point at its thread's buffers; it keeps copies of its
     * own only of what is left when it must wait (a partial request, unsent bytes), so an idle
     * connection holds no buffer. */
    char *rbuf, *obuf;
};

struct worker {
    int cpu, ep, lfd;
    struct conn *ready;
    struct clockText clock;
    char rbuf[RBUF], obuf[OBUF];
};

static int port;


/* A failed lookup's line in error.log. */
static void logFailure(const char *call, const char *rel, int err) {
    char line[ERROR_LINE_ROOM(1100)];
    appendFile(errorPath, line, errorLine(line, call, rel, err));
}

/* Answers the request of `len` bytes at the start of rbuf into obuf (and the pending file). */
static void serve(struct worker *w, struct conn *c, size_t len) {
    const char *req = c->rbuf, *end = c->rbuf + len;
    const char *lineEnd = memchr(req, '\r', len);
    size_t lineLen = (size_t)(lineEnd - req), refLen, uaLen, connLen;
    const char *ref = header(lineEnd + 2, end, "Referer", &refLen);
    const char *ua = header(lineEnd + 2, end, "User-Agent", &uaLen);
    const char *cn = header(lineEnd + 2, end, "Connection", &connLen);
    const char *sp1 = memchr(req, ' ', lineLen), *sp2 = sp1 ? memchr(sp1 + 1, ' ', (size_t)(lineEnd - sp1 - 1)) : NULL;
    int status = 200, head = 0, v10 = 0;
    char path[1100];
    tick(&w->clock);
    if (!sp2 || lineEnd - sp2 != 9 || memcmp(sp2 + 1, "HTTP/1.", 7) != 0 || (sp2[8] != '0' && sp2[8] != '1')) {
        status = 400;
    } else {
        v10 = sp2[8] == '0';
        if (sp1 - req == 4 && memcmp(req, "HEAD", 4) == 0) head = 1;
        else if (!(sp1 - req == 3 && memcmp(req, "GET", 3) == 0)) status = 405;
    }
    int keep = !v10;
    if (cn && connLen == 5 && strncasecmp(cn, "close", 5) == 0) keep = 0;
    if (cn && connLen == 10 && strncasecmp(cn, "keep-alive", 10) == 0 && v10) keep = 1;
    size_t plen = status != 400 ? (size_t)(sp2 - sp1 - 1) : 0;
    const char *target = sp1 + 1, *q = status != 400 ? memchr(target, '?', plen) : NULL;
    if (q) plen = (size_t)(q - target);
    /* the record names the decoded path, or the target as it came when it is not decoded */
    const char *recPath = target;
    size_t methodLen = status != 400 ? (size_t)(sp1 - req) : 0, recPathLen = plen;
    long decoded = 0;
    if (status == 200 && (plen == 0 || plen > 1024 || target[0] != '/')) status = 404;
    else if (status == 200 && (decoded = decodePath(path, target, plen)) < 0) status = decoded == -1 ? 400 : 404;
    else if (status == 200) recPath = path, recPathLen = (size_t)decoded;
    struct stat st;
    int file = -1;
    char *o = c->obuf + c->olen;
    size_t room = OBUF - c->olen;
    if (status == 200) {
        if (path[decoded - 1] == '/') strcat(path, "index.html");
        const char *rel = path + 1;
        struct stat fst;
        if (stat(rel, &st) != 0) logFailure("stat", rel, errno), status = 404;
        else if (!S_ISREG(st.st_mode)) status = 404;
        else if ((file = open(rel, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)) < 0)
            logFailure("open", rel, errno), status = 404;
        else if (fstat(file, &fst) != 0 || fst.st_ino != st.st_ino || fst.st_dev != st.st_dev || !S_ISREG(fst.st_mode))
            close(file), file = -1, status = 404;
        else st = fst;
    }
    if (status != 200) {
        const char *reason = status == 404 ? "Not Found" : status == 405 ? "Method Not Allowed" : "Bad Request";
        if (status != 404) keep = 0;
        size_t n = (size_t)snprintf(o, room, "HTTP/1.%c %d %s\r\nDate: %s\r\nContent-Length: 0\r\n%s\r\n",
                                    v10 ? '0' : '1', status, reason, w->clock.date,
                                    keep ? (v10 ? "Connection: keep-alive\r\n" : "") : "Connection: close\r\n");
        char rec[LOGREC];
        if (status != 400)  /* quillo's rejections leave no record */
            appendFile(accessPath, rec, record(rec, c->addr, w->clock.logtime, req, methodLen, recPath, recPathLen,
                                               sp2 + 1, status, 0, ref, refLen, ua, uaLen));
        c->olen += n;
        c->closing = !keep;
        return;
    }
    off_t size = st.st_size;
    int lng = size > HEADMAX;
    if (lng && v10) keep = 0;  /* close-delimited */
    int n = snprintf(o, room, "HTTP/1.%c 200 OK\r\nDate: %s\r\n%s", v10 ? '0' : '1', w->clock.date,
                     size ? "Content-Type: application/octet-stream\r\n" : "");
    if (!lng) n += snprintf(o + n, room - (size_t)n, "Content-Length: %lld\r\n", (long long)size);
    else if (!v10) n += snprintf(o + n, room - (size_t)n, "Transfer-Encoding: chunked\r\n");
    n += snprintf(o + n, room - (size_t)n, "%s\r\n", keep ? (v10 ? "Connection: keep-alive\r\n" : "") : "Connection: close\r\n");
    if (lng && !v10 && !head) n += snprintf(o + n, room - (size_t)n, "%llx\r\n", (long long)size);
    ssize_t got = 0;
    if (!head && size) {
        got = read(file, o + n, (size_t)(lng ? HEADMAX : size));
        if (got != (lng ? HEADMAX : size)) { close(file); c->closing = 1; return; }  /* the file changed */
    }
    c->olen += (size_t)n + (size_t)got;
    c->closing = !keep;
    if (lng && !head) {  /* the rest goes by sendfile; the record waits until the file is sent */
        c->file = file, c->foff = got, c->fsize = size, c->chunked = !v10;
        char rec[LOGREC];
        c->loglen = record(rec, c->addr, w->clock.logtime, req, methodLen, recPath, recPathLen, sp2 + 1, 200,
                           (long long)size, ref, refLen, ua, uaLen);
        if (!(c->log = malloc(c->loglen))) { close(file); c->file = -1; c->closing = 1; c->olen -= (size_t)n + (size_t)got; return; }
        memcpy(c->log, rec, c->loglen);
        return;
    }
    close(file);
    char rec[LOGREC];  /* HEAD reports the file's length too, as quillo's record does */
    appendFile(accessPath, rec, record(rec, c->addr, w->clock.logtime, req, methodLen, recPath, recPathLen, sp2 + 1,
                                       200, (long long)size, ref, refLen, ua, uaLen));
}

/* Sends what is pending: 1 when all is sent, 0 to wait for EPOLLOUT, -1 on error. */
static int flush(struct conn *c) {
    for (int round = 0; round < 3; round++) {
        while (c->osent < c->olen) {
            /* the head of a long answer waits for the file's first pages to go with them */
            ssize_t n = send(c->fd, c->obuf + c->osent, c->olen - c->osent, MSG_NOSIGNAL | (c->file >= 0 ? MSG_MORE : 0));
            if (n < 0) return errno == EAGAIN ? 0 : -1;
            c->osent += (size_t)n;
        }
        c->olen = c->osent = 0;
        if (c->file < 0) return 1;
        while (c->foff < c->fsize) {
            ssize_t n = sendfile(c->fd, c->file, &c->foff, (size_t)(c->fsize - c->foff));
            if (n < 0) return errno == EAGAIN ? 0 : -1;
            if (n == 0) return -1;  /* the file shrank */
        }
        close(c->file);
        c->file = -1;
        appendFile(accessPath, c->log, c->loglen);
        free(c->log);
        c->log = NULL;
        if (c->chunked) memcpy(c->obuf, "\r\n0\r\n\r\n", 7), c->olen = 7;
    }
    return 1;
}

static void release(struct worker *w, struct conn *c) {
    if (c->file >= 0) close(c->file);
    if (c->rbuf != w->rbuf) free(c->rbuf);
    if (c->obuf != w->obuf) free(c->obuf);
    free(c->log);
    close(c->fd);
    c->fd = -1;
    if (c->queued) c->dead = 1;
    else free(c);
}

static int registerConn(struct worker *w, struct conn *c) {
    if (c->registered) return 0;
    struct epoll_event ev = {.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLRDHUP, .data.ptr = c};
    c->registered = 1;
    return epoll_ctl(w->ep, EPOLL_CTL_ADD, c->fd, &ev);
}

/* Reads, answers and sends until the connection must wait, at most BATCH requests at a time:
 * 0 when it waits or is queued for the next round, -1 when it is to be closed. */
static int driveOn(struct worker *w, struct conn *c) {
    for (int served = 0, round = 0; served < BATCH && round < 4 * BATCH; round++) {
        char *endp;
        size_t done = 0;
        while (!c->closing && c->file < 0 && c->olen + HEADMAX + 1024 <= OBUF && served < BATCH &&
               (endp = memmem(c->rbuf + done, c->rlen - done, "\r\n\r\n", 4)) != NULL) {
            size_t len = (size_t)(endp + 4 - (c->rbuf + done));
            if (done) memmove(c->rbuf, c->rbuf + done, c->rlen - done), c->rlen -= done, done = 0;
            serve(w, c, len);
            done = len, served++;
        }
        if (done) memmove(c->rbuf, c->rbuf + done, c->rlen - done), c->rlen -= done;
        if (c->olen || c->file >= 0) {
            int r = flush(c);
            if (r < 0) return -1;
            if (r == 0) return registerConn(w, c);
        }
        if (c->closing) return -1;
        if (memmem(c->rbuf, c->rlen, "\r\n\r\n", 4)) continue;
        if (c->rlen == RBUF) return -1;  /* a head longer than the buffer */
        if (!c->readable && !c->rdhup) return registerConn(w, c);
        size_t want = RBUF - c->rlen;
        ssize_t n = read(c->fd, c->rbuf + c->rlen, want);
        if (n == 0 || (n < 0 && errno != EAGAIN)) return -1;
        if (n < 0 || (size_t)n < want) c->readable = 0;  /* a short read drained the socket */
        if (n < 0) return registerConn(w, c);
        c->rlen += (size_t)n;
    }
    if (!c->queued) c->queued = 1, c->next = w->ready, w->ready = c;  /* more next round */
    return 0;
}

/* Leaves in a buffer of the connection's own the `len` bytes at `from` of the shared one. */
static int park(char **buf, const char *shared, size_t from, size_t len, size_t cap) {
    *buf = NULL;
    if (len == 0) return 0;
    if (!(*buf = malloc(cap))) return -1;
    memcpy(*buf, shared + from, len);
    return 0;
}

static void drive(struct worker *w, struct conn *c) {
    if (c->rbuf) memcpy(w->rbuf, c->rbuf, c->rlen), free(c->rbuf);
    if (c->obuf) memcpy(w->obuf, c->obuf + c->osent, c->olen - c->osent), free(c->obuf);
    c->rbuf = w->rbuf, c->obuf = w->obuf, c->olen -= c->osent, c->osent = 0;
    if (driveOn(w, c) < 0 || park(&c->rbuf, w->rbuf, 0, c->rlen, RBUF) < 0 ||
        park(&c->obuf, w->obuf, c->osent, c->olen - c->osent, OBUF) < 0) {
        release(w, c);
        return;
    }
    c->olen -= c->osent, c->osent = 0;
}

static void acceptOne(struct worker *w) {
    struct sockaddr_storage sa;
    socklen_t salen = sizeof sa;
    int fd = accept4(w->lfd, (struct sockaddr *)&sa, &salen, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    struct conn *c = malloc(sizeof *c);
    if (!c) { close(fd); return; }
    memset(c, 0, sizeof *c);
    c->fd = fd, c->file = -1, c->readable = 1;  /* TCP_DEFER_ACCEPT: the request is most likely there */
    if (sa.ss_family == AF_INET) inet_ntop(AF_INET, &((struct sockaddr_in *)&sa)->sin_addr, c->addr, sizeof c->addr);
    else inet_ntop(AF_INET6, &((struct sockaddr_in6 *)&sa)->sin6_addr, c->addr, sizeof c->addr);
    drive(w, c);
}

static void *run(void *arg) {
    struct worker *w = arg;
    w->lfd = listenPinned(w->cpu, port);
    if ((w->ep = epoll_create1(EPOLL_CLOEXEC)) < 0) die("epoll_create1");
    struct epoll_event lev = {.events = EPOLLIN, .data.ptr = NULL};  /* level: one accept per wake-up */
    if (epoll_ctl(w->ep, EPOLL_CTL_ADD, w->lfd, &lev)) die("epoll_ctl");
    struct epoll_event evs[256];
    for (;;) {
        int n = epoll_wait(w->ep, evs, 256, w->ready ? 0 : -1);
        for (int i = 0; i < n; i++) {
            struct conn *c = evs[i].data.ptr;
            if (!c) { acceptOne(w); continue; }
            if (c->dead) continue;
            if (evs[i].events & (EPOLLIN | EPOLLERR | EPOLLHUP)) c->readable = 1;
            if (evs[i].events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) c->rdhup = 1;
            if (c->queued) continue;  /* it runs from the ready list */
            drive(w, c);
        }
        struct conn *list = w->ready;
        w->ready = NULL;
        while (list) {
            struct conn *c = list;
            list = c->next;
            c->queued = 0;
            if (c->dead) free(c);
            else drive(w, c);
        }
    }
    return NULL;
}

int main(int argc, char **argv) {
    const char *logDir = NULL;
    for (int opt; (opt = getopt(argc, argv, "p:l:")) != -1;) {
        if (opt == 'p') port = atoi(optarg);
        else if (opt == 'l') logDir = optarg;
        else { fprintf(stderr, "usage: limit -p PORT -l LOGDIR\n"); return 2; }
    }
    if (port <= 0 || port > 65535 || !logDir) { fprintf(stderr, "usage: limit -p PORT -l LOGDIR\n"); return 2; }
    useLogFolder(logDir);
    signal(SIGPIPE, SIG_IGN);
    void *workers;
    pthread_t *ts;
    int k = startWorkers(run, sizeof(struct worker), &workers, &ts);
    for (int i = 0; i < k; i++) pthread_join(ts[i], NULL);
    return 0;
}
