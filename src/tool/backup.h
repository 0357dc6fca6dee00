// How the original of a movie rewritten in place is kept, as the GNU tools
// that replace files keep theirs (--backup[=CONTROL], --suffix): under the
// movie's name with a suffix (NAME.bak, replaced by the next backup), under
// a numbered name (NAME.~1~, NAME.~2~, ..., never replacing an older one),
// numbered only where numbered backups are there already, or not at all.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace stagefit {

struct BackupChoice {
    enum class Control {
        None,      // none, off: the original goes once the new movie is in place
        Simple,    // simple, never: NAME + suffix, replaced by the next one
        Numbered,  // numbered, t: NAME.~N~, N one above the highest there
        Existing,  // existing, nil: numbered where a numbered backup is there, else simple
    };
    Control control = Control::Simple;
    std::string suffix = ".bak";
};

// The words of CONTROL (and of VERSION_CONTROL), each of which may be
// shortened as long as it starts no other word (as GNU tools read them):
// Control set, or false; `ambiguous` then says whether the word was the
// start of several.
bool readBackupControl(std::string_view text, BackupChoice::Control& control, bool& ambiguous);

// The words listed for a bad CONTROL: "none, off, simple, never, ...".
const char* backupControlWords();

// Whether `suffix` can end a name: not empty, no '/'.
bool isBackupSuffix(std::string_view suffix);

// The highest N of the names `path`.~N~ in the folder of `path` (N a
// decimal number from 1, no leading zero), or 0 when there is none.
unsigned long highestNumberedBackup(const std::string& path);

// The name the original of `path` goes to now: "" for None.
std::string backupNameOf(const std::string& path, const BackupChoice& choice);

// Whether `path` has a backup of the chosen kind already (the name with the
// suffix, or a numbered one): a movie that would not change is then left
// as it is. With None, a movie that would not change has nothing to gain
// and is always left as it is.
bool hasBackup(const std::string& path, const BackupChoice& choice);

// Whether `entry`, a name in a folder whose sorted names are `entries`, is
// the backup that this choice makes of another name there (that name and
// the suffix): a folder walk does not take it for a movie. Only names made
// with the suffix can end in ".swf"; the numbered form never does.
bool isBackupEntry(const std::string& entry, const std::vector<std::string>& entries, const BackupChoice& choice);

}  // namespace stagefit
