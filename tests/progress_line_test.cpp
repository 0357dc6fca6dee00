#include "tool/progress_line.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

namespace stagefit {
namespace {

// In a UTF-8 locale, as the tool is on a terminal that shows UTF-8; the
// test's own locale comes back after.
class ProgressLine : public ::testing::Test {
protected:
    void SetUp() override {
        const char* now = std::setlocale(LC_CTYPE, nullptr);
        saved_ = now != nullptr ? now : "C";
        ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    }
    void TearDown() override { std::setlocale(LC_CTYPE, saved_.c_str()); }

private:
    std::string saved_;
};

// Eleven CJK characters (two columns each) and ".swf": 26 columns, 37 bytes.
const std::string kCjk = "\u52D5\u753B\u30D5\u30A1\u30A4\u30EB\u540D\u524D\u30C6\u30B9\u30C8.swf";
// "cafe" with a combining acute accent on its "e" (no column of its own).
const std::string kCombining = "abcafe\u0301xyz.swf";

TEST_F(ProgressLine, ColumnsAsTheTerminalShowsThem) {
    const struct {
        std::string text;
        std::size_t columns;
    } cases[] = {
        {"movie.swf", 9},
        {kCjk, 26},
        {kCombining, 13},
        {"\U0001F600.swf", 6},                    // an emoji: two columns
        {"'bad'$'\\377\\376''177.swf'", 25},      // quoted: a column a byte
        {"\xFF\xFE", 2},                          // no UTF-8: a column a byte
    };
    for (const auto& c : cases) EXPECT_EQ(columnsOf(c.text), c.columns) << c.text;
}

// Outside a UTF-8 locale the bytes of a UTF-8 name are no characters: a
// column each, the most a terminal could give them.
TEST_F(ProgressLine, BytesOfNoCharacterOneColumnEach) {
    ASSERT_NE(std::setlocale(LC_CTYPE, "C"), nullptr);
    EXPECT_EQ(columnsOf(kCjk), kCjk.size());
    // A name cut there keeps the bytes it shows: each is one byte of text.
    EXPECT_EQ(shortenedName(kCjk, 13), "..." + kCjk.substr(kCjk.size() - 10));
    EXPECT_EQ(cutToColumns(kCjk, 5), kCjk.substr(0, 5));
}

TEST_F(ProgressLine, NameCutInTheMiddleOrAtItsStart) {
    const struct {
        std::string name;
        std::size_t most;
        std::string shown;
    } cases[] = {
        {"movie.swf", 9, "movie.swf"},                           // fits exactly
        {"movie.swf", 8, "...e.swf"},                            // one over: its start goes
        {"abcdefghijklmnop.swf", 10, "...nop.swf"},
        {"0123456789abcdefghijklmnopqrstuvwxyz.swf", 25, "0123456...pqrstuvwxyz.swf"},  // long: its middle goes
        {"0123456789abcdefghijklmnopqrstuvwxyz.swf", 19, "...opqrstuvwxyz.swf"},  // short: its start
        {kCjk, 14, "...\u30C6\u30B9\u30C8.swf"},                 // a wide character never split: 13 columns
        {kCjk, 15, "...\u524D\u30C6\u30B9\u30C8.swf"},
        {kCjk, 26, kCjk},
        {kCombining, 12, "...fe\u0301xyz.swf"},                  // the accent stays with its letter
        {kCombining, 10, "...xyz.swf"},                          // nor goes without it
        {kCombining, 13, kCombining},
        {"'bad'$'\\377\\376''177.swf'", 14, "...''177.swf'"},   // never inside an escape
        {"'bad'$'\\377\\376''177.swf'", 17, "...\\376''177.swf'"},
        // An escape of a control character starts with 0 (ESC is \033): it
        // is as whole as any other.
        {"'x'$'\\033''movie.swf'", 17, "...''movie.swf'"},
        {"'x'$'\\033''movie.swf'", 19, "...\\033''movie.swf'"},
        {"movie.swf", 3, ""},                                    // no room for "..." and a character
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " in " + std::to_string(c.most));
        EXPECT_EQ(shortenedName(c.name, c.most), c.shown);
    }
}

TEST_F(ProgressLine, LineFitsAndKeepsTheCount) {
    ProgressText batch;
    batch.lead = "stagefit: 1/3 movies";
    batch.open = ", ";
    batch.joint = " ";
    batch.percent = "45%";
    batch.amount = " (230 of 512 MiB)";
    batch.bare = batch.lead;
    ProgressText alone;
    alone.lead = "stagefit:";
    alone.open = " ";
    alone.joint = ": ";
    alone.percent = "45%";
    alone.amount = " (230 of 512 MiB)";
    alone.bare = "stagefit: 45%";
    const std::string longName = "a-rather-long-folder-name/and-a-rather-long-name-of-the-movie.swf";
    const struct {
        const ProgressText& parts;
        std::string name;
        std::size_t most;
        std::string line;
    } cases[] = {
        {batch, "movie.swf", 79, "stagefit: 1/3 movies, movie.swf 45% (230 of 512 MiB)"},
        {batch, "movie.swf", 52, "stagefit: 1/3 movies, movie.swf 45% (230 of 512 MiB)"},  // exactly
        {batch, "movie.swf", 51, "stagefit: 1/3 movies, movie.swf 45%"},  // no room for the amount
        // Beside the amount a name keeps 12 columns or more, else the amount goes.
        {batch, longName, 55, "stagefit: 1/3 movies, ...movie.swf 45% (230 of 512 MiB)"},
        {batch, longName, 54, "stagefit: 1/3 movies, a-rather...-of-the-movie.swf 45%"},
        {batch, longName, 79, "stagefit: 1/3 movies, a-rather-lo...-name-of-the-movie.swf 45% (230 of 512 MiB)"},
        {batch, longName, 39, "stagefit: 1/3 movies, ...-movie.swf 45%"},
        {batch, kCjk, 79, "stagefit: 1/3 movies, " + kCjk + " 45% (230 of 512 MiB)"},
        {batch, kCjk, 39, "stagefit: 1/3 movies, ...\u30C6\u30B9\u30C8.swf 45%"},
        {batch, kCombining, 39, "stagefit: 1/3 movies, " + kCombining + " 45%"},
        {batch, longName, 29, "stagefit: 1/3 movies"},  // no room for a name
        {batch, longName, 15, "stagefit: 1/3 m"},
        {alone, "movie.swf", 19, "stagefit: ...f: 45%"},
        {alone, "movie.swf", 18, "stagefit: 45%"},
        {batch, "", 19, "stagefit: 1/3 movie"},  // no pass shown
    };
    for (auto c : cases) {
        SCOPED_TRACE(c.name + " in " + std::to_string(c.most));
        ProgressText parts = c.parts;
        parts.name = c.name;
        if (c.name.empty()) parts.open = parts.joint = parts.percent = parts.amount = "";
        const std::string line = fitLine(parts, c.most);
        EXPECT_EQ(line, c.line);
        EXPECT_LE(columnsOf(line), c.most);
    }
}

}  // namespace
}  // namespace stagefit
