/* zlibref IN OUT: a reference for stagefit's time on CWS movies: reads IN,
 * inflates the zlib stream after its 8-byte header with zlib, deflates it
 * again at level 9, and writes the CWS file to OUT. No tag is read, no
 * temporary file made, no name changed.
 *
 * zlibref --same A B: exits 0 when the CWS files A and B hold the same
 * movie (the same 8 header bytes and the same inflated rest), 1 otherwise. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <zlib.h>

static unsigned char* slurp(const char* name, size_t* size) {
    FILE* f = fopen(name, "rb");
    if (f == NULL) return NULL;
    fseek(f, 0, SEEK_END);
    *size = (size_t)ftell(f);
    fseek(f, 0, SEEK_SET);
    unsigned char* p = malloc(*size);
    if (p == NULL || fread(p, 1, *size, f) != *size) return NULL;
    fclose(f);
    return p;
}

/* The movie in the CWS file `name`: its header, then the inflated rest, of
 * FileLength bytes in all; NULL when it does not inflate to that size. */
static unsigned char* openMovie(const char* name, uLong* length) {
    size_t size = 0;
    unsigned char* file = slurp(name, &size);
    if (file == NULL || size < 8) return NULL;
    *length = file[4] | (uLong)file[5] << 8 | (uLong)file[6] << 16 | (uLong)file[7] << 24;
    if (*length < 8) return NULL;
    unsigned char* movie = malloc(*length);
    uLongf got = *length - 8;
    if (movie == NULL || uncompress(movie + 8, &got, file + 8, (uLong)(size - 8)) != Z_OK ||
        got != *length - 8)
        return NULL;
    memcpy(movie, file, 8);
    free(file);
    return movie;
}

static int same(const char* a, const char* b) {
    uLong lengthA = 0, lengthB = 0;
    unsigned char* movieA = openMovie(a, &lengthA);
    unsigned char* movieB = openMovie(b, &lengthB);
    return movieA != NULL && movieB != NULL && lengthA == lengthB && memcmp(movieA, movieB, lengthA) == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc == 4 && strcmp(argv[1], "--same") == 0) return same(argv[2], argv[3]);
    if (argc != 3) return 1;
    uLong length = 0;
    unsigned char* movie = openMovie(argv[1], &length);
    if (movie == NULL) return 3;
    uLongf packed = compressBound(length - 8);
    unsigned char* out = malloc(8 + packed);
    if (out == NULL || compress2(out + 8, &packed, movie + 8, length - 8, 9) != Z_OK) return 4;
    memcpy(out, movie, 8);
    FILE* f = fopen(argv[2], "wb");
    if (f == NULL || fwrite(out, 1, 8 + packed, f) != 8 + packed || fclose(f) != 0) return 5;
    return 0;
}
