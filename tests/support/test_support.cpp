/*
 * Builds movie bytes by hand, runs the rewrite in memory or the built binary in a child process,
 * and gathers what the tests compare. Each start of the binary goes through startChild, which
 * forks, enters the folder, calls a hook and execs. runChild adds the wait and runCaptured the two
 * captured streams; runTool and runWithSteps build on that, runArranged on runChild alone.
 * startTool does not wait, so its pid has to go to endWithin to be reaped. Runs as another user
 * share one copy of the binary, made by the test process on first use.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "tool/trace.h"
#include "tool/rewrite.h"

namespace testsupport {

// Whitespace is dropped before the digits are paired, so it may stand anywhere, even inside a
// byte: "4 65 7" gives 46 57.
Bytes hex(std::string_view text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) digits += c;
    // A last digit without a partner is left out: "46 5" gives only 0x46.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Values wrap past 255: filled(3, 254) gives 254, 255, 0.
Bytes filled(std::size_t n, std::uint8_t first) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
}

Bytes noise(std::size_t n) {
    Bytes out(n);
    // The fixed seed makes each call give the same bytes, so a shorter result is a prefix of a
    // longer one.
    std::uint32_t x = 12345;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        // The top byte is kept because the low bits of such a sequence repeat soon: with a modulus
        // of 2^32 the lowest byte has a period of at most 256, which would compress well.
        b = static_cast<std::uint8_t>(x >> 24);
    }
    return out;
}

::testing::AssertionResult sameBytes(const Bytes& expected, const Bytes& actual) {
    if (expected == actual) return ::testing::AssertionSuccess();
    // When one side is a prefix of the other, this stops at the shorter size; the offset then
    // names the first missing byte and only the longer side shows a bracketed one.
    std::size_t at = 0;
    while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
    auto around = [at](const Bytes& b) {
        std::ostringstream s;
        // Up to four bytes before the difference and seven after it are shown. The test keeps the
        // unsigned subtraction from wrapping when the difference is at offset 0 to 3.
        const std::size_t from = at >= 4 ? at - 4 : 0;
        for (std::size_t i = from; i < b.size() && i < at + 8; ++i) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%02X", b[i]);
            s << (i == at ? "[" : " ") << buf << (i == at ? "]" : "");
        }
        return s.str();
    };
    return ::testing::AssertionFailure()
           << "bytes differ at offset " << at << " (expected " << expected.size()
           << " bytes, got " << actual.size() << ")\n  expected:" << around(expected)
           << "\n  actual:  " << around(actual);
}

Bytes packRect(int nbits, std::uint32_t xmin, std::uint32_t xmax, std::uint32_t ymin,
               std::uint32_t ymax) {
    std::vector<bool> bits;
    // Appends the low n bits of v, highest first; bits of v above those are dropped, so a value
    // too wide for its field is cut.
    auto put = [&bits](std::uint32_t v, int n) {
        for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1u);
    };
    // The width itself takes five bits, so nbits can be at most 31.
    put(static_cast<std::uint32_t>(nbits), 5);
    for (std::uint32_t v : {xmin, xmax, ymin, ymax}) put(v, nbits);
    // Rounds up to whole bytes, the spare bits staying 0: nbits 10 gives 5 + 4 * 10 = 45 bits, so
    // 6 bytes with 3 bits of padding.
    Bytes out((bits.size() + 7) / 8, 0);
    // Bit 0 is the highest bit of byte 0; bit 9, for one, goes to byte 1 with mask 0x40.
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i]) out[i / 8] = static_cast<std::uint8_t>(out[i / 8] | (0x80 >> (i % 8)));
    return out;
}

Bytes shortTag(int code, const Bytes& body) {
    // The code sits above a six-bit length: code 1 with a body of 3 bytes gives 67, written 43 00.
    // The body must be at most 62 bytes, since 63 marks the long form and 64 would carry into the
    // code.
    const unsigned v = static_cast<unsigned>(code) * 64 + static_cast<unsigned>(body.size());
    return concat({{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}, body});
}

Bytes longTag(int code, const Bytes& body) {
    // A length field of 63 announces the four-byte length that follows, low byte first. A body of
    // any size may take this form, even one short enough for shortTag.
    const unsigned v = static_cast<unsigned>(code) * 64 + 63;
    const auto n = static_cast<std::uint32_t>(body.size());
    return concat({{static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                    static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                    static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)},
                   body});
}

Bytes movie(const Bytes& rect, const std::vector<Bytes>& tags, std::string_view signature,
            std::uint8_t version, std::uint32_t rateAndCount) {
    Bytes out(signature.begin(), signature.end());
    out.push_back(version);
    // Holds the place of the length, which is known only when the tags are in. It lands at offsets
    // 4 to 7 only if the signature is three bytes long.
    out.insert(out.end(), 4, 0);
    out.insert(out.end(), rect.begin(), rect.end());
    for (int k = 0; k < 4; ++k) out.push_back(static_cast<std::uint8_t>(rateAndCount >> (8 * k)));
    for (const Bytes& t : tags) out.insert(out.end(), t.begin(), t.end());
    // The length counts the whole file, these four bytes included, and is written low byte first.
    const auto n = static_cast<std::uint32_t>(out.size());
    for (int k = 0; k < 4; ++k) out[4 + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(n >> (8 * k));
    return out;
}

const Bytes& exampleMovie() {
    // Built on the first call and kept until exit, so the returned reference stays valid and does
    // not depend on the order in which other statics are set up.
    static const Bytes bytes = hex(
        "46 57 53 0A 23 00 00 00 50 00 C8 00 09 60 00 18 01 00 0B 08 01 00 48 50 F0 14 6E 00 00 00"
        " 00 40 00 00 00");
    return bytes;
}

const Bytes& exampleOutput() {
    static const Bytes bytes = hex(
        "46 57 53 0A 29 00 00 00 80 00 00 0C 80 00 00 09 60 00 18 01 00 0E 08 01 00 80 00 00 0C 80"
        " 00 00 09 60 00 00 00 40 00 00 00");
    return bytes;
}

Walk walkTags(const Bytes& m) {
    Walk walk;
    // Byte 8 is the first of the rectangle, and its top five bits give the field width needed to
    // find the first tag.
    if (m.size() < 9) return {false, {}};
    // With 0x50 in byte 8 the width is 10, so the rectangle has 45 bits or 6 bytes, and the first
    // tag starts at 8 + 6 + 4 = 18.
    const std::size_t rectBits = 5 + 4 * static_cast<std::size_t>(m[8] >> 3);
    std::size_t pos = 8 + (rectBits + 7) / 8 + 4;
    if (pos > m.size()) return {false, {}};
    // Goes on to the end of the buffer whatever codes it meets, so bytes after a tag of code 0 are
    // read as tags too. On a failure the tags read so far are still returned.
    while (pos < m.size()) {
        if (m.size() - pos < 2) return {false, walk.tags};
        const unsigned v = m[pos] | static_cast<unsigned>(m[pos + 1]) << 8;
        std::uint64_t len = v & 63;
        pos += 2;
        if (len == 63) {
            if (m.size() - pos < 4) return {false, walk.tags};
            len = m[pos] | static_cast<std::uint64_t>(m[pos + 1]) << 8 |
                  static_cast<std::uint64_t>(m[pos + 2]) << 16 |
                  static_cast<std::uint64_t>(m[pos + 3]) << 24;
            pos += 4;
        }
        // pos never passes m.size(), so the subtraction cannot wrap; a body that ends exactly at
        // the end of the buffer is accepted.
        if (len > m.size() - pos) return {false, walk.tags};
        walk.tags.push_back({static_cast<int>(v >> 6), Bytes(m.begin() + static_cast<long>(pos),
                                                            m.begin() + static_cast<long>(pos + len))});
        pos += len;
    }
    return walk;
}

std::vector<std::string> TraceCapture::lines() { return splitLines(trace_.text()); }

Bytes rewriteInMemory(const Bytes& input, std::vector<std::string>* trace) {
    TraceCapture capture;
    Bytes out;
    stagefit::ByteSink sink = stagefit::ByteSink::toMemory(out);
    stagefit::ByteSource in = stagefit::ByteSource::ofMemory(input.data(), input.size());
    // capture becomes the Trace& for this call through its conversion operator, which is how
    // lines() can read the trace afterwards.
    stagefit::rewriteMovie(in, sink, capture);
    if (trace != nullptr) *trace = capture.lines();
    return out;
}

TempDir::TempDir() {
    // mkdtemp replaces the six X in place, so the pattern has to be a writable string and is the
    // real path only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "stagefit-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // A test may have taken permissions from the folder, without which its entries could not be
    // listed or removed. Both calls report through ec because a destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Also catches a failed open, since the stream then stays in its failed state through the
    // write.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

namespace {

// The copy of the binary for runs as other users: a folder of mode 0755
// under /tmp (not TMPDIR, which may be private) holding the binary with
// mode 0755. Removed when the test process exits.
class SharedBinary {
public:
    // Failures here do not throw but leave a message in error_ and path_ empty, so error() has to
    // be asked before path() is used.
    SharedBinary() {
        std::string folder = "/tmp/stagefit-bin-XXXXXX";
        if (mkdtemp(folder.data()) == nullptr) {
            error_ = "cannot make a folder under /tmp for a copy of the binary";
            return;
        }
        // Set before the copy is tried, so that the destructor removes the folder when the copy
        // fails as well.
        folder_ = folder;
        const std::filesystem::path copy = folder_ / "stagefit";
        std::error_code ec;
        std::filesystem::copy_file(STAGEFIT_BIN, copy, ec);
        // mkdtemp makes the folder with mode 0700, which would shut other users out; chmod, unlike
        // a mode given at creation, is not reduced by the umask.
        if (ec || chmod(folder.c_str(), 0755) != 0 || chmod(copy.c_str(), 0755) != 0) {
            error_ = "cannot copy the binary to " + copy.string();
            return;
        }
        path_ = copy.string();
    }
    ~SharedBinary() {
        std::error_code ec;
        if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
    }
    // A second object with the same folder_ would remove the folder while the first still needs
    // it.
    SharedBinary(const SharedBinary&) = delete;
    SharedBinary& operator=(const SharedBinary&) = delete;

    const std::string& path() const { return path_; }
    const std::string& error() const { return error_; }

private:
    std::filesystem::path folder_;
    std::string path_;
    std::string error_;
};

const SharedBinary& sharedBinary() {
    static const SharedBinary binary;
    return binary;
}

}  // namespace

std::string cannotRunAs(int user) {
    if (geteuid() != 0) return "needs root to run the tool as another user";
    const SharedBinary& binary = sharedBinary();
    if (!binary.error().empty()) return binary.error();
    // The user may still be kept from it, by a /tmp mounted noexec say.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // The group has to change first: once setuid has given up root, setgid would be refused.
        // Leaving by _exit skips the static destructors, which would otherwise delete the shared
        // copy under the parent.
        if (setgid(static_cast<gid_t>(user)) != 0 || setuid(static_cast<uid_t>(user)) != 0) _exit(2);
        // access() judges by the real user id, which setuid called as root changes too, so the
        // answer is for the target user.
        _exit(access(binary.path().c_str(), X_OK) == 0 ? 0 : 1);
    }
    int raw = 0;
    // A failed fork is tested first, as waitpid(-1) would wait for any child of the test process.
    if (child < 0 || waitpid(child, &raw, 0) != child || !WIFEXITED(raw) || WEXITSTATUS(raw) != 0)
        return "user " + std::to_string(user) + " cannot start " + binary.path();
    return "";
}

namespace {

// Starts `bin` with `args` in `dir`, `arrange` run in the child once it is
// there, before the exec. The argument vector is made before the fork: a
// test may have threads, and one of them may hold the allocator's lock at
// the fork, which the child would then wait for for ever (met under the
// sanitizers, whose thread start and end take their own locks).
pid_t startChild(std::string bin, const std::vector<std::string>& args, const std::filesystem::path& dir,
                 const std::function<void()>& arrange) {
    // execv wants pointers to writable strings, so the arguments are copied; the pointers hold
    // because the copies are not changed afterwards.
    std::vector<std::string> copies = args;
    std::vector<char*> argv{bin.data()};
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Output still buffered would be duplicated into the child's memory by the fork.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // Comes before arrange, so relative paths used there are taken from dir. A failed chdir
        // and a failed exec both end with 127.
        if (chdir(dir.c_str()) != 0) _exit(127);
        // Called without a test, and an empty std::function would throw here, so callers must pass
        // one that can be called.
        arrange();
        execv(bin.c_str(), argv.data());
        _exit(127);
    }
    return child;
}

Ending endingOf(int raw) {
    if (WIFSIGNALED(raw)) return diedBy(WTERMSIG(raw));
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, 0};
}

// Runs `bin` as startChild does, and returns how it ended.
Ending runChild(std::string bin, const std::vector<std::string>& args, const std::filesystem::path& dir,
             const std::function<void()>& arrange) {
    const pid_t child = startChild(std::move(bin), args, dir, arrange);
    int raw = 0;
    // A default Ending has status -1 and signal 0, which equals neither a real exit status nor a
    // death by signal.
    if (child < 0 || waitpid(child, &raw, 0) != child) return {};
    return endingOf(raw);
}

// Runs `bin` as runChild does, with its standard output and error captured.
RunResult runCaptured(const std::string& bin, const std::vector<std::string>& args,
                      const std::filesystem::path& dir, const std::function<void()>& arrange) {
    // Unnamed at once: a test binary killed while the tool runs (a time
    // limit) leaves no file behind, and one that a runaway tool fills goes
    // with the last process that holds it.
    char outName[] = "/tmp/stagefit-out-XXXXXX";
    char errName[] = "/tmp/stagefit-err-XXXXXX";
    const int outFd = mkstemp(outName);
    const int errFd = mkstemp(errName);
    unlink(outName);
    unlink(errName);
    RunResult result;
    // Files rather than pipes take the output, so the tool cannot block on a full pipe while the
    // parent only waits.
    result.status = runChild(bin, args, dir, [&] {
        dup2(outFd, 1);
        dup2(errFd, 2);
        if (arrange) arrange();
    });
    // The child wrote through duplicates that share this descriptor's offset, which now stands
    // after its output; contentOf reads from 0 regardless.
    result.out = contentOf(outFd);
    result.err = contentOf(errFd);
    close(outFd);
    close(errFd);
    return result;
}

}  // namespace

std::string contentOf(int fd) {
    std::string text;
    char block[65536];
    for (off_t at = 0;;) {
        const ssize_t got = pread(fd, block, sizeof block, at);
        // End of file and a read error both end the loop, with the text read so far.
        if (got <= 0) return text;
        text.append(block, static_cast<std::size_t>(got));
        at += got;
    }
}

std::size_t heapInUse() {
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
}

Ending diedBy(int signal) { return {-1, signal}; }

std::ostream& operator<<(std::ostream& out, const Ending& ending) {
    // The signal decides, since exitStatus is just -1 when there is one.
    if (ending.signal != 0) return out << "death by signal " << ending.signal << " (" << strsignal(ending.signal) << ")";
    return out << "exit status " << ending.exitStatus;
}

RunResult runTool(const std::vector<std::string>& args, const std::filesystem::path& dir,
                  long fileSizeLimit, long memoryLimit, int user, bool defaultSignals) {
    // Chosen before the fork: the copy is made once, by the test process.
    std::string bin = STAGEFIT_BIN;
    if (user >= 0 && sharedBinary().error().empty()) bin = sharedBinary().path();
    return runCaptured(bin, args, dir, [&] {
        if (fileSizeLimit > 0) {
            // An ignored signal stays ignored across the exec, so a write past the limit fails
            // with EFBIG instead of ending the tool. SIG_DFL is set explicitly in case the test
            // process ignores it.
            std::signal(SIGXFSZ, defaultSignals ? SIG_DFL : SIG_IGN);
            // The limit counts for the captured standard output and error as well, because those
            // are regular files.
            const rlimit limit{static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        if (memoryLimit > 0) {
            const rlimit limit{static_cast<rlim_t>(memoryLimit), static_cast<rlim_t>(memoryLimit)};
            setrlimit(RLIMIT_AS, &limit);
        }
        // Group before user, as root is needed for both. Status 126 tells this failure from the
        // 127 of startChild.
        if (user >= 0 && (setgid(static_cast<gid_t>(user)) != 0 || setuid(static_cast<uid_t>(user)) != 0))
            _exit(126);
    });
}

RunResult runWithSteps(const std::vector<std::string>& args, const std::filesystem::path& dir,
                       const std::map<std::string, std::string>& settings, const std::function<void()>& arrange) {
    // Set in the test process and inherited through fork and execv; the preload acts on programs
    // started from now on, not on the process already running. The names are unset after the run
    // so that later children start without them.
    setenv("LD_PRELOAD", STAGEFIT_KILL_AT_STEP, 1);
    for (const auto& [variable, value] : settings) setenv(variable.c_str(), value.c_str(), 1);
    const auto run = runCaptured(STAGEFIT_BIN, args, dir, arrange);
    unsetenv("LD_PRELOAD");
    for (const auto& [variable, value] : settings) unsetenv(variable.c_str());
    return run;
}

RunResult runWithSteps(const std::string& name, const std::filesystem::path& dir,
                       const std::map<std::string, std::string>& settings) {
    return runWithSteps(std::vector<std::string>{name}, dir, settings);
}

Ending runArranged(const std::vector<std::string>& args, const std::filesystem::path& dir,
                const std::function<void()>& arrange) {
    return runChild(STAGEFIT_BIN, args, dir, [&arrange] {
        arrange();
        // Comes after arrange so that it has the last word; an ignored SIGPIPE would otherwise be
        // inherited through the exec.
        std::signal(SIGPIPE, SIG_DFL);
    });
}

pid_t startTool(const std::vector<std::string>& args, const std::filesystem::path& dir,
                const std::function<void()>& arrange) {
    return startChild(STAGEFIT_BIN, args, dir, arrange);
}

std::optional<Ending> endWithin(pid_t child, std::chrono::milliseconds within) {
    // The steady clock keeps the limit right when the system time is changed.
    const auto until = std::chrono::steady_clock::now() + within;
    int raw = 0;
    while (std::chrono::steady_clock::now() < until) {
        // With WNOHANG waitpid returns 0 while the child still runs, so this polls about every 10
        // ms.
        if (waitpid(child, &raw, WNOHANG) == child) return endingOf(raw);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child has not been reaped, so its pid cannot have passed to another process. One that
    // ended after the last poll is still reported as not ended in time.
    kill(child, SIGKILL);
    waitpid(child, &raw, 0);
    return std::nullopt;
}

Snapshot snapshot(const std::filesystem::path& dir) {
    Snapshot out;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        // Lexically: relative() would resolve a symbolic link to its target's name.
        const std::string name = entry.path().lexically_relative(dir);
        // is_directory follows symbolic links, so a link to a folder is recorded as a folder and a
        // link to a file with its target's bytes. A file that cannot be read makes readFile throw.
        out[name] = entry.is_directory() ? std::nullopt : std::optional<Bytes>(readFile(entry.path()));
    }
    return out;
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty line, but empty lines between others are kept: "a\n\nb\n"
    // gives "a", "" and "b", and empty text gives nothing.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

}  // namespace testsupport
