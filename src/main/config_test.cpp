/*
 * Checks parsing, defaults and the file search of the configuration. The parsing tests start from
 * one complete sample and swap pieces of its text, so each case differs from a valid file only
 * where it means to. The search tests alter the environment and therefore share a fixture. The
 * last one also needs a file in the user's real home directory, so it runs in a forked child that
 * sees an empty file system there and reports back through a pipe.
 */
#include "main/config.hpp"

#include "support/config_cases.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quarn {
namespace {

using testing::complete_config;
using testing::config_faults;

const std::string complete(complete_config);

std::string with_replaced(std::string text, std::string_view from, std::string_view to) {
    // If the sample is reworded and `from` no longer occurs, the case fails here instead of
    // testing text it did not change.
    EXPECT_NE(text.find(from), std::string::npos) << from;
    return testing::with_replaced(std::move(text), from, to);
}

// Each value expected here differs from the built-in default, so a key that was checked but not
// stored would show.
TEST(config, parses_every_key) {
    const auto config = parse_config(complete);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->server_root, "/srv/site");
    EXPECT_EQ(config->listen_port, 8080);
    // The outer parentheses keep the macro from splitting its arguments at the commas inside the
    // braces.
    EXPECT_EQ(config->bind_address, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(config->server_domain, "example.org");
    EXPECT_EQ(config->atom_config.feed_name, "My feed");
    EXPECT_EQ(config->atom_config.author.name, "Ann");
    EXPECT_EQ(config->atom_config.author.website, "https://example.org");
    EXPECT_EQ(config->atom_config.author.email, "ann@example.org");
}

TEST(config, extra_keys_and_newer_toml_are_accepted) {
    // `debug` goes in front because a key after a table header would belong to that table; `nick`
    // covers an unknown key inside a nested table.
    std::string text = "debug = true\n" + with_replaced(complete, "name = \"Ann\"", "name = \"Ann\"\nnick = \"a\"");
    EXPECT_TRUE(parse_config(text));
    // TOML 1.1: an inline table over several lines with a trailing comma.
    text = with_replaced(complete, "[atom_config]\nfeed_name = \"My feed\"\n\n[atom_config.author]\n"
                                   "name = \"Ann\"\nwebsite = \"https://example.org\"\nemail = \"ann@example.org\"\n",
                         "atom_config = { feed_name = \"My feed\", author = {\n  name = \"\\e[1mAnn\",\n"
                         "  website = \"w\", email = \"e\",\n} }\n");
    const auto config = parse_config(text);
    ASSERT_TRUE(config);
    // TOML's \e becomes the single byte 0x1B. The C++ hex escape ends at "[", which is no hex
    // digit.
    EXPECT_EQ(config->atom_config.author.name, "\x1B[1mAnn");
}

TEST(config, any_fault_rejects_the_whole_file) {
    for (const auto& fault : config_faults) {
        // Only the refusal is checked, not its reason; the replacement text is printed to tell
        // which case failed.
        EXPECT_FALSE(parse_config(with_replaced(complete, fault.from, fault.to))) << fault.to;
    }
}

TEST(config, defaults) {
    const ServerConfig config;
    EXPECT_EQ(config.server_root, "/srv/quarn/root");
    EXPECT_EQ(config.listen_port, 3030);
    EXPECT_EQ(config.bind_address, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    // The default domain repeats the default port, so the two have to change together.
    EXPECT_EQ(config.server_domain, "127.0.0.1:3030");
    EXPECT_EQ(config.atom_config.feed_name, "FEED");
    EXPECT_EQ(config.atom_config.author.name, "NAME");
    EXPECT_EQ(config.atom_config.author.website, "WEBSITE");
    EXPECT_EQ(config.atom_config.author.email, "EMAIL");
}

// The search reads the process environment; each test sets what it needs.
class config_search : public ::testing::Test {
protected:
    testing::SavedConfigEnvironment saved;
};

TEST_F(config_search, chooses_the_first_file_that_exists) {
    for (const auto& search : testing::config_searches) {
        // Declared inside the loop, so each case searches a directory of its own.
        testing::TempDir place;
        testing::set_up_config_search(place.path, search);
        EXPECT_EQ(find_config_file(), place / search.found) << search.what;
        // The port shows that load_config read the expected file, not just that the path was
        // right.
        EXPECT_EQ(load_config().listen_port, search.port) << search.what;
    }
}

// This user's home as the user database gives it, whatever $HOME says.
std::optional<std::filesystem::path> database_home() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) {
        return std::nullopt;
    }
    return std::filesystem::path(found->pw_dir);
}

// Runs `search` in a child process with a mount namespace of its own, where
// an empty tmpfs covers `home`, so that files put there neither meet nor
// touch the machine's own. Returns what the child wrote, or "skip: <reason>"
// when such a namespace cannot be made here (it takes root).
std::string in_fresh_home(const std::filesystem::path& home, std::string (*search)(const std::filesystem::path&)) {
    int channel[2];
    if (::pipe(channel) != 0) return std::string("skip: pipe: ") + std::strerror(errno);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        std::string answer;
        // The order matters: unshare gives the child its own mount table, and marking every mount
        // private stops the tmpfs from spreading back to the parent's namespace through shared
        // mounts.
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", home.c_str(), "tmpfs", 0, "size=1m") != 0) {
            answer = std::string("skip: no mount namespace with a tmpfs on ") + home.native() + ": " +
                     std::strerror(errno);
        } else {
            answer = search(home);
        }
        // The pipe carries the outcome because the child's memory, test results included, is
        // separate from the parent's.
        [[maybe_unused]] const auto written = ::write(channel[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string answer;
    char chunk[512];
    // Reading ends when no write end is left open, so the parent must close its own first or it
    // would wait for ever.
    for (ssize_t got; (got = ::read(channel[0], chunk, sizeof chunk)) > 0;) answer.append(chunk, static_cast<std::size_t>(got));
    ::close(channel[0]);
    // After a failed fork `child` is -1, which waitpid would take as "any child". The answer is
    // then empty.
    if (child > 0) ::waitpid(child, nullptr, 0);
    return answer;
}

TEST_F(config_search, empty_home_falls_back_to_the_user_database) {
    const auto home = database_home();
    ASSERT_TRUE(home) << "this user has no home in the user database";
    const std::string found = in_fresh_home(*home, [](const std::filesystem::path& fresh_home) {
        testing::write_file(fresh_home / ".config/quarn/config.toml", std::string(complete));
        ::unsetenv("XDG_CONFIG_HOME");
        ::setenv("HOME", "", 1);
        // With both variables out of play, the user database is the only way to this file.
        const auto file = find_config_file();
        return file ? file->native() + " port " + std::to_string(load_config().listen_port) : std::string("nothing");
    });
    // Lacking the rights to mount is no fault of the search, so the test is skipped.
    if (found.starts_with("skip: ")) GTEST_SKIP() << found;
    // Port 8080 comes from the sample; the default 3030 would mean that the file was found but
    // refused.
    EXPECT_EQ(found, (*home / ".config/quarn/config.toml").native() + " port 8080");
}

}  // namespace
}  // namespace quarn
