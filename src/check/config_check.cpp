#include "check/config_check.hpp"

#include "common/files.hpp"
#include "main/config.hpp"

#include <cctype>


namespace quarn::check {
namespace {

std::string defaults_consequence() {
    const ServerConfig defaults;
    return "quarn ignores the whole file and serves the built-in defaults (" + defaults.server_root.native() +
           " on 127.0.0.1:" + std::to_string(defaults.listen_port) + ")";
}

// "server-root" for "server_root", "Listen_Port" for "listen_port".
std::optional<std::string> likely_meant(const std::string& key) {
    constexpr const char* known[] = {"server_root", "listen_port", "bind_address", "server_domain", "atom_config",
                                     "feed_name", "author", "name", "website", "email"};
    const auto last_dot = key.rfind('.');
    const std::string leaf = last_dot == std::string::npos ? key : key.substr(last_dot + 1);
    std::string folded;
    for (const char c : leaf) folded.push_back(c == '-' || c == ' ' ? '_' : static_cast<char>(std::tolower(c)));
    for (const char* name : known) {
        if (folded == name) return std::string(name);
    }
    return std::nullopt;
}

}  // namespace

ConfigCheck check_config(const std::optional<std::filesystem::path>& given, Findings& findings) {
    ConfigCheck result;
    const auto file = given ? given : find_config_file();
    if (!file) {
        result.checked = "the built-in configuration";
        add(findings, "quarn/config.toml", std::nullopt, Severity::warning,
            "no configuration file under $XDG_CONFIG_HOME, the home directory's .config or /etc",
            defaults_consequence());
        return result;
    }
    result.checked = file->native();
    result.file = *file;
    ConfigRefusal why;
    auto config = load_config_file(*file, why);
    if (!config) {
        std::string problem = why.reason;
        if (why.column) problem += " (column " + std::to_string(*why.column) + ")";
        add(findings, file->native(), why.line, Severity::error, problem, defaults_consequence());
        return result;
    }
    result.config = std::move(*config);
    std::error_code error;
    const std::string text = read_text_file(*file, error).value_or(std::string());
    for (const auto& unknown : unknown_config_keys(text)) {
        std::string problem = "unknown key " + unknown.key;
        if (const auto meant = likely_meant(unknown.key)) problem += " (a typo for " + *meant + "?)";
        add(findings, file->native(), unknown.line, Severity::warning, problem, "quarn ignores it");
    }
    return result;
}

}  // namespace quarn::check
