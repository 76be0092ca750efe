// Configuration texts that the server's reader and quarn-check are both
// tested on: a complete file, and faults each of which makes the server
// ignore the whole file.
#pragma once

#include "support/temp_dir.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::testing {

inline constexpr std::string_view complete_config = R"(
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

// `text` with the first `from` replaced by `to`; unchanged when there is none.
inline std::string with_replaced(std::string text, std::string_view from, std::string_view to) {
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

struct ConfigFault {
    std::string_view from, to;
    std::string_view reason;            // what quarn-check says, in part
    std::optional<std::uint32_t> line;  // where, in the complete text with the fault
};

inline constexpr ConfigFault config_faults[] = {
    {"[atom_config]\nfeed_name = \"My feed\"\n", "", "the key atom_config.feed_name is missing", 8},  // at the author's table
    {"listen_port = 8080", "listen_port = 70000", "listen_port: 70000 is out of range (0 to 65535)", 3},
    {"listen_port = 8080", "listen_port = -1", "listen_port: -1 is out of range", 3},
    {"listen_port = 8080", "listen_port = \"8080\"", "listen_port must be an integer, not a string", 3},
    {"listen_port = 8080", "listen_port = 8080.0", "listen_port must be an integer, not a floating-point number", 3},
    {"bind_address = [0, 0, 0, 0]", "bind_address = [0, 0, 0]", "bind_address must hold 4 integers, not 3", 4},
    {"bind_address = [0, 0, 0, 0]", "bind_address = [0, 0, 0, 0, 0]", "bind_address must hold 4 integers, not 5", 4},
    {"bind_address = [0, 0, 0, 0]", "bind_address = \"0.0.0.0\"", "bind_address must be an array of 4 integers", 4},
    {"bind_address = [0, 0, 0, 0]", "bind_address = [0, 0, 0, 256]", "bind_address[3]: 256 is out of range (0 to 255)", 4},
    {"server_domain = \"example.org\"", "", "the key server_domain is missing", std::nullopt},
    {"server_domain = \"example.org\"", "server_domain = \"a\"\nserver_domain = \"b\"", "server_domain", 6},
    {"email = \"ann@example.org\"", "email = 5", "atom_config.author.email must be a string, not an integer", 13},
    {"server_root = \"/srv/site\"", "server_root = \"/srv/site", "", 2},
};

// Where the search finds its file. Paths are relative to a fresh directory;
// `xdg` is made absolute there unless it is relative or empty on purpose,
// `home` always is.
struct ConfigSearchCase {
    const char* what;
    std::optional<std::string_view> xdg;  // nothing: unset
    std::string_view home;
    // Files to write: path and text (a text of nullptr makes a directory).
    struct File {
        std::string_view path;
        const char* text;
    };
    File files[2];
    std::string_view found;  // the file the search chooses, relative
    std::uint16_t port;      // what load_config gives (3030: the defaults)
};

inline const std::string port_1111 = with_replaced(std::string(complete_config), "8080", "1111");
inline const std::string port_2222 = with_replaced(std::string(complete_config), "8080", "2222");
inline const std::string not_utf8 = with_replaced(std::string(complete_config), "\"/srv/site\"", "\"/srv/caf\xE9\"");

inline const ConfigSearchCase config_searches[] = {
    {"an absolute XDG_CONFIG_HOME comes first", "/xdg", "home",
     {{"xdg/quarn/config.toml", port_1111.c_str()}, {"home/.config/quarn/config.toml", port_2222.c_str()}},
     "xdg/quarn/config.toml", 1111},
    {"a relative XDG_CONFIG_HOME is ignored", "conf", "home",
     {{"home/.config/quarn/config.toml", port_2222.c_str()}, {}}, "home/.config/quarn/config.toml", 2222},
    {"an empty XDG_CONFIG_HOME is ignored", "", "home",
     {{"home/.config/quarn/config.toml", port_2222.c_str()}, {}}, "home/.config/quarn/config.toml", 2222},
    {"a directory in the first place gives the defaults without looking further", "/xdg", "home",
     {{"xdg/quarn/config.toml", nullptr}, {"home/.config/quarn/config.toml", port_2222.c_str()}},
     "xdg/quarn/config.toml", 3030},
    {"a first file that is not UTF-8 gives the defaults", "/xdg", "home",
     {{"xdg/quarn/config.toml", not_utf8.c_str()}, {"home/.config/quarn/config.toml", port_2222.c_str()}},
     "xdg/quarn/config.toml", 3030},
};

// Keeps XDG_CONFIG_HOME and HOME as they were before a test that sets them.
struct SavedConfigEnvironment {
    std::optional<std::string> xdg, home;
    SavedConfigEnvironment() {
        if (const char* value = std::getenv("XDG_CONFIG_HOME")) xdg = value;
        if (const char* value = std::getenv("HOME")) home = value;
    }
    ~SavedConfigEnvironment() {
        restore("XDG_CONFIG_HOME", xdg);
        restore("HOME", home);
    }
    SavedConfigEnvironment(const SavedConfigEnvironment&) = delete;
    SavedConfigEnvironment& operator=(const SavedConfigEnvironment&) = delete;
    static void restore(const char* name, const std::optional<std::string>& value) {
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
};

// Writes the case's files under `base` and sets XDG_CONFIG_HOME and HOME
// as it says.
inline void set_up_config_search(const std::filesystem::path& base, const ConfigSearchCase& search) {
    for (const auto& file : search.files) {
        if (file.path.empty()) continue;
        if (file.text) write_file(base / file.path, file.text);
        else std::filesystem::create_directories(base / file.path);
    }
    if (!search.xdg) {
        ::unsetenv("XDG_CONFIG_HOME");
    } else if (search.xdg->starts_with('/')) {
        ::setenv("XDG_CONFIG_HOME", (base.native() + std::string(*search.xdg)).c_str(), 1);
    } else {
        ::setenv("XDG_CONFIG_HOME", std::string(*search.xdg).c_str(), 1);
    }
    ::setenv("HOME", (base / search.home).c_str(), 1);
}

}  // namespace quarn::testing
