// What one section costs to render, for texts on which cmark-gfm's parse is
// known to cost more than its size and for the units of the Markdown fuzz
// corpora: wall time and the memory it adds, as the browser page, the curl
// page at widths 80 and 1000, and the feed, each through dispatch_page on a
// site of one page holding that one section.
//
//   quarn_render_cost [--corpus DIR]... [--only NAME]
//
// Each measurement runs in a child process of its own, so that the memory
// one render takes (the peak of the child's resident set less what it held
// when it began) is not hidden by what an earlier render left to the
// allocator. The time is the best of three renders in that child, which is
// given up after half a minute. Prints a
// Markdown table; a row whose time or memory is past the goal (50 ms and
// 64 MiB for 256 KB inputs, 0.5 s for the 2 MiB section) is marked.
#include "main/dispatch.hpp"

#include "common/answer.hpp"
#include "common/server_config.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr std::size_t scaled_size = 256 * 1024;
// A measurement that takes longer is given up (the child is killed).
constexpr unsigned child_seconds = 30;

std::string repeat(std::string_view unit, std::size_t bytes) {
    std::string text;
    text.reserve(bytes + unit.size());
    while (text.size() + unit.size() <= bytes) text.append(unit);
    return text;
}

struct Input {
    std::string name;
    std::string markdown;
    double goal_ms = 50;
};

// A header of `columns` cells, its delimiter row, and `rows` one-cell rows.
std::string wide_table(std::size_t columns, std::size_t rows) {
    std::string text = "|" + repeat("a|", 2 * columns) + "\n|" + repeat("-|", 2 * columns) + "\n";
    text.append(repeat("a\n", 2 * rows));
    return text;
}

std::vector<Input> costly_inputs() {
    std::vector<Input> inputs;
    // 3,000 columns over 3,000 rows is 18 KB; at 256 KB, 43,000 of each.
    inputs.push_back({"table, columns x one-cell rows", wide_table(43'000, 43'000)});
    inputs.push_back({"![[]() repeated", repeat("![[]()", scaled_size)});
    inputs.push_back({"![[a] with [a] defined", "[a]: /x\n\n" + repeat("![[a]", scaled_size)});
    inputs.push_back({"![a [b](c) repeated", repeat("![a [b](c) ", scaled_size)});
    inputs.push_back({"lines | and |- in a paragraph", repeat("|\n|-\n", scaled_size)});
    inputs.push_back({"the same in a block quote", repeat("> |\n> |-\n", scaled_size)});
    inputs.push_back({"lines a and -|- in a paragraph", repeat("a\n-|-\n", scaled_size)});
    {
        const std::size_t bars = scaled_size / 3;
        inputs.push_back({"header of | x n over |- x n", std::string(bars, '|') + "\n" + repeat("|-", 2 * bars) + "\n"});
    }
    inputs.push_back({"one table row of n cells", "|a|\n|-|\n" + repeat("a|", scaled_size) + "\n"});
    inputs.push_back({"> x 16,000, then lazy lines", std::string(16'000, '>') + " a\n" + repeat("b\n", scaled_size - 16'000)});
    inputs.push_back({"- x 8,000, then lazy lines", repeat("- ", 16'000) + "a\n" + repeat("b\n", scaled_size - 16'000)});
    inputs.push_back({"> x n", std::string(scaled_size, '>')});
    inputs.push_back({"autolink and ) x n", "http://a" + std::string(scaled_size, ')')});
    inputs.push_back({"www. and ) x n", "www.a" + std::string(scaled_size, ')')});
    inputs.push_back({"a@ x n, one word", repeat("a@", scaled_size)});
    inputs.push_back({"full table, 8 columns", "|a|b|c|d|e|f|g|h|\n|-|-|-|-|-|-|-|-|\n" +
                                                 repeat("|12|34|56|78|90|12|34|56|\n", scaled_size)});
    // Short blocks: each is a line or two of the box, and every line of a
    // box is as wide as the box, whatever it holds.
    inputs.push_back({"empty headings #", repeat("#\n", scaled_size)});
    inputs.push_back({"headings # a", repeat("# a\n", scaled_size)});
    inputs.push_back({"list items - a", repeat("- a\n", scaled_size)});
    inputs.push_back({"empty list items -", repeat("-\n", scaled_size)});
    inputs.push_back({"loose list items", repeat("- a\n\n", scaled_size)});
    inputs.push_back({"block quotes >", repeat(">\n\n", scaled_size)});
    inputs.push_back({"hard breaks in a quote", repeat("> a\\\n", scaled_size)});
    inputs.push_back({"thematic breaks ***", repeat("***\n", scaled_size)});
    inputs.push_back({"code block of blank lines", "```\n" + std::string(scaled_size - 8, '\n') + "```\n"});
    inputs.push_back({"nested quotes, hard breaks", std::string(64, '>') + " a\\\n" + repeat("a\\\n", scaled_size - 70)});
    inputs.push_back({"nested lists", [] {
                          std::string text;
                          for (std::size_t depth = 0; text.size() < scaled_size; depth = (depth + 1) % 64) {
                              text.append(2 * depth, ' ').append("- a\n");
                          }
                          return text;
                      }()});
    // Tables stay tables below 50,000 cells.
    constexpr std::size_t table_rows = 45'000;
    inputs.push_back({"table, one wide cell over short rows", "|" + std::string(400, 'x') + "|\n|-|\n" + repeat("a\n", 2 * table_rows)});
    inputs.push_back({"table rows of one cell", "|a|\n|-|\n" + repeat("|a|\n", 4 * table_rows)});
    inputs.push_back({"plain text, 2 MiB", repeat("Plain words of a pasted log, one line after another.\n",
                                                  std::size_t{2} << 20),
                      500});
    return inputs;
}

std::vector<Input> corpus_inputs(const fs::path& directory) {
    std::vector<Input> inputs;
    // The terminal target's first two bytes pick the width and the colour.
    const std::size_t skipped = directory.filename() == "terminal" ? 2 : 0;
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        text.erase(0, std::min(skipped, text.size()));
        inputs.push_back({directory.filename().string() + "/" + file.filename().string(), std::move(text)});
    }
    return inputs;
}

struct Renderer {
    const char* name;
    const char* user_agent;
    std::optional<std::int32_t> width;
    const char* path;
};

constexpr Renderer renderers[] = {
    {"html", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0", std::nullopt, "/page"},
    {"curl 80", "curl/8.5.0", 80, "/page"},
    {"curl 1000", "curl/8.5.0", 1000, "/page"},
    {"feed", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0", std::nullopt, "/feed"},
};

std::size_t resident_kib() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

struct Measure {
    double ms = 0;
    double mib = 0;
    std::size_t body_bytes = 0;
    bool ok = false;
};

std::size_t body_size(const quarn::Response& response) {
    const auto* text = std::get_if<std::string>(&response.body);
    return text ? text->size() : 0;
}

quarn::Response render(const quarn::ServerConfig& config, const Renderer& renderer) {
    quarn::PageRequest request;
    request.path = renderer.path;
    request.user_agent = renderer.user_agent;
    request.width = renderer.width;
    request.config = &config;
    return quarn::whole_response(quarn::dispatch_page(request));
}

// One renderer on the site, in a child process.
Measure measure(const quarn::ServerConfig& config, const Renderer& renderer) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        ::alarm(child_seconds);
        Measure result;
        const std::size_t before = resident_kib();
        double best = 1e300;
        try {
            for (int round = 0; round < 3; ++round) {
                const auto start = std::chrono::steady_clock::now();
                const quarn::Response response = render(config, renderer);
                const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
                best = std::min(best, took.count());
                result.body_bytes = body_size(response);
                result.ok = response.status == 200;
            }
        } catch (...) {
            result.ok = false;
        }
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        result.ms = best;
        result.mib = static_cast<double>(static_cast<std::size_t>(usage.ru_maxrss) - std::min(before, static_cast<std::size_t>(usage.ru_maxrss))) / 1024.0;
        (void)!::write(pipe_ends[1], &result, sizeof result);
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    Measure result;
    if (::read(pipe_ends[0], &result, sizeof result) != sizeof result) result = {};
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return result;
}

void write_site(const fs::path& root, const std::string& markdown) {
    fs::remove_all(root);
    fs::create_directories(root / "assets/templates");
    fs::create_directories(root / "assets/sidebar");
    fs::create_directories(root / "page");
    std::ofstream(root / "assets/templates/page.html") << "<title>${title}</title>${header}${sidebar}${content}";
    std::ofstream(root / "page/header.md") << "---toml\ntitle = \"Page\"\n---\nA page of one section.\n";
    std::ofstream(root / "page/section.md", std::ios::binary) << markdown;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<fs::path> corpora;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--corpus") == 0) corpora.emplace_back(argv[i + 1]);
        if (std::strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    }

    std::vector<Input> inputs = costly_inputs();
    for (const auto& corpus : corpora) {
        auto more = corpus_inputs(corpus);
        std::move(more.begin(), more.end(), std::back_inserter(inputs));
    }

    // The renders write their log lines; the table goes to standard error.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);

    const fs::path root = fs::temp_directory_path() / ("quarn-render-cost-" + std::to_string(::getpid()));
    quarn::ServerConfig config;
    config.server_root = root;
    config.server_domain = "bench.example";

    // Everything that is made once per process (cmark-gfm's extensions, the
    // colour switch) is made before the children are forked.
    write_site(root, "# warm\n\n|a|\n|-|\n|b|\n");
    for (const auto& renderer : renderers) (void)render(config, renderer);

    std::fprintf(stderr, "| input | bytes |");
    for (const auto& renderer : renderers) std::fprintf(stderr, " %s ms | %s MiB |", renderer.name, renderer.name);
    std::fprintf(stderr, "\n|---|---:|");
    for (std::size_t i = 0; i < std::size(renderers); ++i) std::fprintf(stderr, "---:|---:|");
    std::fprintf(stderr, "\n");

    int past_goal = 0;
    for (const auto& input : inputs) {
        if (!only.empty() && input.name.find(only) == std::string::npos) continue;
        write_site(root, input.markdown);
        std::fprintf(stderr, "| %s | %zu |", input.name.c_str(), input.markdown.size());
        for (const auto& renderer : renderers) {
            const Measure m = measure(config, renderer);
            const bool over = !m.ok || m.ms > input.goal_ms || m.mib > 64;
            past_goal += over;
            if (m.ms == 0 && !m.ok) {
                std::fprintf(stderr, " > %u s | |", child_seconds);
            } else {
                std::fprintf(stderr, " %.1f%s | %.1f |", m.ms, over ? (m.ok ? " (!)" : " (failed)") : "", m.mib);
            }
        }
        std::fprintf(stderr, "\n");
    }
    fs::remove_all(root);
    std::fprintf(stderr, "\n%d measurements past the goal\n", past_goal);
    return past_goal == 0 ? 0 : 1;
}
