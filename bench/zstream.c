/* zstream IN OUT: the streaming reference for stagefit's time on large CWS
 * movies: reads IN, inflates the zlib stream after its 8-byte header with
 * zlib and deflates it again at level 9 as it comes, through one buffer of
 * 64 KiB for each of the file's bytes, the movie's and the output's, and
 * writes the CWS file to OUT. No tag is read, no temporary file made, no
 * name changed; its memory is zlib's own state and the three buffers. */
#include <stdio.h>
#include <string.h>
#include <zlib.h>

enum { kBuffer = 1 << 16 };

static unsigned char in[kBuffer], movie[kBuffer], out[kBuffer];

static int put(FILE* f, const unsigned char* p, size_t n) { return n == 0 || fwrite(p, 1, n, f) == n; }

int main(int argc, char** argv) {
    if (argc != 3) return 1;
    FILE* from = fopen(argv[1], "rb");
    FILE* to = fopen(argv[2], "wb");
    unsigned char header[8];
    if (from == NULL || to == NULL || fread(header, 1, 8, from) != 8 || !put(to, header, 8)) return 2;
    z_stream inflater, deflater;
    memset(&inflater, 0, sizeof inflater);
    memset(&deflater, 0, sizeof deflater);
    if (inflateInit(&inflater) != Z_OK || deflateInit(&deflater, 9) != Z_OK) return 3;
    int inflated = Z_OK;
    while (inflated != Z_STREAM_END) {
        if (inflater.avail_in == 0) {
            inflater.avail_in = (uInt)fread(in, 1, kBuffer, from);
            inflater.next_in = in;
            if (inflater.avail_in == 0) return 4; /* cut short */
        }
        inflater.next_out = movie;
        inflater.avail_out = kBuffer;
        inflated = inflate(&inflater, Z_NO_FLUSH);
        if (inflated != Z_OK && inflated != Z_STREAM_END) return 4;
        deflater.next_in = movie;
        deflater.avail_in = kBuffer - inflater.avail_out;
        const int flush = inflated == Z_STREAM_END ? Z_FINISH : Z_NO_FLUSH;
        int deflated;
        do {
            deflater.next_out = out;
            deflater.avail_out = kBuffer;
            deflated = deflate(&deflater, flush);
            if (!put(to, out, kBuffer - deflater.avail_out)) return 5;
        } while (deflater.avail_out == 0 || (flush == Z_FINISH && deflated != Z_STREAM_END));
    }
    inflateEnd(&inflater);
    deflateEnd(&deflater);
    return fclose(to) == 0 ? 0 : 5;
}
