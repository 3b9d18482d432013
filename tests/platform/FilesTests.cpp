/*
 * Checks the file helpers against the real file system: standard folders, extended attributes,
 * atomic writes, capped reads, and file dates and status. Tests work in a TempFolder, or change
 * the environment through ScopedEnv, and both undo their work at the end of the scope. Results are
 * often compared with an independent view, such as getfattr, setfattr, stat or a plain stream, so
 * that an error made alike in reading and writing still shows. Some tests change state of the
 * whole process (environment, umask, file-size limit, signal action) and must put it back before
 * others run.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/Files.h"

using namespace platform;
using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

// Creates a folder of its own for one test and removes it with everything in it at the end of the
// scope, also when an assertion leaves the test early.
class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "tv-files-XXXXXX").string();
        // mkdtemp replaces the X's in the string's own buffer, which is why pattern is not const.
        path_ = mkdtemp(pattern.data());
    }
    ~TempFolder() {
        // With an error_code, remove_all reports failure without throwing; an exception leaving a
        // destructor would end the process.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Sets (or with nullopt unsets) one environment variable for the scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        // Copied before the variable is changed, because the text getenv points to may not survive
        // a setenv.
        if (const char* old = std::getenv(name)) old_ = old;
        value ? setenv(name, value->c_str(), 1) : unsetenv(name);
    }
    // A variable that did not exist is unset again and not left empty. Nested scopes for one
    // variable unwind in reverse order, so the outermost value comes back last.
    ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

  private:
    // Just the pointer is kept, so the name must outlive the object; the callers pass literals.
    const char* name_;
    std::optional<std::string> old_;
};

// Runs a shell command; its standard output, and its exit status in `status`.
std::string run(const std::string& command, int* status = nullptr) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    // If no shell could be started, the output is empty and status keeps the value the caller gave
    // it.
    if (!pipe) return output;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
    int result = pclose(pipe);
    // pclose returns a wait status, not an exit code. A command ended by a signal has no exit code
    // and gives -1.
    if (status) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return output;
}

// Keeps a path with spaces, such as "App 2014-03-05 09-07.log", one word for the shell. The path
// must not contain a single quote itself.
std::string quoted(const std::string& path) {
    return "'" + path + "'";
}

// The stream is a temporary that closes at the end of the statement, so the text is in the file by
// the time this returns.
void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty text, so a check for empty contents does not
// prove that the file exists.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// What getfattr reads for the item itself (-h: not a link's target), as hex ("0x" for an
// empty value); empty when it has no such attribute.
std::string getfattrHex(const std::string& path, const std::string& systemName) {
    int status = 0;
    // The error output is dropped because a missing attribute is an expected answer here; the exit
    // status tells it apart.
    std::string out = run("getfattr -h -e hex --absolute-names -n " + systemName + " " +
                              quoted(path) + " 2>/dev/null",
                          &status);
    if (status != 0) return {};
    size_t at = out.find(systemName + "=");
    if (at == std::string::npos) return {};
    // getfattr prints a comment line with the path before the attribute. For a line "user.a=0x31"
    // this keeps "0x31" and the line ends that follow, which are then trimmed.
    std::string value = out.substr(at + systemName.size() + 1);
    while (!value.empty() && (value.back() == '\n')) value.pop_back();
    return value;
}

// ---------------------------------------------------------------------------------------
// Standard folders

struct XdgCase {
    // Each case pairs a variable with the function that reads it and the default folder below
    // HOME.
    const char* variable;
    std::string (*folder)();
    const char* belowHome;
};

TEST(StandardPathsTest, XdgFoldersTakeAbsoluteVariablesElseTheHomeDefault) {
    const XdgCase cases[] = {
        {"XDG_CONFIG_HOME", configHome, ".config"},
        {"XDG_DATA_HOME", dataHome, ".local/share"},
        {"XDG_STATE_HOME", stateHome, ".local/state"},
        {"XDG_CACHE_HOME", cacheHome, ".cache"},
    };
    // A fixed home makes the defaults predictable: with XDG_CONFIG_HOME unset, configHome() must
    // give "/home/tester/.config".
    ScopedEnv home("HOME", "/home/tester");
    for (const XdgCase& c : cases) {
        SCOPED_TRACE(c.variable);
        {
            // The slash at the end is dropped, so callers can append "/name" without doubling it.
            ScopedEnv set(c.variable, "/custom/place/");
            EXPECT_EQ(c.folder(), "/custom/place");
        }
        {
            // A relative path would depend on the current folder, so it counts as not set, just
            // like an empty value.
            ScopedEnv relative(c.variable, "relative/place");
            EXPECT_EQ(c.folder(), std::string("/home/tester/") + c.belowHome);
        }
        {
            ScopedEnv empty(c.variable, "");
            EXPECT_EQ(c.folder(), std::string("/home/tester/") + c.belowHome);
        }
        ScopedEnv unset(c.variable, std::nullopt);
        EXPECT_EQ(c.folder(), std::string("/home/tester/") + c.belowHome);
    }
}

TEST(StandardPathsTest, HomeFallsBackToThePasswordDatabase) {
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    passwd* entry = getpwuid(getuid());
    ASSERT_NE(entry, nullptr);
    // The three kinds of unusable HOME: not set, empty and relative. In each case the home comes
    // from the user's password entry, and the XDG defaults follow it.
    for (std::optional<std::string> home :
         {std::optional<std::string>(), std::optional(""s), std::optional("not/absolute"s)}) {
        ScopedEnv unset("HOME", home);
        EXPECT_EQ(homeDirectory(), entry->pw_dir);
        EXPECT_EQ(configHome(), std::string(entry->pw_dir) + "/.config");
    }
}

TEST(StandardPathsTest, TemporaryAndRuntimeFolders) {
    {
        ScopedEnv tmp("TMPDIR", "/var/tmp/");
        EXPECT_EQ(temporaryDirectory(), "/var/tmp");
        // Without a runtime folder of its own the temporary folder serves, and that still follows
        // TMPDIR, whose override is in force until the end of this block.
        ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
        EXPECT_EQ(runtimeDir(), "/var/tmp");
    }
    {
        ScopedEnv tmp("TMPDIR", "relative");
        EXPECT_EQ(temporaryDirectory(), "/tmp");
    }
    ScopedEnv tmp("TMPDIR", std::nullopt);
    EXPECT_EQ(temporaryDirectory(), "/tmp");
    ScopedEnv runtime("XDG_RUNTIME_DIR", "/run/user/4242");
    EXPECT_EQ(runtimeDir(), "/run/user/4242");
}

TEST(StandardPathsTest, ExecutableDirectoryHoldsTheRunningProgram) {
    std::string folder = executableDirectory();
    ASSERT_FALSE(folder.empty());
    // glibc sets this name to the last path component of the program's call, so the folder and the
    // name together must lead to the running test.
    EXPECT_TRUE(fs::is_regular_file(folder + "/" + program_invocation_short_name)) << folder;
}

TEST(StandardPathsTest, ResourceDirectoryPrefersOverrideThenInstalledThenSourceTree) {
    {
        ScopedEnv forced("TEVALO_RESOURCES", "/opt/tevalo-resources");
        EXPECT_EQ(resourceDirectory(), "/opt/tevalo-resources");
    }
    ScopedEnv unset("TEVALO_RESOURCES", std::nullopt);
    // The build tree has no share/tevalo beside the test: the source tree's folder it is.
    const fs::path installed = fs::path(executableDirectory()).parent_path() / "share" / "tevalo";
    // A precondition as much as a check: a folder left at this place would win over the source
    // tree and make the next expectation fail.
    ASSERT_FALSE(fs::exists(installed)) << installed;
    EXPECT_EQ(resourceDirectory(), TEVALO_SOURCE_RESOURCE_DIR);

    // A relocated copy finds its own share/tevalo.
    struct RemoveAfterwards {
        // Holds the share folder and not just share/tevalo, since both levels may be created
        // below.
        fs::path path;
        // Being a destructor, it also runs when the test ends early; a folder left behind would
        // upset the next run.
        ~RemoveAfterwards() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } cleanup{installed.parent_path()};
    fs::create_directories(installed);
    // Compared in canonical form, so the result must be free of symbolic links and ".." parts.
    EXPECT_EQ(resourceDirectory(), fs::canonical(installed).string());
}

// ---------------------------------------------------------------------------------------
// Extended attributes

TEST(ExtendedAttributesTest, NamesWithoutNamespaceGoIntoUser) {
    // Only a known namespace followed by its dot counts as a prefix. "username" merely begins with
    // "user", so it is stored as "user.username".
    const std::pair<const char*, const char*> cases[] = {
        {"com.brevant.log.archived", "user.com.brevant.log.archived"},
        {"com.apple.FinderInfo", "user.com.apple.FinderInfo"},
        {"user.already", "user.already"},
        {"trusted.x", "trusted.x"},
        {"security.x", "security.x"},
        {"system.x", "system.x"},
        {"username", "user.username"},
    };
    for (const auto& [given, stored] : cases) EXPECT_EQ(xattrSystemName(given), stored) << given;
}

TEST(ExtendedAttributesTest, SetGetRemoveRoundTripMatchesGetfattr) {
    TempFolder folder;
    const std::string file = folder / "App 2014-03-05 09-07.log";
    writeText(file, "log");

    // Absent is a state of its own, apart from failed: the file is there but has no such
    // attribute.
    EXPECT_TRUE(getXattr(file, "com.brevant.log.archived").absent());
    // An empty value is a value. The attribute must then read as present with no bytes, so its
    // mere existence can serve as a mark.
    EXPECT_EQ(setXattr(file, "com.brevant.log.archived", "").state, XattrChange::State::Done);
    XattrValue empty = getXattr(file, "com.brevant.log.archived");
    EXPECT_TRUE(empty.present());
    EXPECT_TRUE(empty.bytes.empty());
    EXPECT_EQ(getfattrHex(file, "user.com.brevant.log.archived"), "0x");

    // Binary value: NUL and high bytes survive.
    const std::vector<uint8_t> finderInfo = {0x00, 0x01, 0xff, 0x80, 0x00, 'T', 'E', 'X', 'T'};
    ASSERT_EQ(setXattr(file, "com.apple.FinderInfo", finderInfo).state, XattrChange::State::Done);
    EXPECT_EQ(getXattr(file, "com.apple.FinderInfo").bytes, finderInfo);
    // The nine bytes in order; the last four, 54 45 58 54, are the letters TEXT.
    EXPECT_EQ(getfattrHex(file, "user.com.apple.FinderInfo"), "0x0001ff800054455854");

    // Replacing keeps one value; removing twice is no error.
    ASSERT_EQ(setXattr(file, "com.apple.FinderInfo", "0.500000").state, XattrChange::State::Done);
    EXPECT_EQ(getXattr(file, "com.apple.FinderInfo").bytes, bytes("0.500000"));
    EXPECT_EQ(removeXattr(file, "com.apple.FinderInfo").state, XattrChange::State::Done);
    EXPECT_EQ(getfattrHex(file, "user.com.apple.FinderInfo"), "");
    EXPECT_EQ(removeXattr(file, "com.apple.FinderInfo").state, XattrChange::State::Done);
    EXPECT_TRUE(getXattr(file, "com.apple.FinderInfo").absent());
}

TEST(ExtendedAttributesTest, ReadsWhatSetfattrWrote) {
    TempFolder folder;
    const std::string file = folder / "f";
    writeText(file, "");
    // Written by another program, so this tests reading on its own. setfattr takes 0.250000 as
    // plain text, since it starts with neither of its prefixes for encoded values, 0x and 0s.
    ASSERT_EQ(
        system(("setfattr -n user.com.apple.progress.fractionCompleted -v 0.250000 " + quoted(file))
                   .c_str()),
        0);
    EXPECT_EQ(getXattr(file, "com.apple.progress.fractionCompleted").bytes, bytes("0.250000"));
}

TEST(ExtendedAttributesTest, ListGivesUserNamesWithoutPrefix) {
    TempFolder folder;
    const std::string file = folder / "f";
    writeText(file, "");
    EXPECT_TRUE(listXattrs(file).names.empty());
    ASSERT_EQ(setXattr(file, "com.brevant.log.archived", "").state, XattrChange::State::Done);
    ASSERT_EQ(setXattr(file, "user.a", "1").state, XattrChange::State::Done);
    // Without its prefix this one would read as the security namespace: it keeps it.
    ASSERT_EQ(setXattr(file, "user.security.b", "2").state, XattrChange::State::Done);

    XattrNames listed = listXattrs(file);
    ASSERT_FALSE(listed.failed());
    // The kernel promises no order for the names, so they are sorted before the comparison.
    std::sort(listed.names.begin(), listed.names.end());
    EXPECT_EQ(listed.names,
              (std::vector<std::string>{"a", "com.brevant.log.archived", "user.security.b"}));
    // A listed name must lead back to its attribute: "a" is looked up as "user.a", while
    // "user.security.b" is taken as it stands.
    for (const std::string& name : listed.names) EXPECT_TRUE(getXattr(file, name).present());
}

TEST(ExtendedAttributesTest, SymbolicLinksAreSkippedAndTheirTargetsUntouched) {
    TempFolder folder;
    const std::string target = folder / "target";
    const std::string link = folder / "link";
    writeText(target, "x");
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    ASSERT_EQ(setXattr(target, "com.brevant.log.archived", "on-target").state,
              XattrChange::State::Done);

    // Reading acts on the link itself, which carries none.
    EXPECT_TRUE(getXattr(link, "com.brevant.log.archived").absent());
    // Linux allows no user attributes on symbolic links. The change is reported as skipped, which
    // is neither an error nor a write through to the target.
    EXPECT_EQ(setXattr(link, "com.apple.FinderInfo", "x").state, XattrChange::State::Skipped);
    EXPECT_EQ(removeXattr(link, "com.brevant.log.archived").state, XattrChange::State::Skipped);
    EXPECT_EQ(getfattrHex(target, "user.com.apple.FinderInfo"), "");
    EXPECT_EQ(getXattr(target, "com.brevant.log.archived").bytes, bytes("on-target"));
    EXPECT_FALSE(listXattrs(link).failed());
}

TEST(ExtendedAttributesTest, FailuresCarryTheErrorNumber) {
    TempFolder folder;
    const std::string missing = folder / "missing";
    XattrValue value = getXattr(missing, "a");
    EXPECT_TRUE(value.failed());
    // A missing file is a failure with its error number, unlike an attribute missing from a file
    // that exists, which is absent.
    EXPECT_EQ(value.error, ENOENT);
    EXPECT_EQ(setXattr(missing, "a", "1").error, ENOENT);
    EXPECT_EQ(removeXattr(missing, "a").error, ENOENT);
    EXPECT_EQ(listXattrs(missing).error, ENOENT);

    // A value above the kernel's limit of 64 KiB is refused, not cut.
    const std::string file = folder / "f";
    writeText(file, "");
    // 64 KiB is 65536 bytes, so 70000 is over the limit by a clear margin.
    XattrChange tooBig = setXattr(file, "a", std::vector<uint8_t>(70000, 'x'));
    EXPECT_TRUE(tooBig.failed());
    EXPECT_EQ(tooBig.error, E2BIG);
    // Nothing may be left of the refused value, not even its first part.
    EXPECT_TRUE(getXattr(file, "a").absent());
}

TEST(ExtendedAttributesTest, DescriptorVariants) {
    TempFolder folder;
    const std::string file = folder / "f";
    writeText(file, "");
    int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(getXattr(fd, "com.apple.progress.fractionCompleted").absent());
    EXPECT_EQ(setXattr(fd, "com.apple.progress.fractionCompleted", "1.000000").state,
              XattrChange::State::Done);
    // The bytes of "1.000000": 31 for the 1, 2e for the point, then six times 30. Reading by path
    // shows that the descriptor led to the same file.
    EXPECT_EQ(getfattrHex(file, "user.com.apple.progress.fractionCompleted"), "0x312e303030303030");
    EXPECT_EQ(getXattr(fd, "com.apple.progress.fractionCompleted").bytes, bytes("1.000000"));
    EXPECT_EQ(listXattrs(fd).names,
              std::vector<std::string>{"com.apple.progress.fractionCompleted"});
    EXPECT_EQ(removeXattr(fd, "com.apple.progress.fractionCompleted").state,
              XattrChange::State::Done);
    EXPECT_EQ(removeXattr(fd, "com.apple.progress.fractionCompleted").state,
              XattrChange::State::Done);
    close(fd);
    // The number no longer stands for an open file, so the call must fail with EBADF and not
    // report the attribute as absent.
    EXPECT_EQ(getXattr(fd, "a").error, EBADF);
}

// ---------------------------------------------------------------------------------------
// Atomic writes and size-capped reads

std::vector<std::string> entriesOf(const std::string& folder) {
    // A directory_iterator leaves out just "." and "..", so hidden temporary files show up in the
    // list. Its order is unspecified, hence the sort.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(FileContentsTest, AtomicWriteCreatesAndReplacesLeavingNoTemporaryFile) {
    TempFolder folder;
    const std::string target = folder / "UserDefaults.plist";
    // Fixes the mask so that the permissions checked below do not depend on who runs the test; 022
    // takes nothing away from 0600 or 0644. It applies to the whole process and is put back at the
    // end.
    mode_t oldMask = umask(022);
    FileResult created = writeFileAtomically(target, "first", 0600);
    EXPECT_TRUE(created.ok()) << created.message();
    EXPECT_EQ(readText(target), "first");
    EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    const std::vector<uint8_t> binary = {0, 1, 2, 0xff};
    // The second write replaces a file of mode 0600, and the mode given now must win over the old
    // one.
    EXPECT_TRUE(writeFileAtomically(target, binary, 0644).ok());
    EXPECT_EQ(readFile(target, 100).bytes, binary);
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    EXPECT_EQ(entriesOf(folder.path()), std::vector<std::string>{"UserDefaults.plist"});

    // Empty contents are a valid write that leaves a file of size 0, not a request to do nothing.
    EXPECT_TRUE(writeFileAtomically(target, "", 0644).ok());
    EXPECT_EQ(fs::file_size(target), 0u);
    umask(oldMask);
}

TEST(FileContentsTest, FailedAtomicWriteLeavesTargetAndFolderAsTheyWere) {
    TempFolder folder;
    const std::string target = folder / "data";
    writeText(target, "old contents");

    // A write that fails halfway (the file-size limit stands in for a full disk).
    struct sigaction ignore {
    }, previous{};
    // By default SIGXFSZ ends the process. With the signal ignored, the write past the limit fails
    // with EFBIG instead, and the function can be seen handling it.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous);
    rlimit oldLimit{};
    getrlimit(RLIMIT_FSIZE, &oldLimit);
    rlimit small = oldLimit;
    // Only the soft limit goes down. The hard limit stays, so the old value can be restored
    // without privileges.
    small.rlim_cur = 1000;
    setrlimit(RLIMIT_FSIZE, &small);
    // 5000 bytes against a limit of 1000: the write cannot complete, so the failure comes before
    // the target may be replaced.
    FileResult result = writeFileAtomically(target, std::string(5000, 'n'));
    // Restored before the first expectation, because the limit covers every file the process
    // writes, including a log the test output may go to.
    setrlimit(RLIMIT_FSIZE, &oldLimit);
    sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_EQ(result.error, EFBIG);
    EXPECT_EQ(readText(target), "old contents");
    // A temporary file left behind would appear here as a second entry.
    EXPECT_EQ(entriesOf(folder.path()), std::vector<std::string>{"data"});

    // The rename fails: a folder stands at the target.
    const std::string occupied = folder / "occupied";
    fs::create_directory(occupied);
    // The kernel refuses to rename a file over a folder. By then the contents may already be
    // written, so this covers the clean-up after a late failure.
    EXPECT_EQ(writeFileAtomically(occupied, "x").error, EISDIR);
    EXPECT_TRUE(fs::is_directory(occupied));
    EXPECT_EQ(entriesOf(folder.path()), (std::vector<std::string>{"data", "occupied"}));

    // No folder to write into.
    EXPECT_EQ(writeFileAtomically(folder / "missing/data", "x").error, ENOENT);
}

// What a writer killed mid-write leaves goes at the next look; a writer still at work, a
// link, and names of another pattern or another file stay.
TEST(FileContentsTest, StaleTemporaryFilesOfTheTargetAloneAreRemoved) {
    TempFolder folder;
    const std::string target = folder / "data";
    writeText(target, "current");
    const std::vector<std::string> stale = {".data.0123456789abcdef.tmp",
                                            ".data.ffffffffffffffff.tmp"};
    for (const auto& name : stale) writeText(folder / name, "partial");
    const std::string busy = ".data.00000000000000aa.tmp";
    writeText(folder / busy, "being written");
    const int writer = ::open((folder / busy).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // This lock marks the file as still being written. flock belongs to the open file and not to
    // the process, so it also conflicts with a lock tried through another open() in this same
    // process.
    ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);
    // Each name misses the pattern in one way: capital hex digits, too few digits, a character
    // after .tmp, another file's name, no dot in front.
    const std::vector<std::string> others = {
        ".data.0123456789ABCDEF.tmp", ".data.0123.tmp", ".data.0123456789abcdef.tmp~",
        ".other.0123456789abcdef.tmp", "data.0123456789abcdef.tmp"};
    for (const auto& name : others) writeText(folder / name, "not ours");
    // The name fits the pattern exactly, so it can stay only because it is a link.
    fs::create_symlink(target, folder / ".data.1111111111111111.tmp");

    // The result is the number of files removed: the two stale ones.
    EXPECT_EQ(removeStaleTemporaryFiles(target), stale.size());
    std::vector<std::string> expected = others;
    expected.insert(expected.end(), {busy, ".data.1111111111111111.tmp", "data"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entriesOf(folder.path()), expected);
    EXPECT_EQ(readText(target), "current");

    // Once its writer has gone, the busy one is stale too.
    ::close(writer);
    // Closing the descriptor gave up the lock, so the same file now counts as left behind.
    EXPECT_EQ(removeStaleTemporaryFiles(target), 1u);
    EXPECT_FALSE(fs::exists(folder / busy));
    // A folder that does not exist has nothing to remove and gives 0.
    EXPECT_EQ(removeStaleTemporaryFiles(folder / "missing/data"), 0u);
}

TEST(FileContentsTest, AtomicWriteHandlesTheLongestFileName) {
    TempFolder folder;
    // 255 bytes is the longest file name Linux allows. A temporary name of the form seen above
    // adds 22 characters (two dots, 16 digits and .tmp), which would make 277, so that form alone
    // cannot serve here.
    const std::string target = folder / std::string(255, 'n');
    EXPECT_TRUE(writeFileAtomically(target, "x").ok());
    EXPECT_EQ(readText(target), "x");
}

TEST(FileContentsTest, ReadFileKeepsToItsCap) {
    TempFolder folder;
    const std::string file = folder / "f";
    writeText(file, std::string(100, 'a'));

    // size is the number of bytes expected back, and an error of 0 means success. In the failing
    // cases nothing is returned, not even the part that fits the cap.
    struct Case {
        std::string path;
        size_t cap;
        int error;
        size_t size;
    };
    // The cap is inclusive: 100 bytes pass with a cap of 100, while 99 gives EFBIG.
    const Case cases[] = {
        {file, 100, 0, 100},
        {file, 1000, 0, 100},
        {file, 99, EFBIG, 0},
        {folder / "missing", 10, ENOENT, 0},
        {folder.path(), 10, EISDIR, 0},
        // Reports a size of 0 yet has contents: the cap holds while reading.
        {"/proc/self/maps", 10, EFBIG, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " cap " + std::to_string(c.cap));
        FileBytes read = readFile(c.path, c.cap);
        EXPECT_EQ(read.error, c.error);
        EXPECT_EQ(read.bytes.size(), c.size);
    }
    // The counterpart to the maps case: under a cap of 1 MiB such a file must be read to its end,
    // although its reported size is 0.
    FileBytes status = readFile("/proc/self/status", 1 << 20);
    EXPECT_TRUE(status.ok());
    EXPECT_GT(status.bytes.size(), 0u);
}

// ---------------------------------------------------------------------------------------
// File dates and status

FileTime fromSeconds(long long seconds, long nanoseconds = 0) {
    // Both parts are added up as nanoseconds first, then brought to FileTime's own unit, so the
    // fraction of a second is kept as far as that unit allows.
    return FileTime(std::chrono::duration_cast<FileTime::duration>(
        std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
}

long long secondsOf(FileTime time) {
    // The cast cuts off the fraction, which matches the whole seconds that stat prints for these
    // dates.
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

TEST(FileStatusTest, BirthTimeIsTheCreationAndStaysWhenModified) {
    TempFolder folder;
    const std::string file = folder / "App 2014-03-05 09-07.log";
    auto before = std::chrono::system_clock::now();
    writeText(file, "12345");
    auto after = std::chrono::system_clock::now();

    std::optional<FileTime> birth = fileBirthTime(file);
    // Needs a file system that records birth times; on one that does not, the test stops here.
    ASSERT_TRUE(birth.has_value()) << "the test folder's file system records birth times";
    // The file system's clock ticks coarser than the system clock.
    EXPECT_GE(*birth, before - std::chrono::milliseconds(20));
    EXPECT_LE(*birth, after + std::chrono::milliseconds(20));

    const FileTime mac1984 = fromSeconds(443779200, 123456789);  // 1984-01-24 08:00:00 UTC
    // The new date lies decades before the birth time, so a birth time that followed the
    // modification would show. The odd nanoseconds show whether the date is stored in full
    // precision.
    ASSERT_TRUE(setFileModificationTime(file, mac1984).ok());
    FileStatus status = fileStatus(file);
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status.modificationTime, mac1984);
    EXPECT_EQ(status.birthTime, birth);
    EXPECT_EQ(status.size, 5u);
    EXPECT_EQ(status.type, FileStatus::Type::Regular);

    // stat(1) sees the same two dates.
    EXPECT_EQ(run("stat -c '%W %Y' " + quoted(file)),
              std::to_string(secondsOf(*birth)) + " 443779200\n");
}

TEST(FileStatusTest, LinksAreDescribedThemselvesUnlessFollowed) {
    TempFolder folder;
    const std::string target = folder / "target";
    const std::string link = folder / "link";
    writeText(target, "abc");
    // chmod is not subject to the umask, so the mode is exactly 0640 whoever runs the test.
    chmod(target.c_str(), 0640);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

    EXPECT_EQ(fileStatus(link).type, FileStatus::Type::SymbolicLink);
    FileStatus followed = fileStatus(link, true);
    EXPECT_EQ(followed.type, FileStatus::Type::Regular);
    EXPECT_EQ(followed.size, 3u);
    // The permission bits alone, without the file type bits that st_mode also carries.
    EXPECT_EQ(followed.permissions, 0640u);
    EXPECT_EQ(fileStatus(folder.path()).type, FileStatus::Type::Directory);

    // Setting the date of a link leaves its target alone.
    FileTime targetTime = fileStatus(target).modificationTime;
    // Had the call followed the link, the target's date would have changed, which the last of
    // these checks would catch.
    ASSERT_TRUE(setFileModificationTime(link, fromSeconds(1000000000)).ok());
    EXPECT_EQ(fileStatus(link).modificationTime, fromSeconds(1000000000));
    EXPECT_EQ(fileStatus(target).modificationTime, targetTime);

    int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // A descriptor already names the opened file, so there is no link to follow or leave alone.
    EXPECT_EQ(fileStatus(fd).size, 3u);
    close(fd);
}

TEST(FileStatusTest, MissingItemsHaveNoDates) {
    TempFolder folder;
    EXPECT_EQ(fileStatus(folder / "missing").error, ENOENT);
    // An empty path is an error like any missing item and does not stand for the current folder.
    EXPECT_EQ(fileStatus("").error, ENOENT);
    // The two date functions give an empty optional and no error number; a caller that needs the
    // reason has to ask fileStatus().
    EXPECT_FALSE(fileBirthTime(folder / "missing").has_value());
    EXPECT_FALSE(fileModificationTime(folder / "missing").has_value());
    EXPECT_EQ(setFileModificationTime(folder / "missing", fromSeconds(0)).error, ENOENT);
}

}  // namespace
