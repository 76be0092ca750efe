// One problem that quarn-check found, and how the findings are written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quarn::check {

enum class Severity { warning, error };

struct Finding {
    std::string path;  // the file or directory it concerns, as given or found
    std::optional<std::uint32_t> line;
    Severity severity = Severity::warning;
    std::string problem;      // what is wrong
    std::string consequence;  // what quarn will do about it
};

using Findings = std::vector<Finding>;

inline void add(Findings& findings, std::string path, std::optional<std::uint32_t> line, Severity severity,
                std::string problem, std::string consequence) {
    findings.push_back({std::move(path), line, severity, std::move(problem), std::move(consequence)});
}

// "path[:line]: error|warning: problem — consequence"
std::string format_finding(const Finding& finding);

// By path, then line (none first), in the order found otherwise.
void sort_findings(Findings& findings);

// 0 when nothing was found, 1 for warnings only, 2 when there is an error.
int exit_status_of(const Findings& findings);

// "quarn-check: 2 errors, 1 warning in <what was checked>"
std::string summary_line(const Findings& findings, const std::string& checked);

}  // namespace quarn::check
