/* onepass MOVIE: a reference for stagefit's time on movies of many tags.
 * One pass through a 256 KiB buffer: prints "Size:" and a "Tag:" line per
 * tag through stdio's buffer, copies each tag with a canonical record header
 * (short below 63 bytes) and its body to a 256 KiB output buffer written to
 * a temporary file beside the movie, then puts it in place as safecopy
 * does. The header and DefineShape3 bounds are copied as they are: this
 * does less than stagefit, on purpose. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kBuffer = 256 << 10 };

static unsigned char in[kBuffer], out[kBuffer];
static size_t inNext, inEnd, outUsed;
static int inFd, outFd;

static void die(const char* what) {
    fprintf(stderr, "onepass: %s: %s\n", what, strerror(errno));
    exit(2);
}

static void flushOut(void) {
    size_t done = 0;
    while (done < outUsed) {
        const ssize_t n = write(outFd, out + done, outUsed - done);
        if (n <= 0) die("cannot write");
        done += (size_t)n;
    }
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

/* At least `want` bytes (at most 6) ready at in + inNext, or fewer at the end. */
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

int main(int argc, char** argv) {
    if (argc != 2) return 1;
    const char* name = argv[1];
    char temp[4096], spare[4200], backup[4200];
    snprintf(temp, sizeof temp, "%s.onepass-XXXXXX", name);
    snprintf(backup, sizeof backup, "%s.bak", name);
    inFd = open(name, O_RDONLY);
    struct stat info;
    if (inFd < 0 || fstat(inFd, &info) != 0) die("cannot open");
    printf("Size: %lld\n", (long long)info.st_size);
    outFd = mkstemp(temp);
    if (outFd < 0) die("cannot create");
    snprintf(spare, sizeof spare, "%s.bak", temp);
    fchmod(outFd, info.st_mode & 07777);
    if (ready(9) < 9) die("too short");
    const size_t header = 8 + (5 + 4 * (size_t)(in[8] >> 3) + 7) / 8 + 4;
    forward(header);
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
        printf("Tag: %u len=%d\n", code, (int32_t)length);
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
    printf("Save size:%lld\n", (long long)lseek(outFd, 0, SEEK_CUR));
    if (fflush(stdout) != 0 || close(outFd) != 0) die("cannot finish");
    if (link(name, spare) != 0 || rename(temp, name) != 0 || rename(spare, backup) != 0) die("cannot rename");
    return 0;
}
