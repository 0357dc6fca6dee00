/* onepass MOVIE: a reference for stagefit's time on movies of many tags.
 * One pass through a 256 KiB buffer: copies each tag with a canonical record
 * header (short below 63 bytes) and its body to a 256 KiB output buffer
 * written to a temporary file beside the movie, then puts it in place as
 * safecopy does. The frame rectangle and DefineShape3 bounds are copied as
 * they are: this does less than stagefit, on purpose.
 *
 * Its standard output is stagefit's trace, byte for byte, for any
 * well-formed uncompressed movie: "Size:", a "Tag:" line per tag (the
 * length as a signed 32-bit number), the frame's xmax,ymax, the old and new
 * xmax,ymax of each DefineShape3, and "Save size:" with the size stagefit's
 * output has (its own differs where stagefit widens a rectangle). The lines
 * are made with plain digit loops in a 256 KiB buffer written out whole. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The longest line of the trace; the most bytes before the first tag, and
 * of a DefineShape3 body up to the end of its bounds. */
enum { kBuffer = 256 << 10, kLongestLine = 64, kMostHeader = 8 + 17 + 4, kShapeHead = 2 + 17 };

static unsigned char in[kBuffer], out[kBuffer];
static char text[kBuffer];
static size_t inNext, inEnd, outUsed, textUsed;
static int inFd, outFd;

static void die(const char* what) {
    fprintf(stderr, "onepass: %s: %s\n", what, strerror(errno));
    exit(2);
}

static void writeAll(int fd, const void* data, size_t n) {
    const char* p = data;
    while (n > 0) {
        const ssize_t put = write(fd, p, n);
        if (put <= 0) die("cannot write");
        p += put;
        n -= (size_t)put;
    }
}

/* The trace: room for one more line, or the buffer goes out first. */
static char* line(void) {
    if (kBuffer - textUsed < kLongestLine) {
        writeAll(STDOUT_FILENO, text, textUsed);
        textUsed = 0;
    }
    return text + textUsed;
}

static void lineDone(const char* end) { textUsed = (size_t)(end - text); }

static char* putText(char* at, const char* s) {
    while (*s != '\0') *at++ = *s++;
    return at;
}

static char* putUnsigned(char* at, uint64_t value) {
    char digits[20];
    int n = 0;
    do {
        digits[n++] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) *at++ = digits[--n];
    return at;
}

static char* putSigned(char* at, int64_t value) {
    if (value >= 0) return putUnsigned(at, (uint64_t)value);
    *at++ = '-';
    return putUnsigned(at, (uint64_t)0 - (uint64_t)value);
}

/* "xmax,ymax\n" */
static void rectLine(uint32_t xmax, uint32_t ymax) {
    char* at = putUnsigned(line(), xmax);
    *at++ = ',';
    at = putUnsigned(at, ymax);
    *at++ = '\n';
    lineDone(at);
}

static void flushOut(void) {
    writeAll(outFd, out, outUsed);
    outUsed = 0;
}

static void put(const unsigned char* p, size_t n) {
    while (n > 0) {
        if (outUsed == kBuffer) flushOut();
        const size_t take = n < kBuffer - outUsed ? n : kBuffer - outUsed;
        memcpy(out + outUsed, p, take);
        outUsed += take;
        p += take;
        n -= take;
    }
}

/* At least `want` bytes (at most kMostHeader) ready at in + inNext, or fewer
 * at the end. */
static size_t ready(size_t want) {
    if (inEnd - inNext >= want) return inEnd - inNext;
    memmove(in, in + inNext, inEnd - inNext);
    inEnd -= inNext;
    inNext = 0;
    for (;;) {
        const ssize_t n = read(inFd, in + inEnd, kBuffer - inEnd);
        if (n < 0) die("cannot read");
        inEnd += (size_t)n;
        if (n == 0 || inEnd >= want) return inEnd;
    }
}

static void forward(uint64_t n) {
    while (n > 0) {
        if (inNext == inEnd && ready(1) == 0) die("movie cut short");
        const size_t avail = inEnd - inNext;
        const size_t take = n < avail ? (size_t)n : avail;
        put(in + inNext, take);
        inNext += take;
        n -= take;
    }
}

/* A RECT at p: its size in bytes, and the raw xmax and ymax fields. */
static size_t readRect(const unsigned char* p, size_t have, uint32_t* xmax, uint32_t* ymax) {
    const unsigned nbits = p[0] >> 3;
    const size_t bytes = (5 + 4 * nbits + 7) / 8;
    if (bytes > have) die("rectangle cut short");
    uint32_t fields[4];
    size_t bit = 5;
    for (int f = 0; f < 4; ++f) {
        uint32_t value = 0;
        for (unsigned k = 0; k < nbits; ++k, ++bit) value = value << 1 | ((p[bit / 8] >> (7 - bit % 8)) & 1u);
        fields[f] = value;
    }
    *xmax = fields[1];
    *ymax = fields[3];
    return bytes;
}

/* What stagefit writes for a tag's header: long above 62 bytes, and always
 * for bitmap and streaming-sound tags. */
static uint64_t stagefitHeader(unsigned code, uint64_t length) {
    const int alwaysLong =
        code == 6 || code == 19 || code == 20 || code == 21 || code == 35 || code == 36 || code == 90;
    return length > 62 || alwaysLong ? 6 : 2;
}

int main(int argc, char** argv) {
    if (argc != 2) return 1;
    const char* name = argv[1];
    char temp[4096], spare[4200], backup[4200];
    snprintf(temp, sizeof temp, "%s.onepass-XXXXXX", name);
    snprintf(backup, sizeof backup, "%s.bak", name);
    inFd = open(name, O_RDONLY);
    struct stat info;
    if (inFd < 0 || fstat(inFd, &info) != 0) die("cannot open");
    char* at = putText(line(), "Size: ");
    at = putSigned(at, (int64_t)info.st_size);
    *at++ = '\n';
    lineDone(at);
    outFd = mkstemp(temp);
    if (outFd < 0) die("cannot create");
    snprintf(spare, sizeof spare, "%s.bak", temp);
    fchmod(outFd, info.st_mode & 07777);
    if (ready(kMostHeader) < 9) die("too short");
    uint32_t frameX, frameY;
    const size_t frameBytes = readRect(in + 8, inEnd - 8, &frameX, &frameY);
    const size_t header = 8 + frameBytes + 4;
    if (ready(header) < header) die("too short");
    forward(header);
    uint64_t stagefitSize = 8 + 9 + 4;
    /* The old xmax and ymax of every DefineShape3, for the trace's end. */
    uint32_t* bounds = NULL;
    size_t shapes = 0, room = 0;
    while (ready(2) > 0) {
        const unsigned value = in[inNext] | (unsigned)in[inNext + 1] << 8;
        const unsigned code = value >> 6;
        uint32_t length = value & 63;
        inNext += 2;
        if (length == 63) {
            if (ready(4) < 4) die("cut short");
            memcpy(&length, in + inNext, 4);
            inNext += 4;
        }
        at = putText(line(), "Tag: ");
        at = putUnsigned(at, code);
        at = putText(at, " len=");
        at = putSigned(at, (int32_t)length);
        *at++ = '\n';
        lineDone(at);
        uint64_t newLength = length;
        if (code == 32) {
            const size_t want = length < kShapeHead ? length : kShapeHead;
            if (ready(want) < want || length < 3) die("shape cut short");
            if (shapes == room) {
                room = room ? 2 * room : 4096;
                bounds = realloc(bounds, room * 2 * sizeof *bounds);
                if (bounds == NULL) die("out of memory");
            }
            const size_t old = readRect(in + inNext + 2, want - 2, &bounds[2 * shapes], &bounds[2 * shapes + 1]);
            ++shapes;
            newLength = length - old + 9;
        }
        stagefitSize += stagefitHeader(code, newLength) + newLength;
        unsigned char h[6];
        const int isLong = length > 62;
        const unsigned head = code * 64 + (isLong ? 63 : length);
        h[0] = (unsigned char)head;
        h[1] = (unsigned char)(head >> 8);
        memcpy(h + 2, &length, 4);
        put(h, isLong ? 6 : 2);
        forward(length);
    }
    flushOut();
    rectLine(frameX, frameY);
    for (size_t k = 0; k < shapes; ++k) {
        rectLine(bounds[2 * k], bounds[2 * k + 1]);
        rectLine(frameX, frameY);
    }
    at = putText(line(), "Save size:");
    at = putUnsigned(at, stagefitSize);
    *at++ = '\n';
    lineDone(at);
    writeAll(STDOUT_FILENO, text, textUsed);
    if (close(outFd) != 0) die("cannot finish");
    if (link(name, spare) != 0 || rename(temp, name) != 0 || rename(spare, backup) != 0) die("cannot rename");
    return 0;
}
