/* zlibref IN OUT: a reference for stagefit's time on CWS movies: reads IN,
 * inflates the zlib stream after its 8-byte header with zlib, deflates it
 * again at level 9, and writes the CWS file to OUT. */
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

int main(int argc, char** argv) {
    if (argc != 3) return 1;
    size_t size = 0;
    unsigned char* file = slurp(argv[1], &size);
    if (file == NULL || size < 8) return 2;
    const uLong length = file[4] | (uLong)file[5] << 8 | (uLong)file[6] << 16 | (uLong)file[7] << 24;
    unsigned char* movie = malloc(length);
    uLongf got = length - 8;
    if (movie == NULL || uncompress(movie + 8, &got, file + 8, (uLong)(size - 8)) != Z_OK) return 3;
    memcpy(movie, file, 8);
    uLongf packed = compressBound(got);
    unsigned char* out = malloc(8 + packed);
    if (out == NULL || compress2(out + 8, &packed, movie + 8, got, 9) != Z_OK) return 4;
    memcpy(out, file, 8);
    FILE* f = fopen(argv[2], "wb");
    if (f == NULL || fwrite(out, 1, 8 + packed, f) != 8 + packed || fclose(f) != 0) return 5;
    return 0;
}
