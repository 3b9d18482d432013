/*
 * Gives tests their surroundings: temporary folders, a redirected home, a main dispatcher they
 * drive by hand, child processes on pipes, and a keyring that counts calls and fails on request.
 * The environment, the main dispatcher and the shared keyring belong to the whole process, so a
 * change made by one test is seen by others running in it. Children copy the environment when
 * spawned, so useHomeFolder() has to run before them. Keyring calls pass through the counter to
 * the Secret Service keyring unless the test has set it to refuse.
 */
#include "tests/app/AppTestSupport.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/Keychain/TVOSecretServiceKeyring.h"

// POSIX leaves it to the program to declare this.
extern char** environ;

namespace tevalo::test {

TemporaryFolder::TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tevalo-app-XXXXXX").string();
    // mkdtemp() replaces the XXXXXX in place, so it needs the string's own writable buffer, and
    // pattern holds the real path afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    // The error_code overloads keep the destructor from throwing. Owner permissions come back
    // first, because entries cannot be removed from a folder that a test has made read-only.
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::shared_ptr<platform::ManualDispatcher> mainQueue() {
    // The initialiser runs once, so the first call installs the dispatcher and later calls return
    // that same one.
    static auto dispatcher = [] {
        auto manual = std::make_shared<platform::ManualDispatcher>();
        platform::installMainDispatcher(manual);
        return manual;
    }();
    return dispatcher;
}

// The XDG variables are set as well because they take precedence over HOME where a developer's
// session defines them. Only home is created here. setenv() is not thread-safe against readers, so
// call this before starting threads.
void useHomeFolder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "home");
    ::setenv("HOME", (folder / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (folder / "cache").c_str(), 1);
}

std::string readText(const std::string& path) {
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeText(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Returns the child's pid, or -1 with input and output left unset. On success the caller owns both
// descriptors and must also reap the child.
int spawnWithPipes(const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment, int& input, int& output) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, which would otherwise hold its
    // own stdin open and never see its end. The copies made by dup2 do not carry the flag, so
    // stdin and stdout survive the exec.
    if (::pipe2(in, O_CLOEXEC) != 0) return -1;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** e = environ; *e; ++e) variables.emplace_back(*e);
    for (const std::string& variable : environment) variables.push_back(variable);
    // Pointers are taken only once variables is complete, since growing the vector can move its
    // strings.
    std::vector<char*> envp;
    for (const std::string& variable : variables)
        envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    pid_t child = 0;
    const int spawned =
        ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    // The parent must drop its copies of the child's ends: with out[1] still open here, reading
    // the output would never reach its end.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    if (spawned != 0) {
        ::close(in[1]);
        ::close(out[0]);
        return -1;
    }
    input = in[1];
    output = out[0];
    return child;
}

int runProcess(const std::vector<std::string>& arguments, const std::string& input,
               std::string* output, const std::vector<std::string>& environment) {
    int in[2];
    int out[2];
    // Fills just in[1] and out[0]; the other two elements stay unset and must not be used or
    // closed.
    const int child = spawnWithPipes(arguments, environment, in[1], out[0]);
    if (child < 0) return -1;
    if (!input.empty() && ::write(in[1], input.data(), input.size()) < 0) {
    }
    ::close(in[1]);
    std::string collected;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        collected.append(buffer, static_cast<size_t>(n));
    }
    ::close(out[0]);
    // Waiting comes after the output is drained, since a child blocked on a full pipe would never
    // exit.
    int status = 0;
    ::waitpid(child, &status, 0);
    if (output) *output = collected;
    // A child killed by a signal gives -1, the same as one that could not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string python() {
    return TEVALO_PYTHON;
}

// CountingKeyring

TVOKeyring::Status CountingKeyring::search(ItemClass itemClass, const Attributes& match, bool all,
                                           bool withSecrets, std::vector<Item>& items) {
    // Counts before deciding, so refused searches are included. With searchesAnswered at 2, the
    // first two searches go through and the third is refused; a negative value lifts the limit.
    const int number = ++searches;
    if (const int answered = searchesAnswered; answered >= 0 && number > answered)
        return {kTVOKeyringNotAvailable, "no Secret Service, as the test would have it"};
    return inner_->search(itemClass, match, all, withSecrets, items);
}

TVOKeyring::Status CountingKeyring::add(ItemClass itemClass, const Attributes& attributes,
                                        const std::string& label, const platform::Data& secret) {
    // Refused writes are counted too. failWrites governs add() and update(), while remove() always
    // goes through.
    ++adds;
    if (failWrites) return {kTVOKeyringInternalError, "refused by the test"};
    return inner_->add(itemClass, attributes, label, secret);
}

TVOKeyring::Status CountingKeyring::update(ItemClass itemClass, const Attributes& match,
                                           const Attributes& changes,
                                           const std::optional<std::string>& label,
                                           const std::optional<platform::Data>& secret) {
    ++updates;
    if (failWrites) return {kTVOKeyringInternalError, "refused by the test"};
    return inner_->update(itemClass, match, changes, label, secret);
}

TVOKeyring::Status CountingKeyring::remove(ItemClass itemClass, const Attributes& match) {
    ++removes;
    return inner_->remove(itemClass, match);
}

CountingKeyringScope::CountingKeyringScope()
    : keyring_(std::make_shared<CountingKeyring>(std::make_shared<TVOSecretServiceKeyring>())) {
    TVOKeyring::setShared(keyring_);
}

CountingKeyringScope::~CountingKeyringScope() {
    // Clears the shared keyring instead of restoring an earlier one, so scopes must not be nested:
    // the inner one's end would also take away the outer one's keyring.
    TVOKeyring::setShared(nullptr);
}

}  // namespace tevalo::test
