/* safecopy [--write-out] MOVIE: the least that an in-place rewrite with a
 * backup must do, as a reference for stagefit's time. Copies MOVIE inside
 * the kernel (copy_file_range) to a temporary file beside it with its
 * permission bits, gives MOVIE a spare second name, renames the copy over
 * MOVIE, and renames the spare to MOVIE.bak. Nothing is synced.
 *
 * --write-out copies in pieces of 16 MiB and, after each, starts the
 * write-out of that piece to the disk with sync_file_range(...,
 * SYNC_FILE_RANGE_WRITE), without waiting for it and without fsync. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

enum { kPiece = 16 << 20 };

static int fail(const char* what, const char* name) {
    fprintf(stderr, "safecopy: %s: %s: %s\n", name, what, strerror(errno));
    return 2;
}

int main(int argc, char** argv) {
    const int writeOut = argc == 3 && strcmp(argv[1], "--write-out") == 0;
    if (argc != 2 + writeOut) {
        fprintf(stderr, "usage: safecopy [--write-out] MOVIE\n");
        return 1;
    }
    const char* name = argv[1 + writeOut];
    char temp[4096], spare[4200], backup[4200];
    snprintf(temp, sizeof temp, "%s.safecopy-XXXXXX", name);
    snprintf(backup, sizeof backup, "%s.bak", name);
    const int in = open(name, O_RDONLY);
    struct stat info;
    if (in < 0 || fstat(in, &info) != 0) return fail("cannot open it", name);
    const int out = mkstemp(temp);
    if (out < 0) return fail("cannot create a file beside it", name);
    snprintf(spare, sizeof spare, "%s.bak", temp);
    fchmod(out, info.st_mode & 07777);
    off_t done = 0;
    while (done < info.st_size) {
        const off_t left = info.st_size - done;
        const size_t want = writeOut && left > kPiece ? (size_t)kPiece : (size_t)left;
        const off_t from = done;
        while (done - from < (off_t)want) {
            const ssize_t n = copy_file_range(in, NULL, out, NULL, want - (size_t)(done - from), 0);
            if (n <= 0) return fail("cannot copy it", name);
            done += n;
        }
        if (writeOut && sync_file_range(out, from, done - from, SYNC_FILE_RANGE_WRITE) != 0)
            return fail("cannot start writing the copy out", name);
    }
    if (close(out) != 0) return fail("cannot write the copy", name);
    close(in);
    if (link(name, spare) != 0) return fail("cannot link it", name);
    if (rename(temp, name) != 0) return fail("cannot rename the copy", name);
    if (rename(spare, backup) != 0) return fail("cannot rename the spare", name);
    return 0;
}
