/*
 * Finds a TOML file, reads it whole and decodes it into a ServerConfig. load_config drives the
 * chain: the search yields a path, the read yields text, and parse_config yields a configuration
 * or nothing; an empty result at any stage ends in a default-constructed ServerConfig. Decoding is
 * all or nothing, so values from the file are never mixed with defaults. The environment and the
 * user database are consulted anew at each search.
 */
#include "main/config.hpp"

#include "common/files.hpp"

#include "common/toml.hpp"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quarn {
namespace {

// A missing key and a value of another type give the same empty result, so callers need one test
// for both. The string is copied out and does not depend on the parsed table's lifetime.
std::optional<std::string> string_at(const toml::table& table, std::string_view key) {
    const auto* node = table.get(key);
    if (!node || !node->is_string()) return std::nullopt;
    return node->as_string()->get();
}

// Both bounds are inclusive. The check is made in 64 bits, before the caller narrows the value:
// 70000 is refused for a port, where a bare cast to 16 bits would turn it into 4464.
std::optional<std::int64_t> integer_at(const toml::table& table, std::string_view key,
                                       std::int64_t low, std::int64_t high) {
    const auto* node = table.get(key);
    if (!node || !node->is_integer()) return std::nullopt;
    const std::int64_t value = node->as_integer()->get();
    if (value < low || value > high) return std::nullopt;
    return value;
}

std::optional<std::string> home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
    // The system may name no bound (-1, as POSIX allows); an ordinary
    // account's name, home and shell fit in this much.
    constexpr long fallback_entry_bytes = 512;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = fallback_entry_bytes;
    std::vector<char> buffer(static_cast<std::size_t>(size));
    passwd entry{};
    passwd* found = nullptr;
    // getpwuid_r returns 0 with a null `found` when the user has no entry, so both are tested. The
    // strings of the entry point into `buffer`, which is why the home is copied before returning.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir) {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

}  // namespace

std::optional<ServerConfig> parse_config(std::string_view toml_text) {
    const toml::parse_result parsed = toml::parse(toml_text);
    if (!parsed) return std::nullopt;
    const toml::table& top = parsed.table();

    ServerConfig config;
    const auto root = string_at(top, "server_root");
    const auto port = integer_at(top, "listen_port", 0, 65535);
    const auto domain = string_at(top, "server_domain");
    if (!root || !port || !domain) return std::nullopt;

    const auto* address = top.get_as<toml::array>("bind_address");
    if (!address || address->size() != 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) {
        const auto* octet = address->get_as<std::int64_t>(i);
        if (!octet || octet->get() < 0 || octet->get() > 255) return std::nullopt;
        config.bind_address[i] = static_cast<std::uint8_t>(octet->get());
    }

    const auto* atom = top.get_as<toml::table>("atom_config");
    if (!atom) return std::nullopt;
    const auto feed_name = string_at(*atom, "feed_name");
    const auto* author = atom->get_as<toml::table>("author");
    if (!feed_name || !author) return std::nullopt;
    auto name = string_at(*author, "name");
    auto website = string_at(*author, "website");
    auto email = string_at(*author, "email");
    if (!name || !website || !email) return std::nullopt;

    config.server_root = *root;
    config.listen_port = static_cast<std::uint16_t>(*port);
    config.server_domain = *domain;
    config.atom_config.feed_name = *feed_name;
    config.atom_config.author = {std::move(*name), std::move(*website), std::move(*email)};
    return config;
}

std::optional<std::filesystem::path> find_config_file() {
    std::vector<std::filesystem::path> candidates;
    // An absolute $XDG_CONFIG_HOME replaces the home directory rather than preceding it: with "/x"
    // the candidates are "/x" and "/etc" only.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
        candidates.emplace_back(xdg);
    } else if (auto home = home_directory()) {
        candidates.emplace_back(std::filesystem::path(*home) / ".config");
    }
    candidates.emplace_back("/etc");

    for (const auto& directory : candidates) {
        auto file = directory / "quarn" / "config.toml";
        struct stat status {};
        // Existence is the whole test here; whether the file can be read and parsed is found out
        // by load_config, which does not come back for the next candidate.
        if (::stat(file.c_str(), &status) == 0) return file;
    }
    return std::nullopt;
}

ServerConfig load_config() {
    const auto file = find_config_file();
    if (!file) return {};
    std::error_code error;
    const auto text = read_text_file(*file, error);
    if (!text) return {};
    return parse_config(*text).value_or(ServerConfig{});
}

}  // namespace quarn
