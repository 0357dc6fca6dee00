// Names and counts as the tool's lines print them: a name with a control
// character quoted as GNU ls --quoting-style=shell-escape quotes it, which a
// shell reads back as the same bytes (a name that is no valid UTF-8 too);
// counts worded as a person writes them.
#include "tool/quote.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "bitstream/bit_stream.h"
#include "bitstream/wording.h"
#include "support/test_support.h"

namespace {

struct Quoting {
    std::string name;  // the case's
    std::string plain;
    std::string quoted;
};
void PrintTo(const Quoting& row, std::ostream* os) { *os << row.name; }

// The forms of `ls --quoting-style=shell-escape` (coreutils 9.1), but for
// a single quote in a name that needs quoting, which ls writes with an
// extra pair of quotes ('''it'\''s'$'\n') where this has none.
const Quoting kQuotings[] = {
    {"Plain", "movie.swf", "movie.swf"},
    {"SpaceAndQuoteWithoutControl", "it's a movie.swf", "it's a movie.swf"},
    {"NewlineInside", "fail\nname.swf", "'fail'$'\\n''name.swf'"},
    {"NewlineFirst", "\nb", "''$'\\n''b'"},
    {"NewlineLast", "a.swf\n", "'a.swf'$'\\n'"},
    {"TwoInARow", "a\n\tb", "'a'$'\\n\\t''b'"},
    {"Tab", "a\tb", "'a'$'\\t''b'"},
    {"CarriageReturn", "x\ry", "'x'$'\\r''y'"},
    {"Escape", "e\033x", "'e'$'\\033''x'"},
    {"Delete", "d\177", "'d'$'\\177'"},
    {"ControlAlone", "\001", "''$'\\001'"},
    {"QuoteAndNewline", "it's\n", "'it'\\''s'$'\\n'"},
    {"Utf8Kept", "caf\xC3\xA9\n", "'caf\xC3\xA9'$'\\n'"},
    // Names that are no valid UTF-8, each bad byte escaped, as ls quotes
    // them in a UTF-8 locale; valid characters in any script print as they
    // are, whatever the locale.
    {"WideKept", "cjk\xE6\x97\xA5.swf", "cjk\xE6\x97\xA5.swf"},
    {"FourBytesKept", "emo\xF0\x9F\x98\x80", "emo\xF0\x9F\x98\x80"},
    {"LoneFF", "a\377b", "'a'$'\\377''b'"},
    {"TwoBadBytes", "bad\377\376" "177.swf", "'bad'$'\\377\\376''177.swf'"},
    {"CutShortInside", "t\xE2\x82x", "'t'$'\\342\\202''x'"},
    {"CutShortAtTheEnd", "end\xE2\x82", "'end'$'\\342\\202'"},
    {"LoneContinuation", "\x80.swf", "''$'\\200''.swf'"},
    {"OverlongTwoBytes", "ov\xC0\xAF", "'ov'$'\\300\\257'"},
    {"OverlongThreeBytes", "ov\xE0\x80\xAF", "'ov'$'\\340\\200\\257'"},
    {"Surrogate", "s\xED\xA0\x80", "'s'$'\\355\\240\\200'"},
    {"PastTheLastCodePoint", "b\xF4\x90\x80\x80", "'b'$'\\364\\220\\200\\200'"},
    {"C1Control", "c\xC2\x9B", "'c'$'\\302\\233'"},
    // U+00A0 and up share the lead byte of the C1 controls: only the byte
    // after it tells them apart.
    {"LeadOfTheC1ControlsKept", "\xC2\xA9" "x.swf", "\xC2\xA9" "x.swf"},
    {"C1ControlThenValidCharacter", "c\xC2\x85\xC3\xA9", "'c'$'\\302\\205''\xC3\xA9'"},
    {"BadByteThenValidCharacter", "\xFF\xC3\xA9", "''$'\\377''\xC3\xA9'"},
    {"QuoteAndBadByte", "q'\xFF", "'q'\\'''$'\\377'"},
};

class QuotedName : public ::testing::TestWithParam<Quoting> {};

TEST_P(QuotedName, IsTheShellEscapeForm) { EXPECT_EQ(stagefit::quotedName(GetParam().plain), GetParam().quoted); }

// bash reads a quoted form back as the name's bytes.
TEST_P(QuotedName, ReadsBackAsTheName) {
    if (GetParam().quoted == GetParam().plain) GTEST_SKIP() << "printed as it is";
    if (access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no /bin/bash";
    const std::string command = "printf %s " + stagefit::quotedName(GetParam().plain);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(ends[1], 1);
        execl("/bin/bash", "bash", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(ends[1]);
    std::string got;
    char block[256];
    for (ssize_t n; (n = read(ends[0], block, sizeof block)) > 0;) got.append(block, static_cast<std::size_t>(n));
    close(ends[0]);
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got, GetParam().plain);
}

INSTANTIATE_TEST_SUITE_P(Cases, QuotedName, ::testing::ValuesIn(kQuotings), testsupport::ByName());

TEST(Wording, CountsOfBytes) {
    EXPECT_EQ(stagefit::countOfBytes(0), "0 bytes");
    EXPECT_EQ(stagefit::countOfBytes(1), "1 byte");
    EXPECT_EQ(stagefit::countOfBytes(2), "2 bytes");
    const struct {
        std::int64_t n;
        const char* text;
    } sized[] = {
        {1, "a 1-byte"},        {8, "an 8-byte"},         {10, "a 10-byte"},          {11, "an 11-byte"},
        {18, "an 18-byte"},     {80, "an 80-byte"},       {89, "an 89-byte"},         {90, "a 90-byte"},
        {110, "a 110-byte"},    {180, "a 180-byte"},      {800, "an 800-byte"},       {899, "an 899-byte"},
        {1100, "a 1100-byte"},  {8000, "an 8000-byte"},   {11000, "an 11000-byte"},   {18999, "an 18999-byte"},
        {81000, "an 81000-byte"}, {108000, "a 108000-byte"}, {2147483648, "a 2147483648-byte"},
    };
    for (const auto& s : sized) EXPECT_EQ(stagefit::sizedText(s.n), s.text) << s.n;
}

}  // namespace
