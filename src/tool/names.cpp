#include "tool/names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "bitstream/posix_io.h"
#include "tool/backup.h"
#include "tool/quote.h"

namespace stagefit {

namespace {

std::string problem(const std::string& name, const std::string& what, int error) {
    return "stagefit: " + quotedName(name) + ": " + what + ": " + std::strerror(error);
}

// The names in a folder, sorted, without . and ..
bool folderEntries(const std::string& folder, std::vector<std::string>& entries, int& error) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        error = errno;
        return false;
    }
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") entries.emplace_back(name);
        errno = 0;
    }
    error = errno;
    closedir(dir);
    std::sort(entries.begin(), entries.end());
    return error == 0;
}

// The output folder of the call (--output-dir-*), which a walk never enters:
// its files are the call's own outputs, and a second call would nest them
// one level deeper each time (out/out/a.swf).
struct Walk {
    NameList& list;
    bool skipsOutputs = false;
    FileId outputs;
    // The backups made in place, which are not movies however they end.
    const BackupChoice* backups = nullptr;
};

void walk(const std::string& folder, Walk& walker) {
    NameList& list = walker.list;
    std::vector<std::string> entries;
    int error = 0;
    if (!folderEntries(folder, entries, error)) {
        list.problems.push_back(problem(folder, "cannot read the folder", error));
        if (entries.empty()) return;
    }
    const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
    for (const std::string& entry : entries) {
        const std::string path = prefix + entry;
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0) {
            // Gone since it was listed: nothing to take. Anything else (a
            // folder that may be listed but not searched, a name longer
            // than the system takes) would leave a movie out unseen.
            if (errno != ENOENT) list.problems.push_back(problem(path, "cannot examine it", errno));
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            if (!walker.skipsOutputs || fileIdOf(info) != walker.outputs) walk(path, walker);
        }
        else if (S_ISREG(info.st_mode) && isMovieName(entry) &&
                 (walker.backups == nullptr || !isBackupEntry(entry, entries, *walker.backups)))
            list.names.push_back(path);
        else if (!S_ISREG(info.st_mode) && isMovieName(entry))
            ++list.notRegular;
    }
}

void take(const std::string& name, bool recursive, Walk& walker) {
    struct stat info {};
    if (recursive && name != "-" && stat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        if (!walker.skipsOutputs || fileIdOf(info) != walker.outputs) walk(name, walker);
    } else {
        walker.list.names.push_back(name);
    }
}

// The whole of a --files-from list, or false with errno set.
bool readList(const std::string& from, std::string& text) {
    const bool standardInput = from == "-";
    const int fd = standardInput ? STDIN_FILENO : open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    char block[65536];
    ssize_t got = 0;
    while ((got = ::read(fd, block, sizeof block)) != 0) {
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) break;
        text.append(block, static_cast<std::size_t>(got));
    }
    const int error = errno;
    if (!standardInput) close(fd);
    errno = error;
    return got == 0;
}

}  // namespace

bool isMovieName(const std::string& name) {
    if (name.size() < 4) return false;
    const std::string_view end = std::string_view(name).substr(name.size() - 4);
    return end[0] == '.' && (end[1] | 0x20) == 's' && (end[2] | 0x20) == 'w' && (end[3] | 0x20) == 'f';
}

NameList collectNames(const Command& command) {
    NameList list;
    Walk walker{list, false, {}, &command.backup};
    struct stat outputs {};
    if ((command.output == Command::Output::MirrorDir || command.output == Command::Output::FlatDir) &&
        stat(command.outputPath.c_str(), &outputs) == 0 && S_ISDIR(outputs.st_mode)) {
        walker.skipsOutputs = true;
        walker.outputs = fileIdOf(outputs);
    }
    for (const std::string& name : command.files) take(name, command.recursive, walker);
    const char end = command.null ? '\0' : '\n';
    for (const std::string& from : command.filesFrom) {
        std::string text;
        const std::string listName = from == "-" ? "standard input" : from;
        if (!readList(from, text)) {
            list.problems.push_back(problem(listName, "cannot read the list of names", errno));
            continue;
        }
        // Names end with NUL only under -0: read a line at a time, a list
        // from `find -print0` would be one name that the system cuts at its
        // first NUL, and one movie of the list would be taken for all.
        if (!command.null && text.find('\0') != std::string::npos) {
            list.problems.push_back("stagefit: " + quotedName(listName) +
                                    ": the list of names holds NUL bytes; use -0 (--null) for names that end with NUL");
            continue;
        }
        for (std::size_t at = 0; at < text.size();) {
            std::size_t stop = text.find(end, at);
            if (stop == std::string::npos) stop = text.size();
            // A list names files: its "-" is the file of that name, which
            // the run would otherwise take for standard input.
            if (stop == at + 1 && text[at] == '-')
                take("./-", command.recursive, walker);
            else if (stop > at)
                take(text.substr(at, stop - at), command.recursive, walker);
            at = stop + 1;
        }
    }
    return list;
}

}  // namespace stagefit
