// Runs the real quarn binary on a temporary site with its own
// XDG_CONFIG_HOME, and captures what it writes.
#pragma once

#include "support/temp_dir.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#include <sys/types.h>

namespace quarn::e2e {

using quarn::testing::TempDir;
using quarn::testing::write_file;

// A port that was free a moment ago.
unsigned short free_port();

// The descriptors a process has open.
std::size_t open_files(pid_t pid);

struct ServerOptions {
    std::filesystem::path server_root;
    std::string server_domain;  // empty: 127.0.0.1:<port>
    bool write_config = true;   // false: no configuration file at all
    unsigned short port = 0;    // 0: a free one
    // Set in the server's environment; the colour variables are otherwise unset.
    std::vector<std::pair<std::string, std::string>> environment;
    // A command line that runs the server in its place, each command exec'ing
    // the next (such as {"prlimit", "--nofile=64"}), so that the pid stays
    // the server's. The binary's path is appended.
    std::vector<std::string> wrapper;
};

struct ServerProcess {
    TempDir home;  // XDG_CONFIG_HOME, HOME and the captured output live here
    unsigned short port = 0;
    pid_t pid = -1;
    int exit_status = -1;  // set once the process is seen to have exited

    explicit ServerProcess(const ServerOptions& options);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    std::string url(std::string_view path_and_query) const;
    std::string out() const;  // standard output so far
    std::string err() const;  // standard error so far
    bool running();
    // Waits until standard output holds `text` (true) or the wait runs out.
    bool wait_for_output(std::string_view text, int milliseconds = 5000) const;
};

}  // namespace quarn::e2e
