/*
 * Starts the server binary as a child process on a loopback port and lets a test watch it from
 * outside. The constructor writes a configuration, forks, points the child's output at two files
 * in a temporary home and polls until the port accepts connections. Reading the output means
 * reading those files again from the start, which wait_for_output does in a loop. The child is
 * reaped in running() or, if it is still alive, in the destructor; pid becomes -1 once running()
 * has seen it exit, and exit_status is set at that same moment.
 */
#include "e2e/server_process.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quarn::e2e {
namespace {

using quarn::testing::read_whole;

// Tries a full connection and closes it at once, so the server sees a client that sends nothing.
bool accepts_connections(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

// Binds to port 0, for which the kernel picks an unused port, and reads the choice back with
// getsockname, in network byte order. The socket is closed before returning, so the port is not
// reserved and should be used soon.
unsigned short free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

ServerProcess::ServerProcess(const ServerOptions& options) {
    port = options.port != 0 ? options.port : free_port();
    const std::string domain =
        options.server_domain.empty() ? "127.0.0.1:" + std::to_string(port) : options.server_domain;
    if (options.write_config) {
        write_file(home.path / "config/quarn/config.toml",
                   "server_root = \"" + options.server_root.native() + "\"\n" +
                       "listen_port = " + std::to_string(port) + "\n" +
                       "bind_address = [127, 0, 0, 1]\n" +
                       "server_domain = \"" + domain + "\"\n" +
                       "[atom_config]\nfeed_name = \"Test feed\"\n"
                       "[atom_config.author]\nname = \"Tester\"\nwebsite = \"example.org\"\nemail = \"t@example.org\"\n");
    }
    // Needed when no configuration is written: the directory named by XDG_CONFIG_HOME then exists
    // but is empty.
    std::filesystem::create_directories(home.path / "config");

    const std::string config_home = (home.path / "config").native();
    const std::string home_dir = home.path.native();
    const std::string out_path = (home.path / "stdout").native();
    const std::string err_path = (home.path / "stderr").native();
    pid = ::fork();
    if (pid == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
        ::setenv("HOME", home_dir.c_str(), 1);
        // Cleared before the options are applied, so a test can still set a colour variable
        // itself, or override the two directories above.
        for (const char* name : {"CLICOLOR", "CLICOLOR_FORCE", "NO_COLOR"}) ::unsetenv(name);
        for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
        // exec returns only on failure, and the child then leaves through _exit with 127, without
        // running the test program's exit handlers or flushing its copied buffers.
        if (options.wrapper.empty()) {
            ::execl(QUARN_BINARY, "quarn", static_cast<char*>(nullptr));
        } else {
            // For {"prlimit", "--nofile=64"} the command becomes prlimit --nofile=64 followed by
            // the binary's path. The array must end in a null pointer.
            std::vector<char*> argv;
            for (const auto& word : options.wrapper) argv.push_back(const_cast<char*>(word.c_str()));
            argv.push_back(const_cast<char*>(QUARN_BINARY));
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
        }
        ::_exit(127);
    }
    // Ready once it accepts connections, or given up on once it has exited.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        // Without a configuration there is no known port to wait for, so the constructor returns
        // at once. It also returns normally when the child exits or the deadline passes; callers
        // check running() themselves.
        if (!options.write_config || !running()) return;
        if (accepts_connections(port)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Waiting after the kill leaves no zombie, and the process is gone before the member home is
// destroyed, which happens after this body.
ServerProcess::~ServerProcess() {
    if (running()) {
        ::kill(pid, SIGKILL);
        int status;
        ::waitpid(pid, &status, 0);
    }
}

// Linux only: /proc lists one entry for each open descriptor. The iterator throws if the process
// no longer exists.
std::size_t open_files(pid_t pid) {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        ++count;
    }
    return count;
}

bool ServerProcess::running() {
    // Must come first: waitpid with -1 would wait for any child of the test program.
    if (pid <= 0) return false;
    int status;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
        // Follows the shell's convention for signals: a child killed by SIGKILL, number 9, gives
        // 137.
        exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        pid = -1;
        return false;
    }
    return true;
}

std::string ServerProcess::url(std::string_view path_and_query) const {
    return "http://127.0.0.1:" + std::to_string(port) + std::string(path_and_query);
}

std::string ServerProcess::out() const { return read_whole(home.path / "stdout"); }
std::string ServerProcess::err() const { return read_whole(home.path / "stderr"); }

// The text is looked for before the first sleep, so it is checked at least once even with a wait
// of zero.
bool ServerProcess::wait_for_output(std::string_view text, int milliseconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    do {
        if (out().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

}  // namespace quarn::e2e
