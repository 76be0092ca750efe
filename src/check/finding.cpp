#include "check/finding.hpp"

#include <algorithm>

namespace quarn::check {

std::string format_finding(const Finding& finding) {
    std::string line = finding.path;
    // GCC 12 at -O2 and above warns that putting a literal before a
    // std::string may overlap itself (-Wrestrict, from the string's
    // _M_replace), which it cannot: the false positive of GCC bug 105329.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
    if (finding.line) line += ":" + std::to_string(*finding.line);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
    line += finding.severity == Severity::error ? ": error: " : ": warning: ";
    line += finding.problem;
    line += " \u2014 ";
    line += finding.consequence;
    return line;
}

void sort_findings(Findings& findings) {
    std::stable_sort(findings.begin(), findings.end(), [](const Finding& a, const Finding& b) {
        if (a.path != b.path) return a.path < b.path;
        return a.line.value_or(0) < b.line.value_or(0);
    });
}

int exit_status_of(const Findings& findings) {
    int status = 0;
    for (const auto& finding : findings) status = std::max(status, finding.severity == Severity::error ? 2 : 1);
    return status;
}

std::string summary_line(const Findings& findings, const std::string& checked) {
    std::size_t errors = 0;
    for (const auto& finding : findings) errors += finding.severity == Severity::error ? 1 : 0;
    const std::size_t warnings = findings.size() - errors;
    const auto counted = [](std::size_t n, const char* word) {
        return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
    };
    return "quarn-check: " + counted(errors, "error") + ", " + counted(warnings, "warning") + " in " + checked;
}

}  // namespace quarn::check
