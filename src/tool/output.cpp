#include "tool/output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "bitstream/bit_stream.h"
#include "movie/movie.h"
#include "tool/process.h"
#include "tool/quote.h"
#include "tool/replace.h"

namespace stagefit {

namespace {

std::string baseName(const std::string& name) {
    std::size_t end = name.size();
    while (end > 1 && name[end - 1] == '/') --end;
    const std::size_t slash = name.rfind('/', end - 1);
    return name.substr(slash == std::string::npos ? 0 : slash + 1, end - (slash == std::string::npos ? 0 : slash + 1));
}

// The name's components without "." and empty ones, joined with "/"; an
// absolute name so loses its leading "/". Empty when a component is "..".
std::string mirrored(const std::string& name) {
    std::string out;
    for (std::size_t at = 0; at <= name.size();) {
        std::size_t stop = name.find('/', at);
        if (stop == std::string::npos) stop = name.size();
        const std::string part = name.substr(at, stop - at);
        at = stop + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return "";
        if (!out.empty()) out += '/';
        out += part;
    }
    return out;
}

// Makes the folders above `path`, as mkdir -p does.
void makeFoldersAbove(const std::string& path) {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST)
            throwErrno("cannot make the folder " + quotedName(folder));
    }
}

// What a file that is neither a regular file nor a folder is, for a
// message; null for a regular file or a folder.
const char* specialKind(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISFIFO(mode)) return "a pipe";
    if (S_ISSOCK(mode)) return "a socket";
    return nullptr;
}

[[noreturn]] void failExists(const std::string& output) {
    throw std::runtime_error(quotedName(output) + " exists; use -f to overwrite");
}

// Writes all of `fd` from its start to `out`, standard output: in pieces
// of at most kCopyPieceBytes, with the stop asked between them, and, where
// `out` takes nothing (a pipe nobody reads), in each slice of waiting.
void copyToStandardOutput(int out, int fd, std::int64_t size, StopQuery stop) {
    constexpr std::int64_t kCopyPieceBytes = std::int64_t{1} << 20;
    off_t at = 0;
    bool plain = false;  // sendfile cannot: read and write
    std::vector<char> block;
    while (at < size) {
        stopIfAsked(stop);
        const std::size_t piece = static_cast<std::size_t>(std::min(size - at, kCopyPieceBytes));
        long put = -1;
        const auto stopped = [stop] { return stop != nullptr && stop(); };
        if (!plain) {
            put = putWithin(
                out, piece, [&](std::size_t most) { return static_cast<long>(sendfile(out, fd, &at, most)); },
                stopped);
            if (put < 0 && (errno == EINVAL || errno == ENOSYS)) {
                plain = true;
                block.resize(std::size_t{1} << 16);
                continue;
            }
        } else {
            const ssize_t got = pread(fd, block.data(), std::min(piece, block.size()), at);
            if (got <= 0) throwErrno("cannot read the new movie back");
            put = putWithin(
                out, static_cast<std::size_t>(got),
                [&](std::size_t most) { return static_cast<long>(::write(out, block.data(), most)); }, stopped);
            if (put > 0) at += put;
        }
        if (put < 0 && errno == ECANCELED) throw Interrupted();
        // The reader has gone (`stagefit -c big.swf | head -c10`): the run
        // stops, and the process dies by SIGPIPE, as the caller expects.
        if (put < 0 && errno == EPIPE && stopForReaderGone()) throw Interrupted();
        if (put <= 0) {
            if (put == 0) errno = ENOSPC;
            throwErrno("cannot write the new movie to standard output");
        }
    }
}

}  // namespace

OutputPlan::OutputPlan(const Command& command, const std::vector<std::string>& names)
    : makesFolders_(command.output == Command::Output::MirrorDir || command.output == Command::Output::FlatDir) {
    std::map<std::string, std::string> claimedBy;  // output, the movie that has it
    // The files that the movies of the call are, by identity, each with the
    // first name it goes by: an output that is one of them (a name in the
    // output folder, a hard link) would, with -f, take the place of a movie
    // that its own run may not have read yet.
    const auto identity = [](const std::string& name) -> std::optional<FileId> {
        struct stat info {};
        if (name == "-" || stat(name.c_str(), &info) != 0) return std::nullopt;
        return fileIdOf(info);
    };
    std::map<FileId, std::string> movieFiles;
    const bool toFiles = command.output != Command::Output::InPlace && command.output != Command::Output::Stdout;
    if (toFiles)
        for (const std::string& name : names)
            if (const auto id = identity(name)) movieFiles.try_emplace(*id, name);
    for (const std::string& name : names) {
        if (outputs_.count(name) != 0 || refusals_.count(name) != 0) continue;
        std::string output;
        switch (command.output) {
            case Command::Output::File:
                output = command.outputPath;
                break;
            case Command::Output::Stdout:
                output = kStandardOutput;
                break;
            case Command::Output::FlatDir:
                output = command.outputPath + "/" + baseName(name);
                break;
            case Command::Output::MirrorDir: {
                const std::string inside = mirrored(name);
                if (inside.empty()) {
                    refusals_[name] = "cannot mirror a name with a '..' in it under " + quotedName(command.outputPath) +
                                      "; name it without '..'";
                    continue;
                }
                output = command.outputPath + "/" + inside;
                break;
            }
            case Command::Output::InPlace:
                continue;
        }
        // The movie itself is the delivery's to refuse, with -f too.
        if (toFiles) {
            const auto there = identity(output);
            const auto other = there ? movieFiles.find(*there) : movieFiles.end();
            if (other != movieFiles.end() && there != identity(name)) {
                refusals_[name] = "cannot write the new movie to " + quotedName(output) + ": it is " +
                                  quotedName(other->second) + ", another movie of this call";
                continue;
            }
        }
        const auto [at, first] = claimedBy.try_emplace(output, name);
        if (first || output == kStandardOutput)
            outputs_[name] = output;
        else
            refusals_[name] = "cannot write the new movie to " + quotedName(output) + ": it is the output of " +
                              quotedName(at->second) + " in this call";
    }
}

std::string OutputPlan::outputFor(const std::string& name) const {
    if (const auto refused = refusals_.find(name); refused != refusals_.end())
        throw std::runtime_error(refused->second);
    const auto found = outputs_.find(name);
    if (found == outputs_.end()) throw std::logic_error("a movie not planned");
    return found->second;
}

Delivery::Delivery(std::string output, bool force, bool makeFolders, const struct stat& movie, mode_t mode,
                   StopQuery stop, int standardOutput)
    : output_(std::move(output)),
      force_(force),
      movie_(movie),
      stop_(stop),
      standardOutput_(standardOutput),
      sink_(ByteSink::discard()) {
    if (output_ == kStandardOutput) {
        struct stat out {};
        if (fstat(standardOutput_, &out) == 0 && S_ISREG(out.st_mode) && sameFile(out, movie_))
            throw std::runtime_error("cannot write the new movie to standard output: it is the movie itself");
        fd_.reset(openUnnamedTempFile());
        if (!fd_) throw std::runtime_error(temporaryFileProblem(true, "the new movie", errno));
    } else {
        const std::string shown = quotedName(output_);
        struct stat there {};
        struct stat entry {};
        if (stat(output_.c_str(), &there) == 0) {
            if (sameFile(there, movie_))
                throw std::runtime_error("cannot write the new movie to " + shown + ": it is the movie itself");
            if (S_ISDIR(there.st_mode))
                throw std::runtime_error("cannot write the new movie to " + shown + ": it is a folder");
        }
        if (lstat(output_.c_str(), &entry) == 0) {
            // The rename would put a plain file in place of a link, a device
            // or a pipe (-f -o /dev/null run as root would remove the
            // device): only a regular file is replaced, even with -f.
            if (const char* kind = specialKind(entry.st_mode))
                throw std::runtime_error("cannot write the new movie to " + shown + ": it is " + kind +
                                         ", not a regular file");
            if (!force_) failExists(output_);
        }
        if (makeFolders) makeFoldersAbove(output_);
        fd_ = openBeside(output_, temp_, unnamed_);
        if (!fd_) throwErrno("cannot create a new file beside " + shown);
        created_ = !unnamed_;
        fchmod(fd_.get(), mode & 07777);
    }
    try {
        sink_ = ByteSink::toFile(fd_.get(), kSinkBufferBytes, stop);
    } catch (...) {
        // The destructor does not run for a constructor that throws.
        if (created_) unlink(temp_.c_str());
        throw;
    }
}

Delivery::~Delivery() {
    fd_.reset();
    if (created_ && !placed_) unlink(temp_.c_str());
}

void Delivery::finishWriting() {
    if (!fd_ || finished_) return;
    finished_ = true;
    sink_.finish();
    writeError_ = sink_.error();
    // A full TMPDIR shows only now, as writes fail: the message names the
    // folder and the way out.
    if (output_ == kStandardOutput && sink_.errorNumber() != 0)
        writeError_ = temporaryFileProblem(false, "the new movie", sink_.errorNumber());
    sink_ = ByteSink::discard();
    if (output_ == kStandardOutput) return;  // read back at commit
    if (writeError_.empty()) startWriteOut(fd_.get());
}

bool Delivery::commit(bool durable) {
    finishWriting();
    if (!writeError_.empty()) throw std::runtime_error(writeError_);
    if (output_ == kStandardOutput) {
        struct stat written {};
        if (fstat(fd_.get(), &written) != 0) throwErrno("cannot read the new movie back");
        copyToStandardOutput(standardOutput_, fd_.get(), written.st_size, stop_);
        return true;
    }
    if (preserveTimes_) keepTimes(fd_.get(), movie_, durable);
    if (durable && retryInterrupted([&] { return fdatasync(fd_.get()); }) != 0)
        throwErrno("cannot write the new movie");
    nameAndClose(fd_, temp_, unnamed_, created_, placed_, "cannot put the new movie at " + quotedName(output_));
    // Without -f, the name must still be free: no rename over a file that
    // another program made meanwhile.
    int placed = force_ ? std::rename(temp_.c_str(), output_.c_str())
                        : renameat2(AT_FDCWD, temp_.c_str(), AT_FDCWD, output_.c_str(), RENAME_NOREPLACE);
    if (placed != 0 && !force_ && (errno == EINVAL || errno == ENOSYS)) {
        // A file system without that rename: a second name, then the first
        // one goes.
        placed = link(temp_.c_str(), output_.c_str());
        if (placed == 0) unlink(temp_.c_str());
    }
    if (placed != 0) {
        const int saved = errno;
        unlink(temp_.c_str());
        placed_ = true;  // nothing left to remove
        if (saved == EEXIST && skipExisting_) return false;
        if (saved == EEXIST) failExists(output_);
        errno = saved;
        throwErrno("cannot put the new movie at " + quotedName(output_));
    }
    placed_ = true;
    return true;
}

UniqueFd openStandardInputMovie(struct stat& info, StopQuery stop, std::uint64_t limit) {
    if (fstat(STDIN_FILENO, &info) != 0) throwErrno("cannot read standard input");
    if (S_ISREG(info.st_mode)) {
        UniqueFd copy(fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
        if (!copy) throwErrno("cannot read standard input");
        return copy;
    }
    UniqueFd spill(openUnnamedTempFile());
    if (!spill) throw std::runtime_error(temporaryFileProblem(true, "the movie from standard input", errno));
    std::vector<char> block(std::size_t{1} << 18);
    std::uint64_t size = 0;
    // The first bytes, until they are enough to say whether this is a movie
    // at all: what is none is refused there, not copied whole first.
    std::uint8_t first[3];
    for (;;) {
        // A stop is seen within a fifth of a second while no byte comes
        // (a read would wait through the signal that asks for it).
        stopIfAsked(stop);
        pollfd ready{STDIN_FILENO, POLLIN, 0};
        const int polled = poll(&ready, 1, 200);
        if (polled == 0 || (polled < 0 && errno == EINTR)) continue;
        const ssize_t got = ::read(STDIN_FILENO, block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throwErrno("cannot read standard input");
        if (got == 0) break;
        if (size < sizeof first) {
            const std::size_t n = std::min(sizeof first - size, static_cast<std::size_t>(got));
            std::memcpy(first + size, block.data(), n);
            requireSignatureStart(first, size + n);
        }
        size += static_cast<std::uint64_t>(got);
        if (size > limit) {
            if (limit >= static_cast<std::uint64_t>(kMaxLoadSize))
                throw std::runtime_error("standard input holds 2 GiB or more; movies of 2 GiB or more are not supported");
            throw std::length_error("standard input holds more than " + std::to_string(limit) +
                                    " bytes, over the limit of " + std::to_string(limit) + " bytes");
        }
        for (ssize_t off = 0; off < got;) {
            const ssize_t put = ::write(spill.get(), block.data() + off, static_cast<std::size_t>(got - off));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0)
                throw std::runtime_error(
                    temporaryFileProblem(false, "the movie from standard input", put == 0 ? ENOSPC : errno));
            off += put;
        }
    }
    if (fstat(spill.get(), &info) != 0) throwErrno("cannot read standard input");
    return spill;
}

}  // namespace stagefit
