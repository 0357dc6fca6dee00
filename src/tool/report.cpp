/*
 * Turns the outcome and MovieReport of one movie into text, as a line for a person or a JSON
 * record for a program. The functions only build and return strings; printing is the caller's. The
 * record is put together by hand, so free text in it has to pass through jsonString, which keeps
 * the record on one line whatever a name or message holds.
 */
#include "tool/report.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "tool/quote.h"

namespace stagefit {

namespace {

// The word of the outcome in a record; "" for none.
const char* outcomeWord(Outcome outcome) {
    // There is no default case: the outcomes without a word are listed, so a compiler that checks
    // switches over enums can point out a new one.
    switch (outcome) {
        case Outcome::rewritten:
            return "rewritten";
        case Outcome::left:
            return "unchanged";
        case Outcome::wouldChange:
            return "would-change";
        case Outcome::failed:
            return "failed";
        case Outcome::skipped:
            return "skipped";
        case Outcome::passed:
        case Outcome::interrupted:
            break;
    }
    return "";
}

std::string countOf(std::uint64_t n, const char* one, const char* many) {
    return groupedNumber(n) + " " + (n == 1 ? one : many);
}

// Plain digits here, as the commas of groupedNumber would break a JSON number.
std::string numberOrNull(std::uint64_t n) { return n == MovieReport::kUnknown ? "null" : std::to_string(n); }

}  // namespace

std::string groupedNumber(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string out;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the digits left, itself included, are a multiple of
        // three: in 1240, i = 1 leaves 3, giving "1,240". Without i > 0, 240 would become ",240".
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

std::string verboseLine(const std::string& name, Outcome outcome, const MovieReport& report) {
    std::string line = quotedName(name) + ": ";
    switch (outcome) {
        case Outcome::rewritten:
            line += "rewritten, " + groupedNumber(report.sizeBefore) + " -> " +
                    countOf(report.sizeAfter, "byte", "bytes") + ", " + countOf(report.shapes, "shape", "shapes");
            if (!report.warnings.empty()) line += ", " + countOf(report.warnings.size(), "warning", "warnings");
            return line;
        case Outcome::left:
            return line + "unchanged";
        case Outcome::wouldChange:
            return line + "would change";
        case Outcome::failed:
            return line + "failed: " + report.error;
        case Outcome::skipped:
            return line + "skipped: its output exists";
        case Outcome::passed:
        case Outcome::interrupted:
            break;
    }
    return "";
}

std::string jsonRecord(const std::string& name, Outcome outcome, const MovieReport& report) {
    const char* word = outcomeWord(outcome);
    if (*word == '\0') return "";
    std::string record = "{\"name\":";
    if (isUtf8(name)) {
        record += jsonString(name);
    } else {
        // Escaping alone would turn each bad byte into U+FFFD and lose the name, so its exact
        // bytes follow in base64.
        record += jsonString(quotedName(name));
        record += ",\"name_base64\":\"" + base64(name) + "\"";
    }
    record += ",\"outcome\":\"";
    record += word;
    record += "\",\"size_before\":" + numberOrNull(report.sizeBefore);
    record += ",\"size_after\":" + numberOrNull(report.sizeAfter);
    record += ",\"compression\":" + (report.compression.empty() ? std::string("null") : jsonString(report.compression));
    record += ",\"shapes\":" + numberOrNull(report.shapes);
    record += ",\"warnings\":[";
    for (std::size_t i = 0; i < report.warnings.size(); ++i) {
        if (i > 0) record += ',';
        record += jsonString(report.warnings[i]);
    }
    // An error text in the report counts only for a failed run; with other outcomes it is ignored.
    record += "],\"error\":" + (outcome == Outcome::failed ? jsonString(report.error) : std::string("null"));
    record += "}\n";
    return record;
}

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (std::size_t at = 0; at < text.size();) {
        // Unsigned, since bytes from 0x80 up would be negative in a signed char and pass for
        // control characters.
        const auto c = static_cast<unsigned char>(text[at]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else if (c >= 0x80) {
            // A whole valid character as it is, a bad byte as U+FFFD.
            std::size_t length = 0;
            // The shortest valid length is exactly one character, as no prefix of a longer one is
            // valid: E2 82 AC fails at 2 and matches at 3.
            for (std::size_t n = 2; n <= 4 && at + n <= text.size() && length == 0; ++n)
                if (isUtf8(text.substr(at, n))) length = n;
            if (length == 0) {
                out += "\xEF\xBF\xBD";
                // Only one byte is given up, so valid text right after it survives; a final E2 82
                // gives two U+FFFD.
                ++at;
                continue;
            }
            out.append(text.substr(at, length));
            at += length;
            continue;
        } else {
            out += static_cast<char>(c);
        }
        ++at;
    }
    out += '"';
    return out;
}

std::string base64(std::string_view data) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t at = 0; at < data.size(); at += 3) {
        const std::size_t n = std::min<std::size_t>(3, data.size() - at);
        std::uint32_t bits = 0;
        for (std::size_t i = 0; i < 3; ++i)
            bits = bits << 8 | (i < n ? static_cast<unsigned char>(data[at + i]) : 0U);
        // n input bytes fill n + 1 digits and the rest is padding: "M" (0x4D) gives bits 0x4D0000,
        // digits 19 and 16, so "TQ==".
        for (std::size_t i = 0; i < 4; ++i)
            out += i <= n ? kDigits[(bits >> (18 - 6 * i)) & 0x3F] : '=';
    }
    return out;
}

}  // namespace stagefit
