/* What the two limits (limit.c, limit_uring.c) share: their threads, listening sockets and log
 * folder, the clock texts, the request's headers and path, and the log lines, which follow quillo's rules byte for byte (the time stamps apart), as
 * the bench's log check compares:
 * - error.log: the failure's text alone, "OP PATH: description" with PATH relative to the served
 *   folder and the description in lower case, then a newline; no time stamp. Control bytes
 *   (00-1F, 7F) are written \xHH, every other byte as it is.
 * - access.log: the combined record, `ADDR - - [TIME] "METHOD PATH VERSION" STATUS BYTES
 *   "REFERER" "USER-AGENT"` with the percent-decoded path without its query, and an absent header
 *   as the empty text. Inside the fields control bytes are written \xHH, `"` as \" and `\` as
 *   \\, every other byte (those from 80 up too) as it is.
 * Included once by each limit's only source file. */
#ifndef QUILLO_BENCH_LIMIT_COMMON_H
#define QUILLO_BENCH_LIMIT_COMMON_H

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static char accessPath[4096], errorPath[4096];

static void die(const char *what) { perror(what); exit(1); }

/* The log folder (made when missing) and the two logs' paths in it. */
static void useLogFolder(const char *logDir) {
    if (mkdir(logDir, 0755) != 0 && errno != EEXIST) die(logDir);
    snprintf(accessPath, sizeof accessPath, "%s/access.log", logDir);
    snprintf(errorPath, sizeof errorPath, "%s/error.log", logDir);
}

/* Starts `run` on a thread per core of the process's affinity set, each with its worker: an
 * element of `size` bytes of the array made here, whose first field is an int, set to the core.
 * Returns how many, with the workers and threads. */
static int startWorkers(void *(*run)(void *), size_t size, void **workers, pthread_t **threads) {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0) die("sched_getaffinity");
    int count = CPU_COUNT(&set), k = 0;
    char *ws = calloc((size_t)count, size);
    pthread_t *ts = calloc((size_t)count, sizeof *ts);
    if (!ws || !ts) die("calloc");
    for (int cpu = 0; cpu < CPU_SETSIZE && k < count; cpu++) {
        if (!CPU_ISSET(cpu, &set)) continue;
        memcpy(ws + (size_t)k * size, &cpu, sizeof cpu);
        if (pthread_create(&ts[k], NULL, run, ws + (size_t)k * size) != 0) die("pthread_create");
        k++;
    }
    *workers = ws, *threads = ts;
    return k;
}

/* Pins the calling thread to `cpu` and gives it a listening socket of its own on `port` and a
 * descriptor table of its own; returns the socket. */
static int listenPinned(int cpu, int port) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1, defer = 1;
    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port), .sin_addr.s_addr = htonl(INADDR_ANY)};
    if (lfd < 0 || setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) ||
        setsockopt(lfd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) ||
        setsockopt(lfd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &defer, sizeof defer) ||
        /* inherited by every accepted socket: no Nagle wait for a chunk's small tail */
        setsockopt(lfd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) ||
        bind(lfd, (struct sockaddr *)&sa, sizeof sa) || listen(lfd, 4096))
        die("listen");
    if (unshare(CLONE_FILES) != 0) die("unshare");
    return lfd;
}

/* The Date header and the record's time, made again only when the second changes. */
struct clockText {
    time_t second;
    char date[40], logtime[40];
};

static void tick(struct clockText *t) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    if (ts.tv_sec == t->second) return;
    struct tm tm;
    t->second = ts.tv_sec;
    gmtime_r(&ts.tv_sec, &tm);
    strftime(t->date, sizeof t->date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    strftime(t->logtime, sizeof t->logtime, "%d/%b/%Y:%H:%M:%S +0000", &tm);
}

static void appendFile(const char *path, const char *text, size_t len) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, text, len) < 0) { /* a lost record cannot be reported anywhere better */ }
    close(fd);
}

/* Copies `len` bytes of `s` to `out` (room for 4 bytes a byte) escaped as a log line's text:
 * control bytes as \xHH; in an access-log field (`quoted`) also `"` and `\` behind a backslash. */
static size_t escapeText(char *out, const char *s, size_t len, int quoted) {
    static const char hex[] = "0123456789ABCDEF";
    size_t o = 0;
    for (size_t i = 0; i < len; i++) {
        unsigned char ch = (unsigned char)s[i];
        if (ch < 0x20 || ch == 0x7F) {
            out[o++] = '\\', out[o++] = 'x', out[o++] = hex[ch >> 4], out[o++] = hex[ch & 0xF];
        } else {
            if (quoted && (ch == '"' || ch == '\\')) out[o++] = '\\';
            out[o++] = (char)ch;
        }
    }
    return o;
}

/* The room an error line takes at the most for a path of `pathLen` bytes. */
#define ERROR_LINE_ROOM(pathLen) (4 * (size_t)(pathLen) + 160)

/* The error.log line of a failed `call` on `path` (relative to the served folder) into `out`,
 * which has ERROR_LINE_ROOM of the path; returns its length. */
static size_t errorLine(char *out, const char *call, const char *path, int err) {
    char msg[128];
    snprintf(msg, sizeof msg, "%s", strerror(err));
    msg[0] = (char)tolower((unsigned char)msg[0]);
    size_t o = (size_t)sprintf(out, "%s ", call);
    o += escapeText(out + o, path, strlen(path), 0);
    return o + (size_t)sprintf(out + o, ": %s\n", msg);
}

/* The room a record takes at the most for field texts of `textLen` bytes in all. */
#define RECORD_ROOM(textLen) (4 * (size_t)(textLen) + 160)

/* The access record into `out`, which has RECORD_ROOM of methodLen + pathLen + refLen + uaLen;
 * `version` is the request's eight bytes "HTTP/1.x"; returns its length. */
static size_t record(char *out, const char *addr, const char *logtime, const char *method, size_t methodLen,
                     const char *path, size_t pathLen, const char *version, int status, long long bytes,
                     const char *ref, size_t refLen, const char *ua, size_t uaLen) {
    size_t o = (size_t)sprintf(out, "%s - - [%s] \"", addr, logtime);
    o += escapeText(out + o, method, methodLen, 1);
    out[o++] = ' ';
    o += escapeText(out + o, path, pathLen, 1);
    out[o++] = ' ';
    o += escapeText(out + o, version, 8, 1);
    o += (size_t)sprintf(out + o, "\" %d %lld \"", status, bytes);
    o += escapeText(out + o, ref, refLen, 1);
    out[o++] = '"', out[o++] = ' ', out[o++] = '"';
    o += escapeText(out + o, ua, uaLen, 1);
    out[o++] = '"', out[o++] = '\n';
    return o;
}

/* The first value of header `name` in the head lines from `p` to `end`, blanks around it
 * trimmed; NULL (and *len 0) when there is none. */
static const char *header(const char *p, const char *end, const char *name, size_t *len) {
    size_t n = strlen(name);
    *len = 0;
    while (p < end) {
        const char *eol = memchr(p, '\n', (size_t)(end - p));
        if (!eol) eol = end;
        if ((size_t)(eol - p) > n && p[n] == ':' && strncasecmp(p, name, n) == 0) {
            const char *v = p + n + 1, *e = eol;
            while (v < e && (*v == ' ' || *v == '\t')) v++;
            while (e > v && (e[-1] == '\r' || e[-1] == ' ' || e[-1] == '\t')) e--;
            *len = (size_t)(e - v);
            return v;
        }
        p = eol + 1;
    }
    return NULL;
}

static int hexValue(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

/* The request path `s` of `len` bytes percent-decoded into `out` (room for `len` + 1), ended by a
 * zero byte: its length, or -1 for a broken escape (quillo answers 400) and -2 for a decoded zero
 * byte or "..", which may not reach a lookup (a 404 here). */
static long decodePath(char *out, const char *s, size_t len) {
    size_t o = 0;
    for (size_t i = 0; i < len; i++) {
        if (s[i] != '%') {
            out[o++] = s[i];
            continue;
        }
        int hi = i + 2 < len ? hexValue(s[i + 1]) : -1, lo = i + 2 < len ? hexValue(s[i + 2]) : -1;
        if (hi < 0 || lo < 0) return -1;
        out[o++] = (char)(hi * 16 + lo);
        i += 2;
    }
    out[o] = 0;
    if (memchr(out, 0, o) || memmem(out, o, "..", 2)) return -2;
    return (long)o;
}

#endif
