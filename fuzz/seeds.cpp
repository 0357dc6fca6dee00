#include "seeds.h"

#include <algorithm>
#include <cstdio>

#include "reference_codec.h"

namespace fuzzref {

namespace {

std::string numbered(const char* stem, int n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s-%02d", stem, n);
    return buf;
}

Bytes counting(std::size_t n, std::uint8_t first) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

Bytes shapeBody(std::uint16_t id, const Bytes& bounds, std::size_t rest) {
    Bytes body = bounds;
    body.insert(body.begin(), {static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8)});
    const Bytes tail = counting(rest, 0x40);
    body.insert(body.end(), tail.begin(), tail.end());
    return body;
}

Bytes shortTag(int code, const Bytes& body) { return tagBytes(code, body, false); }
Bytes longTag(int code, const Bytes& body) { return tagBytes(code, body, true); }

// The movie with FileLength set to its size, compressed by the reference
// codec as its signature says.
Bytes compressed(Bytes movie) {
    const auto n = static_cast<std::uint32_t>(movie.size());
    for (std::size_t k = 0; k < 4; ++k) movie[4 + k] = static_cast<std::uint8_t>(n >> (8 * k));
    return movie[0] == 'C' ? cwsFile(movie) : zwsFile(movie);
}

Bytes cut(Bytes bytes, std::size_t size) {
    bytes.resize(size);
    return bytes;
}

}  // namespace

std::vector<Seed> seedMovies() {
    std::vector<Seed> seeds;
    const Bytes frame16 = packRect(16, {0, 11000, 0, 8000});
    const Bytes end = shortTag(0, {});
    const Bytes showFrame = shortTag(1, {});

    // Every frame rectangle width, with fields whose top bit is set at some
    // widths (negative to a signed reader).
    for (int nbits = 0; nbits < 32; ++nbits)
        seeds.push_back({numbered("frame-nbits", nbits),
                         movieBytes("FWS\x0a", packRect(nbits, {0xFFFFFFECu, 400, 0x5555u, 300}),
                                    {showFrame, end})});

    // Every DefineShape3 bounds width; the shape bytes after the bounds make
    // some bodies cross the 62/63-byte threshold once the bounds are 9 bytes.
    for (int nbits = 0; nbits < 32; ++nbits) {
        const Bytes bounds = packRect(nbits, {20, 120, 20, 0x7FFFFFFFu});
        const Bytes body = shapeBody(static_cast<std::uint16_t>(nbits + 1), bounds,
                                     static_cast<std::size_t>(50 + nbits % 8));
        seeds.push_back({numbered("shape-bounds-nbits", nbits),
                         movieBytes("FWS\x0a", packRect(10, {0, 400, 0, 300}),
                                    {body.size() > 62 ? longTag(32, body) : shortTag(32, body),
                                     showFrame, end})});
    }

    // Record header forms: short bodies of 0, 1 and 62 bytes; long bodies of
    // 0, 10, 62, 63, 64 and 300 bytes.
    std::vector<Bytes> forms;
    for (int n : {0, 1, 62}) forms.push_back(shortTag(9, counting(static_cast<std::size_t>(n), 1)));
    for (int n : {0, 10, 62, 63, 64, 300})
        forms.push_back(longTag(12, counting(static_cast<std::size_t>(n), 1)));
    forms.push_back(end);
    seeds.push_back({"header-forms", movieBytes("FWS\x0a", frame16, forms)});

    // Bitmap and sound tags, in both forms.
    std::vector<Bytes> keepLong;
    for (int code : {6, 19, 20, 21, 35, 36, 90}) {
        keepLong.push_back(shortTag(code, counting(4, 7)));
        keepLong.push_back(longTag(code, counting(2, 9)));
    }
    seeds.push_back({"long-form-codes", movieBytes("FWS\x0a", frame16, keepLong)});

    // Other shape tags pass through; the largest code; End in the middle.
    const Bytes bounds8 = packRect(8, {1, 2, 3, 4});
    seeds.push_back(
        {"other-shapes",
         movieBytes("FWS\x0a", frame16,
                    {shortTag(2, shapeBody(1, bounds8, 3)), shortTag(22, shapeBody(2, bounds8, 3)),
                     shortTag(83, shapeBody(3, bounds8, 3)), shortTag(1023, counting(5, 3)), end,
                     showFrame, shortTag(32, shapeBody(4, bounds8, 0)), end})});
    seeds.push_back({"no-tags", movieBytes("FWS\x0a", packRect(5, {1, 2, 3, 4}), {})});
    seeds.push_back({"wrong-file-length", movieBytes("FWS\x0a", frame16, {end}, 0x7FFFFFFFu)});
    seeds.push_back({"other-signature", movieBytes("XWS\x0a", frame16, {showFrame, end})});
    seeds.push_back({"cws-not-zlib", movieBytes("CWS\x0a", frame16, {showFrame, end})});
    seeds.push_back(
        {"two-shapes",
         movieBytes("FWS\x06", packRect(12, {0, 2000, 0, 1500}),
                    {shortTag(32, shapeBody(1, packRect(9, {20, 120, 20, 220}), 2)), showFrame,
                     longTag(32, shapeBody(2, packRect(20, {1, 0xFFFFF, 3, 4}), 51)), end})});

    // Cut off inside each part: the header, the rectangle, the frame rate and
    // count, a tag header, a long-form length, a body; a 2 GiB length; and
    // DefineShape3 bodies too short for their bounds.
    const Bytes whole = movieBytes("FWS\x0a", packRect(10, {0, 400, 0, 300}),
                                   {showFrame, longTag(12, counting(10, 1)), end});
    for (int size : {0, 5, 8, 12, 17, 19, 24, 26, 30, 37})
        seeds.push_back({numbered("cut-at", size), cut(whole, static_cast<std::size_t>(size))});
    seeds.push_back({"length-2gib",
                     movieBytes("FWS\x0a", frame16, {Bytes{0x3F, 0x03, 0x00, 0x00, 0x00, 0x80}})});
    for (const Bytes& body : {Bytes{}, Bytes{1}, Bytes{1, 0}, Bytes{1, 0, 0x50, 0x00, 0xC8}})
        seeds.push_back({numbered("shape-too-short", static_cast<int>(body.size())),
                         movieBytes("FWS\x0a", frame16, {showFrame, shortTag(32, body)})});

    // Compressed forms of a few whole movies, and of one cut inside a tag.
    const std::size_t plain = seeds.size();
    for (std::size_t i = 0; i < plain; ++i) {
        const Seed& seed = seeds[i];
        if (seed.name != "header-forms" && seed.name != "two-shapes" && seed.name != "no-tags" &&
            seed.name != "cut-at-30")
            continue;
        for (const char* signature : {"CWS", "ZWS"}) {
            Bytes movie = seed.bytes;
            std::copy(signature, signature + 3, movie.begin());
            seeds.push_back({std::string(signature) + "-" + seed.name, compressed(movie)});
        }
    }
    // What a reader takes that a writer does not make: bytes after either
    // stream, LZMA data without its end marker.
    Bytes twoShapes = std::find_if(seeds.begin(), seeds.end(), [](const Seed& s) {
                          return s.name == "two-shapes";
                      })->bytes;
    for (const char* signature : {"CWS", "ZWS"}) {
        std::copy(signature, signature + 3, twoShapes.begin());
        Bytes file = compressed(twoShapes);
        file.insert(file.end(), {0x00, 0xFF, 0x5A});
        seeds.push_back({std::string(signature) + "-two-shapes-bytes-after", file});
    }
    seeds.push_back({"ZWS-two-shapes-no-end-marker", zwsFile(twoShapes, false)});
    // A zlib stream that zlib rejects (an invalid literal/length code) but
    // a laxer decoder took: it must be refused.
    seeds.push_back({"CWS-invalid-literal-code",
                     {0x43, 0x57, 0x53, 0x0f, 0xb7, 0x06, 0x00, 0x00, 0x78, 0x9c, 0xab, 0x60, 0x60, 0x8d, 0x67,
                      0x60, 0xe0, 0x5f, 0xc0, 0xc0, 0x20, 0xc1, 0xcc, 0xe0, 0x22, 0x28, 0xc0, 0xc0, 0xc0, 0x20,
                      0xc4, 0xdc, 0xc1, 0xc1, 0xc0, 0xc8, 0x10, 0x5c, 0x92, 0x58, 0x54, 0xc2, 0x30, 0x8d, 0x89,
                      0x81, 0x83, 0x41, 0x8d, 0xc1, 0x81, 0xe1, 0x18, 0x27, 0x23, 0x50, 0xce, 0x81, 0x61, 0xbf,
                      0x60, 0x1c, 0x1b, 0x03, 0x03, 0x1b, 0x23, 0x23, 0x50, 0xc9, 0x49, 0x90, 0x80, 0x02, 0x03,
                      0x23, 0xab, 0x88, 0x08, 0x03, 0x43, 0x83, 0x3d, 0x03, 0x56, 0x80, 0x4b, 0x7c, 0x14, 0x8c,
                      0x83, 0x51, 0x30, 0x0a, 0x46, 0xc1, 0x28, 0x40, 0x05, 0x4c, 0x0e, 0xa0, 0x3a, 0x88, 0x1d,
                      0x58, 0xc1, 0xb8, 0xe4, 0xe7, 0xa5, 0x42, 0xab, 0x20, 0x76, 0x60, 0x55, 0xc3, 0xc0, 0x00,
                      0x00, 0x67, 0x66, 0x0e, 0x62}});
    return seeds;
}

}  // namespace fuzzref
