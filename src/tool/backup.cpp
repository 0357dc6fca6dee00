/*
 * Chooses backup names and recognises backups that are already there, by looking at the file
 * system without changing it. A control word is first resolved to one of four policies, which then
 * selects between a plain suffix and a numbered name. Numbered names come from a fresh scan of the
 * movie's folder at each call, so the answer depends on what the folder holds at that moment.
 */
#include "tool/backup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace stagefit {

namespace {

struct ControlWord {
    const char* word;
    BackupChoice::Control control;
};

constexpr ControlWord kControlWords[] = {
    {"none", BackupChoice::Control::None},       {"off", BackupChoice::Control::None},
    {"simple", BackupChoice::Control::Simple},   {"never", BackupChoice::Control::Simple},
    {"existing", BackupChoice::Control::Existing}, {"nil", BackupChoice::Control::Existing},
    {"numbered", BackupChoice::Control::Numbered}, {"t", BackupChoice::Control::Numbered},
};

std::string folderOf(const std::string& path) {
    // "a.swf" gives ".", "dir/a.swf" gives "dir", and "/a.swf" needs its own case because the text
    // before its slash is empty.
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool exists(const std::string& path) {
    struct stat entry {};
    // lstat does not follow links, so a symbolic link counts as existing even when its target is
    // gone.
    return lstat(path.c_str(), &entry) == 0;
}

}  // namespace

bool readBackupControl(std::string_view text, BackupChoice::Control& control, bool& ambiguous) {
    ambiguous = false;
    if (text.empty()) return false;
    const ControlWord* found = nullptr;
    for (const ControlWord& word : kControlWords) {
        const std::string_view name = word.word;
        // A whole word wins at once, whatever other words it may start.
        if (name == text) {
            control = word.control;
            return true;
        }
        // "ne" starts only "never" and gives Simple, while "n" starts "none", "never", "nil" and
        // "numbered", which mean different controls.
        if (!name.starts_with(text)) continue;
        // The start of several words that mean one control is no ambiguity.
        if (found == nullptr)
            found = &word;
        else if (found->control != word.control)
            ambiguous = true;
    }
    // The caller's control is left untouched on failure.
    if (found == nullptr || ambiguous) return false;
    control = found->control;
    return true;
}

const char* backupControlWords() { return "none, off, simple, never, existing, nil, numbered, t"; }

bool isBackupSuffix(std::string_view suffix) {
    return !suffix.empty() && suffix.find('/') == std::string_view::npos;
}

unsigned long highestNumberedBackup(const std::string& path) {
    const std::string start = baseOf(path) + ".~";
    DIR* folder = opendir(folderOf(path).c_str());
    if (folder == nullptr) return 0;
    unsigned long highest = 0;
    while (const dirent* entry = readdir(folder)) {
        const std::string_view name = entry->d_name;
        // For "a.swf" the start is "a.swf.~". Two more characters, a digit and the closing tilde,
        // are the least a numbered name needs; this also keeps `digits` from being empty, which
        // front() below relies on.
        if (!name.starts_with(start) || !name.ends_with('~') || name.size() < start.size() + 2) continue;
        const std::string_view digits = name.substr(start.size(), name.size() - start.size() - 1);
        // Names such as "a.swf.~01~" or "a.swf.~x~" are not counted as numbered backups.
        if (digits.front() == '0' || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
        if (digits.size() > 18) continue;  // no folder holds that many
        unsigned long number = 0;
        for (const char c : digits) number = number * 10 + static_cast<unsigned long>(c - '0');
        highest = std::max(highest, number);
    }
    closedir(folder);
    return highest;
}

std::string backupNameOf(const std::string& path, const BackupChoice& choice) {
    switch (choice.control) {
        case BackupChoice::Control::None:
            return "";
        case BackupChoice::Control::Simple:
            return path + choice.suffix;
        case BackupChoice::Control::Numbered:
            // Gaps are not filled: with ~1~ and ~3~ there, the next name ends in ~4~.
            return path + ".~" + std::to_string(highestNumberedBackup(path) + 1) + "~";
        case BackupChoice::Control::Existing:
            break;
    }
    // Existing scans once and uses the result both to choose the form and to number the name.
    const unsigned long highest = highestNumberedBackup(path);
    return highest == 0 ? path + choice.suffix : path + ".~" + std::to_string(highest + 1) + "~";
}

bool hasBackup(const std::string& path, const BackupChoice& choice) {
    switch (choice.control) {
        case BackupChoice::Control::None:
            return true;
        case BackupChoice::Control::Simple:
            return exists(path + choice.suffix);
        case BackupChoice::Control::Numbered:
            return highestNumberedBackup(path) > 0;
        case BackupChoice::Control::Existing:
            break;
    }
    // Under Existing a backup of either form counts, since earlier runs may have made either.
    return highestNumberedBackup(path) > 0 || exists(path + choice.suffix);
}

bool isBackupEntry(const std::string& entry, const std::vector<std::string>& entries, const BackupChoice& choice) {
    // Existing goes on to the suffix test, as it uses the suffix while no numbered backup is
    // there.
    if (choice.control == BackupChoice::Control::None || choice.control == BackupChoice::Control::Numbered)
        return false;
    const std::string& suffix = choice.suffix;
    // An entry that is nothing but the suffix has no movie name before it, so it is not a backup.
    if (entry.size() <= suffix.size() || !entry.ends_with(suffix)) return false;
    // With ".bak", "a.swf.bak" is a backup only if "a.swf" is listed too. The binary search needs
    // `entries` sorted in ascending string order.
    return std::binary_search(entries.begin(), entries.end(), entry.substr(0, entry.size() - suffix.size()));
}

}  // namespace stagefit
