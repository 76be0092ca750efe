// quarn-check: reads the configuration and the site as quarn will, and names
// every problem with what quarn will do about it.
#include "check/config_check.hpp"
#include "check/finding.hpp"
#include "check/site_check.hpp"

#include "common/request_failure.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr const char* usage = R"(Usage: quarn-check [--service] [--config FILE] [--user NAME] [DIR]

Reads the configuration and the site the way quarn will, and names every
problem with what quarn will do about it, one line each:

  path[:line]: error|warning: what is wrong — what quarn will do

then a one-line summary.

  (nothing)      the configuration file quarn would find from this shell
                 ($XDG_CONFIG_HOME, then ~/.config, then /etc) and the site
                 its server_root names
  DIR            the site in DIR, with the built-in defaults for the rest
                 of the configuration (no configuration file is read)
  --config FILE  that configuration file and its site
  --service      the configuration the installed service reads: the search
                 with XDG_CONFIG_HOME=/etc, as the systemd unit sets it. A
                 shell may otherwise find another file than the service does
  --user NAME    whose write permission decides whether visits count
                 (default: quarn when the file checked is the service's,
                 /etc/quarn/config.toml, else the user running this)
  --help         this text

Exit status: 0 nothing found, 1 warnings only, 2 errors (a request that
will fail, or a configuration that will not be used), 3 the check could not
run.
)";

constexpr std::string_view service_config_file = "/etc/quarn/config.toml";

int fail(const std::string& message) {
    std::fprintf(stderr, "quarn-check: %s\n", message.c_str());
    return 3;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace quarn::check;
    std::optional<std::string> config_file, site_dir, user_name;
    bool service = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (argument == "--help" || argument == "-h") {
            std::fputs(usage, stdout);
            return 0;
        } else if (argument == "--service") {
            service = true;
        } else if (argument == "--config") {
            if (!(config_file = value())) return fail("--config needs a file");
        } else if (argument == "--user") {
            if (!(user_name = value())) return fail("--user needs a name");
        } else if (argument.starts_with('-')) {
            return fail("unknown option " + std::string(argument) + " (see --help)");
        } else if (site_dir) {
            return fail("one site at a time (see --help)");
        } else {
            site_dir = std::string(argument);
        }
    }
    if (site_dir && (config_file || service)) return fail("DIR checks a site without a configuration file: drop it or the option");
    if (service && config_file) return fail("--service and --config each choose the configuration: give one");
    if (struct stat status {}; config_file && ::stat(config_file->c_str(), &status) != 0) {
        return fail(*config_file + ": " + std::strerror(errno));
    }

    // The readers report what they leave out on standard error, as the
    // server's log; here every such case is a finding of its own.
    const int saved_stderr = ::dup(STDERR_FILENO);
    const int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved_stderr >= 0 && null_device >= 0) ::dup2(null_device, STDERR_FILENO);
    if (null_device >= 0) ::close(null_device);
    const auto restore_stderr = [&] {
        if (saved_stderr >= 0) ::dup2(saved_stderr, STDERR_FILENO);
    };
    try {
        Findings findings;
        ConfigCheck config;
        if (site_dir) {
            config.config.server_root = *site_dir;
            config.checked = *site_dir;
        } else {
            if (service) ::setenv("XDG_CONFIG_HOME", "/etc", 1);
            config = check_config(config_file ? std::optional<std::filesystem::path>(*config_file) : std::nullopt, findings);
            config.checked += " (site " + config.config.server_root.native() + ")";
            if (service) config.checked += ", searched as the service does (XDG_CONFIG_HOME=/etc)";
        }
        std::optional<ServiceUser> user;
        if (user_name || service) {
            const std::string name = user_name.value_or("quarn");
            user = find_service_user(name);
            if (!user) {
                restore_stderr();
                return fail("no user " + name + " in the user database (see --user)");
            }
        } else {
            // The file the service reads, found from a shell: its site is
            // written by the service's user, where that account exists.
            const bool services_file = !site_dir && config.file && *config.file == service_config_file;
            if (services_file) user = find_service_user("quarn");
            if (!user) user = current_user();
        }
        check_site(config.config, *user, findings);
        restore_stderr();
        sort_findings(findings);
        for (const auto& finding : findings) std::printf("%s\n", format_finding(finding).c_str());
        std::printf("%s\n", summary_line(findings, config.checked).c_str());
        return std::fflush(stdout) == 0 ? exit_status_of(findings) : 3;
    } catch (const std::exception& error) {
        restore_stderr();
        return fail(error.what());
    } catch (const quarn::RequestFailure& failure) {
        restore_stderr();
        return fail(failure.message + ": " + failure.detail);
    }
}
