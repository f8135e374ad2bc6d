/* What the two limits (limit.c, limit_uring.c) share: the clock texts, the request's headers and
 * path, and the log lines, which follow quillo's rules byte for byte (the time stamps apart), as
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

#include <ctype.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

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
