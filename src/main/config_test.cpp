#include "main/config.hpp"

#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace quarn {
namespace {

constexpr const char* complete = R"(
server_root = "/srv/site"
listen_port = 8080
bind_address = [0, 0, 0, 0]
server_domain = "example.org"

[atom_config]
feed_name = "My feed"

[atom_config.author]
name = "Ann"
website = "https://example.org"
email = "ann@example.org"
)";

std::string with_replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(config, parses_every_key) {
    const auto config = parse_config(complete);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->server_root, "/srv/site");
    EXPECT_EQ(config->listen_port, 8080);
    EXPECT_EQ(config->bind_address, (std::array<std::uint8_t, 4>{0, 0, 0, 0}));
    EXPECT_EQ(config->server_domain, "example.org");
    EXPECT_EQ(config->atom_config.feed_name, "My feed");
    EXPECT_EQ(config->atom_config.author.name, "Ann");
    EXPECT_EQ(config->atom_config.author.website, "https://example.org");
    EXPECT_EQ(config->atom_config.author.email, "ann@example.org");
}

TEST(config, extra_keys_and_newer_toml_are_accepted) {
    std::string text = "debug = true\n" + with_replaced(complete, "name = \"Ann\"", "name = \"Ann\"\nnick = \"a\"");
    EXPECT_TRUE(parse_config(text));
    // TOML 1.1: an inline table over several lines with a trailing comma.
    text = with_replaced(complete, "[atom_config]\nfeed_name = \"My feed\"\n\n[atom_config.author]\n"
                                   "name = \"Ann\"\nwebsite = \"https://example.org\"\nemail = \"ann@example.org\"\n",
                         "atom_config = { feed_name = \"My feed\", author = {\n  name = \"\\e[1mAnn\",\n"
                         "  website = \"w\", email = \"e\",\n} }\n");
    const auto config = parse_config(text);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->atom_config.author.name, "\x1B[1mAnn");
}

TEST(config, any_fault_rejects_the_whole_file) {
    const std::pair<std::string_view, std::string_view> faults[] = {
        {"[atom_config]\nfeed_name = \"My feed\"\n", ""},                  // no feed_name, no table header
        {"listen_port = 8080", "listen_port = 70000"},
        {"listen_port = 8080", "listen_port = -1"},
        {"listen_port = 8080", "listen_port = \"8080\""},
        {"listen_port = 8080", "listen_port = 8080.0"},
        {"bind_address = [0, 0, 0, 0]", "bind_address = [0, 0, 0]"},
        {"bind_address = [0, 0, 0, 0]", "bind_address = [0, 0, 0, 0, 0]"},
        {"bind_address = [0, 0, 0, 0]", "bind_address = \"0.0.0.0\""},
        {"bind_address = [0, 0, 0, 0]", "bind_address = [0, 0, 0, 256]"},
        {"server_domain = \"example.org\"", ""},
        {"server_domain = \"example.org\"", "server_domain = \"a\"\nserver_domain = \"b\""},
        {"email = \"ann@example.org\"", "email = 5"},
        {"server_root = \"/srv/site\"", "server_root = \"/srv/site"},
    };
    for (const auto& [from, to] : faults) EXPECT_FALSE(parse_config(with_replaced(complete, from, to))) << to;
}

TEST(config, defaults) {
    const ServerConfig config;
    EXPECT_EQ(config.server_root, "/srv/quarn/root");
    EXPECT_EQ(config.listen_port, 3030);
    EXPECT_EQ(config.bind_address, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    EXPECT_EQ(config.server_domain, "127.0.0.1:3030");
    EXPECT_EQ(config.atom_config.feed_name, "FEED");
    EXPECT_EQ(config.atom_config.author.name, "NAME");
    EXPECT_EQ(config.atom_config.author.website, "WEBSITE");
    EXPECT_EQ(config.atom_config.author.email, "EMAIL");
}

// The search reads the process environment; each test sets what it needs.
class config_search : public ::testing::Test {
protected:
    testing::TempDir dir;
    std::optional<std::string> saved_xdg, saved_home;

    void SetUp() override {
        if (const char* v = std::getenv("XDG_CONFIG_HOME")) saved_xdg = v;
        if (const char* v = std::getenv("HOME")) saved_home = v;
    }
    void TearDown() override {
        restore("XDG_CONFIG_HOME", saved_xdg);
        restore("HOME", saved_home);
    }
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    static void write_config(const std::filesystem::path& base, const std::string& text) {
        testing::write_file(base / "quarn/config.toml", text);
    }
};

TEST_F(config_search, absolute_xdg_config_home_comes_first) {
    write_config(dir / "xdg", with_replaced(complete, "8080", "1111"));
    write_config(dir / "home/.config", with_replaced(complete, "8080", "2222"));
    ::setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
    ::setenv("HOME", (dir / "home").c_str(), 1);
    EXPECT_EQ(load_config().listen_port, 1111);
}

TEST_F(config_search, relative_or_empty_xdg_config_home_is_ignored) {
    write_config(dir / "home/.config", with_replaced(complete, "8080", "2222"));
    ::setenv("HOME", (dir / "home").c_str(), 1);
    for (const char* value : {"conf", ""}) {
        ::setenv("XDG_CONFIG_HOME", value, 1);
        EXPECT_EQ(find_config_file(), dir / "home/.config/quarn/config.toml") << value;
        EXPECT_EQ(load_config().listen_port, 2222) << value;
    }
}

TEST_F(config_search, unusable_first_file_gives_defaults_without_looking_further) {
    ::setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
    // A directory where the file should be.
    std::filesystem::create_directories(dir / "xdg/quarn/config.toml");
    EXPECT_EQ(find_config_file(), dir / "xdg/quarn/config.toml");
    EXPECT_EQ(load_config().server_root, "/srv/quarn/root");

    std::filesystem::remove_all(dir / "xdg");
    write_config(dir / "xdg", with_replaced(complete, "\"/srv/site\"", "\"/srv/caf\xE9\""));  // not UTF-8
    EXPECT_EQ(load_config().server_root, "/srv/quarn/root");
}

TEST_F(config_search, empty_home_falls_back_to_the_user_database) {
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "", 1);
    const auto found = find_config_file();
    // Whatever is found lies under the user's home from the user database or /etc.
    if (found) {
        EXPECT_TRUE(found->native().ends_with(".config/quarn/config.toml") || found->native().starts_with("/etc/"))
            << *found;
    }
}

}  // namespace
}  // namespace quarn
