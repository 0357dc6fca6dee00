#include "tool/movie_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "bitstream/bit_stream.h"
#include "bitstream/posix_io.h"
#include "movie/compression.h"
#include "movie/rect.h"
#include "tool/output.h"
#include "tool/quote.h"
#include "tool/replace.h"
#include "tool/rewrite.h"
#include "tool/trace_lines.h"

namespace stagefit {

namespace {

// The movie, open for reading. Only a regular file is a movie: anything
// else is refused at once, without a read that could wait forever (a FIFO
// with no writer).
// The name "-" is standard input (see openStandardInputMovie).
struct MovieFile {
    UniqueFd fd;
    struct stat info {};
    MovieFile(const std::string& name, StopQuery stop, std::uint64_t limit) {
        if (name == "-") {
            fd = openStandardInputMovie(info, stop, limit);
            return;
        }
        fd.reset(open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        if (!fd) throwErrno("cannot open it");
        const int found = fstat(fd.get(), &info);
        if (found == 0 && S_ISDIR(info.st_mode)) throw std::runtime_error("is a folder (use -r)");
        if (found != 0 || !S_ISREG(info.st_mode)) {
            if (found == 0) throw std::runtime_error("cannot read it: not a regular file");
            throwErrno("cannot read it");
        }
        if (info.st_size > kMaxLoadSize)
            throw std::runtime_error("file is " + std::to_string(info.st_size) +
                                     " bytes; movies of 2 GiB or more are not supported");
        posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
};

// The warnings of a movie whose new file is in place or at its output.
void warnAbout(const FileRewrite& result, const std::string& name, std::vector<std::string>& lines,
               MovieReport& report) {
    const auto warn = [&](const std::string& message) {
        lines.push_back("stagefit: " + quotedName(name) + ": warning: " + message);
        report.warnings.push_back(message);
    };
    if (result.droppedBytes > 0) {
        const bool one = result.droppedBytes == 1;
        warn(countOfBytes(static_cast<std::int64_t>(result.droppedBytes)) + " after the end of the " +
             compressionName(result.compression) +
             (one ? " stream is not part of the movie and was left out"
                  : " stream are not part of the movie and were left out"));
    }
    const MovieHeader& header = result.header;
    const std::string changed = describeMeaningChange(header.frameSize, header.frameSizeBits);
    if (!changed.empty())
        warn("frame rectangle stored with " + std::to_string(header.frameSizeBits) +
             "-bit fields means something else with 16-bit fields: " + changed);
}

// The new movie of a pass, written and closed, with the movie it replaces
// still open, so that the commit can check that the movie is what was read.
class MovieCommit final : public PendingCommit {
public:
    MovieCommit(std::string name, std::string path, std::unique_ptr<MovieFile> movie,
                std::unique_ptr<Replacement> replacement, const FileRewrite& result, FolderFlushes* folders,
                BackupChoice backup)
        : name_(std::move(name)),
          path_(std::move(path)),
          movie_(std::move(movie)),
          replacement_(std::move(replacement)),
          result_(result),
          folders_(folders),
          backup_(std::move(backup)) {
        replacement_->finishWriting();
    }

    Outcome commit(std::vector<std::string>& lines, MovieReport& report) override {
        // A rerun must not put the rewritten movie over the original's
        // backup: a movie that would not change keeps its file, and its
        // backups stay.
        if (result_.unchanged && hasBackup(path_, backup_)) {
            report.sizeAfter = report.sizeBefore;
            return Outcome::left;
        }
        replacement_->commit(folders_ != nullptr);
        if (folders_ != nullptr) folders_->add(path_);
        report.sizeAfter = result_.fileBytes;
        warnAbout(result_, name_, lines, report);
        return Outcome::rewritten;
    }

    // The movie, and the new file, which has no name until the commit.
    std::size_t descriptors() const noexcept override { return 2; }

private:
    std::string name_;
    std::string path_;
    std::unique_ptr<MovieFile> movie_;
    std::unique_ptr<Replacement> replacement_;  // after movie_, so gone before it
    FileRewrite result_;
    FolderFlushes* folders_;  // with --sync
    BackupChoice backup_;
};

// The new movie of a pass that goes elsewhere, written in full, to be put
// at its output; the movie stays as it is.
class OutputCommit final : public PendingCommit {
public:
    OutputCommit(std::string name, std::unique_ptr<MovieFile> movie, std::unique_ptr<Delivery> delivery,
                 const FileRewrite& result, FolderFlushes* folders, std::string output, bool makesFolders)
        : name_(std::move(name)),
          movie_(std::move(movie)),
          delivery_(std::move(delivery)),
          result_(result),
          folders_(folders),
          output_(std::move(output)),
          makesFolders_(makesFolders) {
        delivery_->finishWriting();
        movie_.reset();  // nothing of it is checked again
    }

    Outcome commit(std::vector<std::string>& lines, MovieReport& report) override {
        // An output that another program made meanwhile is not replaced.
        if (!delivery_->commit(folders_ != nullptr)) return Outcome::skipped;
        report.sizeAfter = result_.fileBytes;
        if (folders_ != nullptr && output_ != kStandardOutput) {
            // Folders made for the output have new entries in those above.
            if (makesFolders_)
                folders_->addWithFoldersAbove(output_);
            else
                folders_->add(output_);
        }
        warnAbout(result_, name_, lines, report);
        return Outcome::rewritten;
    }

    // The new file, which stays open: unnamed until the commit, or the
    // temporary file of a movie for standard output.
    std::size_t descriptors() const noexcept override { return 1; }

private:
    std::string name_;
    std::unique_ptr<MovieFile> movie_;
    std::unique_ptr<Delivery> delivery_;
    FileRewrite result_;
    FolderFlushes* folders_;  // with --sync
    std::string output_;
    bool makesFolders_;  // the folders above the output were made as needed
};

// The permission bits of a new file made for standard input: a new file's
// (0666 less the umask).
mode_t newFileMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

void pass(const std::string& name, const RunOptions& options, Trace& trace, MovieResult& result,
          PassProgress* progress) {
    const std::string path = options.followSymlinks ? followedName(name) : name;
    if (options.output != nullptr && options.skipExisting) {
        // Before the movie is read: a batch resumed after a stop goes
        // through the movies done at the cost of one lstat each.
        struct stat there {};
        if (lstat(options.output->outputFor(name).c_str(), &there) == 0) {
            result.outcome = Outcome::skipped;
            return;
        }
    }
    auto movie = std::make_unique<MovieFile>(path, options.stop, options.limits.maxMovieBytes);
    result.report.sizeBefore = static_cast<std::uint64_t>(movie->info.st_size);
    TraceLines(trace).fileSize(movie->info.st_size);
    // What the pass found, once it has ended well.
    const auto found = [&result](const FileRewrite& rewrite) {
        result.report.compression = rewrite.signature;
        result.report.shapes = rewrite.shapes;
    };
    if (options.check) {
        ByteSink nowhere = ByteSink::discard();
        const FileRewrite rewrite =
            rewriteFileAt(movie->fd.get(), movie->info.st_size, nowhere, trace, options.stop, options.limits, progress);
        found(rewrite);
        result.outcome = rewrite.unchanged ? Outcome::left : Outcome::wouldChange;
        return;
    }
    if (options.output != nullptr) {
        const std::string output = options.output->outputFor(name);
        auto delivery = std::make_unique<Delivery>(output, options.force,
                                                   options.output->makesFolders(), movie->info,
                                                   name == "-" ? newFileMode() : movie->info.st_mode, options.stop,
                                                   options.standardOutput);
        if (options.preserveTimes) delivery->preserveTimes();
        if (options.skipExisting) delivery->skipExisting();
        const FileRewrite rewrite =
            rewriteFileAt(movie->fd.get(), movie->info.st_size, delivery->sink(), trace, options.stop, options.limits,
                          progress);
        found(rewrite);
        result.pending = std::make_unique<OutputCommit>(name, std::move(movie), std::move(delivery), rewrite,
                                                       options.sync ? options.folders : nullptr, output,
                                                       options.output->makesFolders());
        result.outcome = Outcome::passed;
        return;
    }
    if (options.leftovers != nullptr) {
        // Rewritten now, the movie would go to its backup name over what
        // may be the only copy of the original, or its new bytes would.
        const std::string left = options.leftovers->beside(path);
        if (!left.empty())
            throw std::runtime_error(quotedName(left) +
                                     " was left by a run that was killed and may hold the original movie; "
                                     "nothing was changed: keep what you need of it under another name, "
                                     "remove it and run again");
    }
    auto replacement = std::make_unique<Replacement>(path, movie->fd.get(), movie->info, options.stop, options.backup);
    if (options.preserveTimes) replacement->preserveTimes();
    const FileRewrite rewrite =
        rewriteFileAt(movie->fd.get(), movie->info.st_size, replacement->sink(), trace, options.stop, options.limits,
                      progress);
    found(rewrite);
    result.pending = std::make_unique<MovieCommit>(name, path, std::move(movie), std::move(replacement), rewrite,
                                                   options.sync ? options.folders : nullptr, options.backup);
    result.outcome = Outcome::passed;
}

}  // namespace

std::string followedName(const std::string& name) {
    struct stat entry {};
    if (lstat(name.c_str(), &entry) != 0 || !S_ISLNK(entry.st_mode)) return name;
    char* resolved = realpath(name.c_str(), nullptr);
    if (resolved == nullptr) return name;
    std::string path(resolved);
    std::free(resolved);
    return path;
}

void noteFailure(MovieResult& result, const std::string& name) noexcept {
    const auto fail = [&](const char* message) noexcept {
        result.outcome = Outcome::failed;
        try {
            result.report.error = message;
            result.lines.push_back("stagefit: " + quotedName(name) + ": " + message);
        } catch (...) {
            // No memory for the line: said at once, without any, and out of
            // its turn (the name as it is: quoting it would take memory).
            result.lines.clear();
            result.lines.shrink_to_fit();
            std::fprintf(stderr, "stagefit: %s: %s\n", name.c_str(), message);
            std::fflush(stderr);
        }
    };
    try {
        throw;
    } catch (const Interrupted&) {
        result.outcome = Outcome::interrupted;
    } catch (const std::bad_alloc&) {
        fail("out of memory");
    } catch (const std::exception& e) {
        fail(e.what());
    } catch (...) {
        fail("unexpected failure");
    }
}

MovieResult runMovie(const std::string& name, const RunOptions& options, Trace& trace,
                     PassProgress* progress) noexcept {
    MovieResult result;
    try {
        pass(name, options, trace, result, progress);
    } catch (...) {
        result.pending.reset();
        noteFailure(result, name);
    }
    return result;
}

}  // namespace stagefit
