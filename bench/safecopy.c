/* safecopy MOVIE: the least that an in-place rewrite with a backup must do,
 * as a reference for stagefit's time. Copies MOVIE inside the kernel
 * (copy_file_range) to a temporary file beside it with its permission bits,
 * gives MOVIE a spare second name, renames the copy over MOVIE, and renames
 * the spare to MOVIE.bak. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int fail(const char* what, const char* name) {
    fprintf(stderr, "safecopy: %s: %s: %s\n", name, what, strerror(errno));
    return 2;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: safecopy MOVIE\n");
        return 1;
    }
    const char* name = argv[1];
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
    off_t left = info.st_size;
    while (left > 0) {
        const ssize_t n = copy_file_range(in, NULL, out, NULL, (size_t)left, 0);
        if (n <= 0) return fail("cannot copy it", name);
        left -= n;
    }
    if (close(out) != 0) return fail("cannot write the copy", name);
    close(in);
    if (link(name, spare) != 0) return fail("cannot link it", name);
    if (rename(temp, name) != 0) return fail("cannot rename the copy", name);
    if (rename(spare, backup) != 0) return fail("cannot rename the spare", name);
    return 0;
}
