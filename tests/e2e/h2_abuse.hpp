// Runs h2_abuse.py, the hostile HTTP/2 client, with Debian's Python (which
// has python3-h2's hpack) and reads the facts it prints.
#pragma once

#include "e2e/http_client.hpp"

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::e2e {

// One "key value..." line per fact.
struct ScriptFacts {
    std::vector<std::vector<std::string>> lines;
    std::string text;

    // Every line of `key`, its values only.
    std::vector<std::vector<std::string>> all(std::string_view key) const {
        std::vector<std::vector<std::string>> found;
        for (const auto& line : lines) {
            if (!line.empty() && line[0] == key) found.emplace_back(line.begin() + 1, line.end());
        }
        return found;
    }
    // The first value of `key` as a number, or -1 when it was not printed.
    long number(std::string_view key) const {
        const auto found = all(key);
        return found.empty() || found[0].empty() ? -1 : std::stol(found[0][0]);
    }
};

inline bool h2_script_available() {
    return run_command("/usr/bin/python3 -c 'import h2, hpack' 2>/dev/null && echo yes") == "yes\n";
}

inline ScriptFacts run_h2_script(unsigned short port, const std::string& arguments) {
    ScriptFacts facts;
    facts.text = run_command("/usr/bin/python3 " QUARN_E2E_DIR "/h2_abuse.py " + std::to_string(port) + " " +
                             arguments + " 2>&1");
    std::istringstream input(facts.text);
    for (std::string line; std::getline(input, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string word; words >> word;) fields.push_back(word);
        facts.lines.push_back(std::move(fields));
    }
    return facts;
}

}  // namespace quarn::e2e
