// The replacement of a movie by its new bytes, in process: what each way of
// ending leaves in the folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <stdexcept>

#include "support/test_support.h"
#include "tool/replace.h"

namespace fs = std::filesystem;
using stagefit::Replacement;
using testsupport::Bytes;
using testsupport::hex;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

std::map<std::string, Bytes> files(const fs::path& dir) {
    std::map<std::string, Bytes> out;
    for (const auto& entry : fs::directory_iterator(dir))
        out[entry.path().filename()] = entry.is_regular_file() ? readFile(entry.path()) : Bytes{0xFF};
    return out;
}

struct stat statOf(const fs::path& path) {
    struct stat info {};
    if (stat(path.c_str(), &info) != 0) throw std::runtime_error("stat failed");
    return info;
}

const Bytes kOld = hex("01 02 03");
const Bytes kNew = hex("0A 0B");

TEST(Replacement, CommitPutsTheNewBytesInPlaceAndKeepsTheOld) {
    for (const bool hadBackup : {false, true}) {
        TempDir dir;
        const fs::path movie = dir / "m.swf";
        writeFile(movie, kOld);
        if (hadBackup) writeFile(dir / "m.swf.bak", hex("99"));
        Replacement replacement(movie.string(), statOf(movie));
        replacement.sink().write(kNew.data(), kNew.size());
        EXPECT_EQ(replacement.commit(), "");
        EXPECT_EQ(files(dir.path()), (std::map<std::string, Bytes>{{"m.swf", kNew}, {"m.swf.bak", kOld}}));
    }
}

// Not committed (the run failed part-way): the temporary file goes, every
// name stays as it was.
TEST(Replacement, WithoutCommitNothingChanges) {
    TempDir dir;
    const fs::path movie = dir / "m.swf";
    writeFile(movie, kOld);
    writeFile(dir / "m.swf.bak", hex("99"));
    const auto before = files(dir.path());
    {
        Replacement replacement(movie.string(), statOf(movie));
        replacement.sink().write(kNew.data(), kNew.size());
        EXPECT_EQ(files(dir.path()).size(), 3U);  // the temporary file beside them
    }
    EXPECT_EQ(files(dir.path()), before);
}

// The temporary file cannot be made: the bytes are taken and dropped, and
// commit says why, with nothing changed.
TEST(Replacement, NoFileBesideItFailsAtCommit) {
    TempDir dir;
    writeFile(dir / "m.swf", kOld);
    Replacement replacement((dir / "missing" / "m.swf").string(), statOf(dir / "m.swf"));
    replacement.sink().write(kNew.data(), kNew.size());
    try {
        replacement.commit();
        ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "cannot create a new file beside it: No such file or directory");
    }
    EXPECT_EQ(files(dir.path()), (std::map<std::string, Bytes>{{"m.swf", kOld}}));
}

// A backup name that cannot be used: the new movie still goes in place,
// and commit returns the warning.
TEST(Replacement, BackupNameTakenByAFolderGivesAWarning) {
    TempDir dir;
    const fs::path movie = dir / "m.swf";
    writeFile(movie, kOld);
    fs::create_directory(dir / "m.swf.bak");
    Replacement replacement(movie.string(), statOf(movie));
    replacement.sink().write(kNew.data(), kNew.size());
    EXPECT_EQ(replacement.commit(),
              "cannot move it to " + movie.string() + ".bak (Is a directory); no backup was made");
    EXPECT_EQ(files(dir.path()), (std::map<std::string, Bytes>{{"m.swf", kNew}, {"m.swf.bak", Bytes{0xFF}}}));
}

}  // namespace
