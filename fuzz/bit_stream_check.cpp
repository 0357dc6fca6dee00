/*
 * Turns fuzz input into small scenarios, runs each on a fresh BitStream beside a plain model of
 * the expected bytes, and returns a message for the first difference or an empty string when there
 * is none. One Input object supplies the choices: the loop at the end draws the scenario, and the
 * scenario draws its sizes, indices and values from the same bytes, so changing the order of the
 * draws changes what a saved input replays. The bit, word and rectangle scenarios work out
 * beforehand whether a call must throw OutOfRange; the file scenario expects success. The model is
 * updated after the call it mirrors.
 */
#include "bit_stream_check.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "bitstream/bit_stream.h"
#include "movie/rect.h"
#include "reference.h"

namespace fuzzcheck {

namespace {

using fuzzref::Bytes;
using stagefit::BitStream;
using stagefit::OutOfRange;

// Takes values from the front of the fuzz input; zero once it is used up.
class Input {
public:
    // Keeps the pointer without copying, so the bytes must outlive this object.
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    // The first byte drawn becomes the highest: 01 02 03 04 gives 0x01020304.
    std::uint32_t u32() {
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) v = v << 8 | byte();
        return v;
    }
    // A value in [lo, hi].
    std::int64_t in(std::int64_t lo, std::int64_t hi) {
        // Needs lo <= hi. A span of up to 256 costs one byte and a wider one two, so offsets above
        // 65535 are never reached. For in(-2, 40) the span is 43, and a byte of 50 gives 50 % 43 =
        // 7, hence 5. Once the input is used up the result is lo.
        const auto span = static_cast<std::uint64_t>(hi - lo) + 1;
        std::uint64_t v = byte();
        if (span > 256) v = v << 8 | byte();
        return lo + static_cast<std::int64_t>(v % span);
    }
    int small(int lo, int hi) { return static_cast<int>(in(lo, hi)); }
    // Random-looking bytes from a seed taken off the input.
    Bytes bytes(std::size_t n) {
        // Costs four input bytes whatever n is. The | 1u keeps the state from being zero, from
        // which the xorshift steps below would yield nothing but zeros.
        std::uint32_t x = u32() | 1u;
        Bytes out(n);
        for (auto& b : out) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            b = static_cast<std::uint8_t>(x >> 24);
        }
        return out;
    }

private:
    // Past the end at_ stays put, so a scenario cut off midway still runs to its end.
    std::uint32_t byte() { return at_ < size_ ? data_[at_++] : 0u; }
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Bits count from the most significant one of byte 0: index 10 is mask 0x20 in byte 1. There is no
// range check, so callers keep index below data.size() * 8.
void setBit(Bytes& data, std::size_t index, bool on) {
    const auto mask = static_cast<std::uint8_t>(0x80u >> (index % 8));
    data[index / 8] =
        static_cast<std::uint8_t>(on ? data[index / 8] | mask : data[index / 8] & ~mask);
}

// Bit j (0 = most significant) of the n-bit field that writeBits(n, value)
// stores: the low n bits of value, zero above bit 31.
bool fieldBit(std::uint32_t value, int n, int j) {
    // For n = 40, bit 0 has shift 39 and is zero, while bit 8 has shift 31 and is the top bit of
    // value. The comparison with 32 comes first because shifting a 32-bit value that far is
    // undefined.
    const int shift = n - 1 - j;
    return shift < 32 && ((value >> shift) & 1u);
}

// writeBits from a start bit, then readBits from the same start.
std::string bitsRoundTrip(Input& in) {
    const int startByte = in.small(0, 4);
    const int startBit = in.small(0, 7);
    struct Op {
        int n;
        std::uint32_t value;
    };
    std::vector<Op> ops(static_cast<std::size_t>(in.small(0, 24)));
    std::size_t total =
        static_cast<std::size_t>(startByte) * 8 + static_cast<std::size_t>(startBit);
    for (Op& op : ops) {
        // Widths of zero and below are drawn too and count as no bits.
        op.n = in.small(-2, 40);
        op.value = in.u32();
        total += static_cast<std::size_t>(std::max(op.n, 0));
    }
    // The size runs from nothing to two bytes more than the writes need, so some runs leave the
    // data and others have room to spare. Starting at bit 11 with one write of 10 bits, total is
    // 21, which needs 3 bytes, and size is drawn from 0 to 5.
    const std::size_t size =
        static_cast<std::size_t>(in.in(0, static_cast<std::int64_t>((total + 7) / 8) + 2));
    const std::size_t bitCount = size * 8;

    // Background bits stay as they are; the bits to be written start at zero.
    Bytes model = in.bytes(size);
    const std::size_t first =
        static_cast<std::size_t>(startByte) * 8 + static_cast<std::size_t>(startBit);
    for (std::size_t i = first; i < std::min(total, bitCount); ++i) setBit(model, i, false);

    BitStream s;
    s.data = model;
    s.pos = startByte;
    // For writing, pos names the byte in use and bitsLeft its bits still free. Start byte 1 and
    // start bit 3 give pos 1 and bitsLeft 5, which is bit 1 * 8 + 8 - 5 = 11.
    s.bitsLeft = 8 - startBit;
    std::size_t cursor = first;
    bool complete = true;
    for (const Op& op : ops) {
        // A width of zero or less fits even when the cursor already lies beyond the data, as it
        // can when size is smaller than the start.
        const bool fits = op.n <= 0 || cursor + static_cast<std::size_t>(op.n) <= bitCount;
        try {
            s.writeBits(op.n, op.value);
            if (!fits) return "writeBits(" + std::to_string(op.n) + ") past the end did not throw";
        } catch (const OutOfRange&) {
            if (fits) return "writeBits(" + std::to_string(op.n) + ") threw inside the data";
        }
        if (s.data.size() != size) return "writeBits changed the size";
        // After a throw just the bits before the cursor are compared, so the failed field may have
        // been stored in part. The run ends here because the model no longer tells what the later
        // bits hold.
        if (!fits) {
            for (std::size_t i = 0; i < std::min(cursor, bitCount); ++i)
                if (fuzzref::bitAt(s.data, i) != fuzzref::bitAt(model, i))
                    return "a failed writeBits changed bits written before it";
            complete = false;
            break;
        }
        for (int j = 0; j < op.n; ++j)
            setBit(model, cursor + static_cast<std::size_t>(j), fieldBit(op.value, op.n, j));
        cursor += static_cast<std::size_t>(std::max(op.n, 0));
        // Compared as one bit number, so a byte just filled may be named as pos with bitsLeft 0 or
        // as pos + 1 with bitsLeft 8.
        if (static_cast<std::int64_t>(s.pos) * 8 + 8 - s.bitsLeft !=
            static_cast<std::int64_t>(cursor))
            return "after writeBits(" + std::to_string(op.n) + ") pos " + std::to_string(s.pos) +
                   " and bitsLeft " + std::to_string(s.bitsLeft) + " do not name bit " +
                   std::to_string(cursor);
        if (s.data != model) return "writeBits(" + std::to_string(op.n) + ") stored other bits";
    }
    if (!complete) return "";

    // Read back from the same start, then on past the end in chunks.
    const Bytes written = s.data;
    BitStream r;
    r.data = written;
    // For reading, pos is one past the byte in use, so the cursor is bit pos * 8 - bitsLeft.
    // Reading begins on the byte boundary, and the first read takes the startBit bits ahead of the
    // fields: 3 bits from byte 1 leave pos 2 and bitsLeft 5, bit 11 again.
    r.pos = startByte;
    r.bitsLeft = 0;
    cursor = static_cast<std::size_t>(startByte) * 8;
    std::vector<int> reads;
    if (startBit > 0) reads.push_back(startBit);
    // readBits gives a signed 32-bit value, so wide fields are read in parts of at most 31 bits:
    // 40 becomes 31 and 9.
    for (const Op& op : ops)
        for (int left = op.n; left > 0; left -= 31) reads.push_back(std::min(left, 31));
    for (int extra = in.small(0, 6); extra > 0; --extra) reads.push_back(in.small(-2, 31));
    for (int n : reads) {
        const bool fits = n <= 0 || cursor + static_cast<std::size_t>(n) <= bitCount;
        std::int32_t got = 0;
        try {
            got = r.readBits(n);
            if (!fits) return "readBits(" + std::to_string(n) + ") past the end did not throw";
        } catch (const OutOfRange&) {
            if (fits) return "readBits(" + std::to_string(n) + ") threw inside the data";
        }
        // Must hold after a throw as well. The start byte may itself lie beyond the data, hence
        // the max.
        if (r.pos < startByte || r.pos > std::max(startByte, static_cast<int>(size)))
            return "readBits moved pos past the data";
        if (r.data != written) return "readBits changed the data";
        if (!fits) break;
        // bitsAt has a value here: a read that does not fit has left the loop, and widths of zero
        // or less, for which it may have none, expect 0.
        const std::uint32_t expected = n <= 0 ? 0u : *fuzzref::bitsAt(written, cursor, n);
        if (static_cast<std::uint32_t>(got) != expected)
            return "readBits(" + std::to_string(n) + ") at bit " + std::to_string(cursor) +
                   " gave " + std::to_string(got) + ", expected " + std::to_string(expected);
        cursor += static_cast<std::size_t>(std::max(n, 0));
        if (static_cast<std::int64_t>(r.pos) * 8 - r.bitsLeft != static_cast<std::int64_t>(cursor))
            return "after readBits(" + std::to_string(n) + ") pos and bitsLeft do not name bit " +
                   std::to_string(cursor);
    }
    return "";
}

// An index near either end of `size` bytes, or an extreme one.
std::int64_t anyIndex(Input& in, std::size_t size) {
    // Values at which index arithmetic goes wrong: INT64_MAX - 3 plus a count of 4 overflows, and
    // 1 << 32 turns into 0 when cut to 32 bits.
    static const std::int64_t extremes[] = {INT64_MIN,     INT64_MIN + 1, -(std::int64_t{1} << 32),
                                            INT32_MIN,     INT32_MAX,     std::int64_t{1} << 32,
                                            INT64_MAX - 3, INT64_MAX};
    if (in.small(0, 7) == 0) return extremes[in.small(0, 7)];
    return in.in(-6, static_cast<std::int64_t>(size) + 6);
}

// Compares count with what is left after at, since at + count could overflow. With size 10, at 6
// and count 4 pass, at 7 fails with 3 bytes left, and at 10 with count 0 passes.
bool inside(std::int64_t at, std::int64_t count, std::size_t size) {
    if (at < 0 || count < 0) return false;
    const auto total = static_cast<std::uint64_t>(size);
    return static_cast<std::uint64_t>(at) <= total &&
           static_cast<std::uint64_t>(count) <= total - static_cast<std::uint64_t>(at);
}

// An empty result means the message passed; an empty message counts as broken.
std::string oneLine(const OutOfRange& e) {
    const std::string message = e.what();
    return message.empty() || message.find('\n') != std::string::npos
               ? "failure message not one line: " + message
               : "";
}

// Runs one to eight operations on one stream and one model, so each step starts from the bytes the
// earlier ones left. Kind 0 reads, 1 writes, 2 inserts and 3 calls the range check alone.
std::string words(Input& in) {
    Bytes model = in.bytes(static_cast<std::size_t>(in.small(0, 12)));
    BitStream s;
    s.data = model;
    for (int ops = in.small(1, 8); ops > 0; --ops) {
        const int kind = in.small(0, 3);
        const std::int64_t i = anyIndex(in, model.size());
        const std::uint32_t v = in.u32();
        const std::int64_t count = kind == 3 ? anyIndex(in, model.size()) : 4;
        const bool fits = inside(i, count, model.size());
        const auto what = [&] {
            return "word operation " + std::to_string(kind) + " at " + std::to_string(i);
        };
        try {
            if (kind == 0) {
                const std::uint32_t got = s.readU32At(i);
                if (fits && got != fuzzref::le32(model, static_cast<std::size_t>(i)))
                    return what() + " read wrong";
            } else if (kind == 1) {
                s.writeU32At(i, v);
                // The model follows only when the write fits, lowest byte first: 0x11223344 is
                // stored as 44 33 22 11.
                for (std::size_t k = 0; fits && k < 4; ++k)
                    model[static_cast<std::size_t>(i) + k] =
                        static_cast<std::uint8_t>(v >> (8 * k));
            } else if (kind == 2) {
                // An insert needs no bytes after its place, so i == size is valid and appends,
                // where a read would have to throw. fits describes a 4-byte access, so this branch
                // returns or continues before the checks on it below.
                const bool ok = i >= INT32_MIN && i <= INT32_MAX && inside(i, 0, model.size());
                // pos has 32 bits. An index beyond them is clamped to INT32_MIN or INT32_MAX, both
                // outside data of at most 44 bytes, so the insert is still expected to throw.
                s.pos =
                    static_cast<std::int32_t>(std::clamp<std::int64_t>(i, INT32_MIN, INT32_MAX));
                const std::int32_t before = s.pos;
                try {
                    s.insertU32(v);
                } catch (const OutOfRange& e) {
                    if (ok) return what() + ": insertU32 threw inside the data";
                    if (s.pos != before) return what() + ": a failed insertU32 moved pos";
                    if (std::string bad = oneLine(e); !bad.empty()) return bad;
                    continue;
                }
                if (!ok) return what() + ": insertU32 outside the data did not throw";
                if (s.pos != before + 4) return what() + ": insertU32 did not advance pos by 4";
                const Bytes le{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16),
                               static_cast<std::uint8_t>(v >> 24)};
                model.insert(model.begin() + i, le.begin(), le.end());
                if (s.data != model) return what() + ": insertU32 stored other bytes";
                continue;
            } else {
                s.require(i, count, "item");
            }
            if (!fits) return what() + " outside the data did not throw";
        } catch (const OutOfRange& e) {
            if (fits) return what() + " threw inside the data";
            if (std::string bad = oneLine(e); !bad.empty()) return bad;
        }
        // Reached after a throw too, so a failed read, write or range check must leave the bytes
        // as they were.
        if (s.data != model) return what() + " changed other bytes";
    }
    return "";
}

// Tests reading and writing separately on the same original bytes, each at its own position from
// one before the data to one beyond its end.
std::string rects(Input& in) {
    const Bytes original = in.bytes(static_cast<std::size_t>(in.small(0, 16)));
    const std::size_t size = original.size();

    // Reading at any index agrees with the reference reader.
    const std::int64_t q = in.in(-1, static_cast<std::int64_t>(size) + 1);
    const auto reference =
        q >= 0 ? fuzzref::rectAt(original, static_cast<std::size_t>(q)) : std::nullopt;
    BitStream r;
    r.data = original;
    r.pos = static_cast<std::int32_t>(q);
    try {
        const stagefit::Rect got = stagefit::readRect(r);
        if (!reference) return "readRect past the end did not throw";
        const auto& f = reference->fields;
        if (got != stagefit::Rect{static_cast<std::int32_t>(f[0]), static_cast<std::int32_t>(f[1]),
                                  static_cast<std::int32_t>(f[2]), static_cast<std::int32_t>(f[3])})
            return "readRect read other fields";
        if (r.pos != q + static_cast<std::int64_t>(reference->bytes))
            return "readRect left pos elsewhere";
    } catch (const OutOfRange&) {
        if (reference) return "readRect threw on a whole rectangle";
    }
    // Applies after a throw too: a partial read may advance pos, but not beyond the data or, if q
    // is already past it, beyond q.
    if (r.pos < q || r.pos > std::max(q, static_cast<std::int64_t>(size)))
        return "readRect moved pos past the data";

    // Writing inserts exactly the 16-bit form; reading it back gives the low
    // 16 bits of each field.
    const std::int64_t p = in.in(-1, static_cast<std::int64_t>(size) + 1);
    // A braced list is evaluated left to right, so the four draws come off the input in a fixed
    // order.
    const std::array<std::uint32_t, 4> fields{in.u32(), in.u32(), in.u32(), in.u32()};
    BitStream w;
    w.data = original;
    w.pos = static_cast<std::int32_t>(p);
    try {
        stagefit::writeRect(w, {static_cast<std::int32_t>(fields[0]), static_cast<std::int32_t>(fields[1]),
                                static_cast<std::int32_t>(fields[2]), static_cast<std::int32_t>(fields[3])});
    } catch (const OutOfRange&) {
        // p equal to size is a valid place, where the rectangle is appended.
        if (p >= 0 && p <= static_cast<std::int64_t>(size))
            return "writeRect threw inside the data";
        if (w.data != original) return "a failed writeRect changed the data";
        return "";
    }
    if (p < 0 || p > static_cast<std::int64_t>(size))
        return "writeRect outside the data did not throw";
    // 0x12345 is expected back as 0x2345, and 0xFFFF as 65535, not -1.
    std::array<std::uint32_t, 4> low{};
    for (std::size_t k = 0; k < 4; ++k) low[k] = fields[k] & 0xFFFFu;
    Bytes expected = original;
    const Bytes packed = fuzzref::packRect(16, low);
    expected.insert(expected.begin() + p, packed.begin(), packed.end());
    if (w.data != expected) return "writeRect stored other bytes";
    // The 16-bit form takes 5 + 4 * 16 = 69 bits, rounded up to 9 bytes.
    if (w.pos != p + 9 || w.bitsLeft != 0) return "writeRect left the cursor elsewhere";
    w.pos = static_cast<std::int32_t>(p);
    w.bitsLeft = 0;
    const stagefit::Rect back = stagefit::readRect(w);
    if (back != stagefit::Rect{static_cast<std::int32_t>(low[0]), static_cast<std::int32_t>(low[1]),
                               static_cast<std::int32_t>(low[2]),
                               static_cast<std::int32_t>(low[3])})
        return "a written rectangle read back differently";
    return "";
}

// loadFile from any file position takes the rest of the file and leaves the
// cursor alone.
std::string load(Input& in) {
    // At least one byte, since fmemopen may refuse a size of zero. The file reads from content in
    // place, so content must stay alive and unchanged until fclose.
    Bytes content = in.bytes(static_cast<std::size_t>(in.small(1, 64)));
    const long start = in.small(0, static_cast<int>(content.size()));
    std::FILE* file = fmemopen(content.data(), content.size(), "rb");
    if (file == nullptr) return "";
    BitStream s;
    // The three earlier bytes reveal whether loadFile replaces the data or appends to it.
    s.data = in.bytes(3);
    s.pos = in.small(0, 9);
    s.bitsLeft = in.small(0, 8);
    const BitStream before = s;
    // Findings are stored rather than returned at once so that the file still gets closed.
    std::string broken;
    try {
        if (std::fseek(file, start, SEEK_SET) != 0) {
            std::fclose(file);
            return "";
        }
        const std::int64_t size = s.loadFile(file);
        // The size expected is that of the rest: 20 bytes read from position 5 give 15, and a
        // start at the end gives 0.
        if (size != static_cast<std::int64_t>(content.size()) - start)
            broken = "loadFile returned size " + std::to_string(size);
        else if (s.data != Bytes(content.begin() + start, content.end()))
            broken = "loadFile loaded other bytes";
        else if (s.pos != before.pos || s.bitsLeft != before.bitsLeft)
            broken = "loadFile moved the cursor";
    } catch (const std::runtime_error& e) {
        broken = std::string("loadFile failed on a readable file: ") + e.what();
    }
    std::fclose(file);
    return broken;
}

}  // namespace

std::string checkBitStream(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    // The draw in the switch takes a byte each round, so the loop ends; empty input runs no
    // scenario.
    while (!in.empty()) {
        std::string broken;
        switch (in.small(0, 3)) {
            case 0:
                broken = bitsRoundTrip(in);
                break;
            case 1:
                broken = words(in);
                break;
            case 2:
                broken = rects(in);
                break;
            default:
                broken = load(in);
                break;
        }
        if (!broken.empty()) return broken;
    }
    return "";
}

}  // namespace fuzzcheck
