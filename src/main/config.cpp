/*
 * Turns TOML text into a ServerConfig, or into one reason why it cannot be used. load_config asks
 * find_config_file for a path, load_config_file reads the text, and parse_config checks it key by
 * key. One optional ConfigRefusal is handed down through the helpers; the first check that fails
 * fills it and ends the parse, so a text with several faults reports only the first in checking
 * order. unknown_config_keys parses the text on its own, which keeps unknown keys from affecting
 * whether a configuration is accepted.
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

// Records why the configuration is refused, at the node it concerns; always
// false, so that a check can return it.
bool refuse(ConfigRefusal* why, std::string reason, const toml::node* at = nullptr) {
    // A null `why` means the caller wants only the yes or no. The position is set only when the
    // node has one, so a refusal without a node leaves line and column as they were.
    if (why) {
        why->reason = std::move(reason);
        if (at && at->source().begin) {
            why->line = at->source().begin.line;
            why->column = at->source().begin.column;
        }
    }
    return false;
}

// Each phrase carries its article so that it fits both halves of "must be ..., not ...".
std::string_view type_name(const toml::node& node) {
    switch (node.type()) {
        case toml::node_type::table: return "a table";
        case toml::node_type::array: return "an array";
        case toml::node_type::string: return "a string";
        case toml::node_type::integer: return "an integer";
        case toml::node_type::floating_point: return "a floating-point number";
        case toml::node_type::boolean: return "a boolean";
        case toml::node_type::date: return "a date";
        case toml::node_type::time: return "a time";
        case toml::node_type::date_time: return "a date-time";
        default: return "nothing";
    }
}

// The node at `key` of `table` when it has the type `Wanted`; else nothing,
// and `why` says whether it is missing or of another type.
template <typename Wanted>
const Wanted* node_at(const toml::table& table, std::string_view prefix, std::string_view key,
                      std::string_view wanted_name, ConfigRefusal* why) {
    const toml::node* node = table.get(key);
    // A prefix ends with its dot: "atom_config." and "feed_name" give "atom_config.feed_name".
    const std::string name = std::string(prefix) + std::string(key);
    if (!node) {
        // Where a table that lacks it begins; the whole file says nothing.
        refuse(why, "the key " + name + " is missing", prefix.empty() ? nullptr : &table);
        // A missing key has no place of its own. The table's line helps to find the gap, but its
        // column would point at something that is not at fault.
        if (why) why->column.reset();
        return nullptr;
    }
    // Matches the exact type without converting, so the integer 5 is not taken for the string "5".
    const auto* typed = node->as<Wanted>();
    if (!typed) {
        refuse(why, name + " must be " + std::string(wanted_name) + ", not " + std::string(type_name(*node)), node);
    }
    return typed;
}

std::optional<std::string> string_at(const toml::table& table, std::string_view prefix, std::string_view key,
                                     ConfigRefusal* why) {
    const auto* text = node_at<toml::value<std::string>>(table, prefix, key, "a string", why);
    if (!text) return std::nullopt;
    // The string is copied out, so it stays valid after the parsed tree is gone.
    return text->get();
}

// `node` must not be null; callers look it up first. Both bounds are inclusive, and a float such
// as 8080.0 is refused as the wrong type. The comparison is made in 64 bits, before callers narrow
// the value: 65536 cast to 16 bits first would pass as 0.
std::optional<std::int64_t> integer_in(const toml::node* node, const std::string& name, std::int64_t low,
                                       std::int64_t high, ConfigRefusal* why) {
    const auto* number = node->as_integer();
    if (!number) {
        refuse(why, name + " must be an integer, not " + std::string(type_name(*node)), node);
        return std::nullopt;
    }
    const std::int64_t value = number->get();
    if (value < low || value > high) {
        refuse(why, name + ": " + std::to_string(value) + " is out of range (" + std::to_string(low) + " to " +
                        std::to_string(high) + ")",
               node);
        return std::nullopt;
    }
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
    // A user without an entry is not an error to getpwuid_r: it returns 0 and leaves `found` null,
    // so both have to be tested.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir) {
        return std::nullopt;
    }
    // pw_dir points into `buffer`, which ends with this function, hence the copy.
    return std::string(found->pw_dir);
}

// The keys ServerConfig knows, as dotted paths; a table's own path as well.
constexpr std::string_view known_keys[] = {
    "server_root", "listen_port", "bind_address", "server_domain", "atom_config", "atom_config.feed_name",
    "atom_config.author", "atom_config.author.name", "atom_config.author.website", "atom_config.author.email",
};

// Walks the tables depth first, extending the dotted prefix at each level. An unknown table is
// reported once, by its own path, and not entered: [extra] with two keys gives just "extra".
// Tables iterate in key order, so the result is not sorted by line.
void collect_unknown(const toml::table& table, const std::string& prefix, std::vector<UnknownConfigKey>& unknown) {
    for (const auto& [key, node] : table) {
        const std::string path = prefix + std::string(key.str());
        bool known = false;
        for (const std::string_view name : known_keys) known = known || name == path;
        if (!known) {
            unknown.push_back({path, node.source().begin.line});
        } else if (const auto* inner = node.as_table()) {
            collect_unknown(*inner, path + ".", unknown);
        }
    }
}

}  // namespace

std::optional<ServerConfig> parse_config(std::string_view toml_text, ConfigRefusal* why) {
    const toml::parse_result parsed = toml::parse(toml_text);
    if (!parsed) {
        // A syntax error comes with a position but no node, so it is copied here rather than
        // passed to refuse.
        const auto& error = parsed.error();
        if (why) {
            why->reason = std::string(error.description());
            why->line = error.source().begin.line;
            why->column = error.source().begin.column;
        }
        return std::nullopt;
    }
    const toml::table& top = parsed.table();

    ServerConfig config;
    const auto root = string_at(top, "", "server_root", why);
    if (!root) return std::nullopt;
    // Fetched untyped, because integer_in checks both type and range and needs a node that exists.
    const auto* port_node = top.get("listen_port");
    if (!port_node) {
        refuse(why, "the key listen_port is missing");
        return std::nullopt;
    }
    const auto port = integer_in(port_node, "listen_port", 0, 65535, why);
    if (!port) return std::nullopt;
    const auto domain = string_at(top, "", "server_domain", why);
    if (!domain) return std::nullopt;

    const auto* address = node_at<toml::array>(top, "", "bind_address", "an array of 4 integers", why);
    if (!address) return std::nullopt;
    // Exactly four, which also guarantees that get(i) below finds an element for each i.
    if (address->size() != 4) {
        refuse(why, "bind_address must hold 4 integers, not " + std::to_string(address->size()), address);
        return std::nullopt;
    }
    for (std::size_t i = 0; i < 4; ++i) {
        // The index goes into the name, so a bad third element reads "bind_address[2]: 256 is out
        // of range (0 to 255)".
        const auto octet = integer_in(address->get(i), "bind_address[" + std::to_string(i) + "]", 0, 255, why);
        if (!octet) return std::nullopt;
        config.bind_address[i] = static_cast<std::uint8_t>(*octet);
    }

    const auto* atom = node_at<toml::table>(top, "", "atom_config", "a table", why);
    if (!atom) return std::nullopt;
    const auto feed_name = string_at(*atom, "atom_config.", "feed_name", why);
    if (!feed_name) return std::nullopt;
    const auto* author = node_at<toml::table>(*atom, "atom_config.", "author", "a table", why);
    if (!author) return std::nullopt;
    // These three are not const, so that they can be moved into the result at the end.
    auto name = string_at(*author, "atom_config.author.", "name", why);
    if (!name) return std::nullopt;
    auto website = string_at(*author, "atom_config.author.", "website", why);
    if (!website) return std::nullopt;
    auto email = string_at(*author, "atom_config.author.", "email", why);
    if (!email) return std::nullopt;

    // Reached only when every check has passed. The octets were stored earlier, but `config` is
    // local, so a refusal never hands out a partly filled one. The port was limited to 65535
    // above, so the cast loses nothing.
    config.server_root = *root;
    config.listen_port = static_cast<std::uint16_t>(*port);
    config.server_domain = *domain;
    config.atom_config.feed_name = *feed_name;
    config.atom_config.author = {std::move(*name), std::move(*website), std::move(*email)};
    return config;
}

std::vector<UnknownConfigKey> unknown_config_keys(std::string_view toml_text) {
    std::vector<UnknownConfigKey> unknown;
    const toml::parse_result parsed = toml::parse(toml_text);
    // Text that does not parse gives an empty list, just like text without unknown keys.
    if (parsed) collect_unknown(parsed.table(), "", unknown);
    return unknown;
}

std::optional<std::filesystem::path> find_config_file() {
    std::vector<std::filesystem::path> candidates;
    // An absolute XDG_CONFIG_HOME replaces the home directory rather than preceding it; a relative
    // one counts as unset.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
        candidates.emplace_back(xdg);
    } else if (auto home = home_directory()) {
        candidates.emplace_back(std::filesystem::path(*home) / ".config");
    }
    candidates.emplace_back("/etc");

    for (const auto& directory : candidates) {
        auto file = directory / "quarn" / "config.toml";
        struct stat status {};
        // Existence is the whole test: a directory or an unreadable file of this name also ends
        // the search. A path that stat cannot reach for lack of permission is passed over like an
        // absent one.
        if (::stat(file.c_str(), &status) == 0) return file;
    }
    return std::nullopt;
}

std::optional<ServerConfig> load_config_file(const std::filesystem::path& file, ConfigRefusal& why) {
    std::error_code error;
    const auto text = read_text_file(file, error);
    if (!text) {
        // Only the reason is set here; a file that could not be read has no line to point to.
        why.reason = error == not_utf8_error() ? "the file is not UTF-8 text" : "cannot read it: " + error.message();
        return std::nullopt;
    }
    return parse_config(*text, &why);
}

ServerConfig load_config() {
    const auto file = find_config_file();
    if (!file) return {};
    ConfigRefusal ignored;
    // A refused file yields the defaults as a whole, never a mixture, and does not send the search
    // on to the next directory.
    return load_config_file(*file, ignored).value_or(ServerConfig{});
}

}  // namespace quarn
