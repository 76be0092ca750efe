// The floor of a page read afresh: what any server that reads the bench page
// from disk on every request must at least do, written with plain directory
// loops, file reads and cmark-gfm calls and none of quarn's code.
//   - list every directory of the site once (the sitemap needs the tree, and
//     the same listing gives the page's and the sidebar's files),
//   - read the page's sections, the sidebar modules and the template,
//   - convert each file's Markdown, and the tree as a Markdown list, to HTML.
// quarn's page rate divided by this rate is how close it comes.
#include "bench_site.hpp"

#include <benchmark/benchmark.h>
#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>

#include <array>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace quarn::bench {
namespace {

struct Listing {
    std::string tree_markdown;             // one link per page directory
    std::vector<std::string> page_files;   // full paths
    std::vector<std::string> sidebar_files;
};

void walk(const std::string& directory, const std::string& url, const std::string& page_directory,
          const std::string& sidebar_directory, int depth, Listing& listing) {
    DIR* dir = ::opendir(directory.c_str());
    if (!dir) return;
    std::vector<std::string>* files = directory == page_directory      ? &listing.page_files
                                      : directory == sidebar_directory ? &listing.sidebar_files
                                                                       : nullptr;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::string path = directory;
        path += '/';
        path += entry->d_name;
        if (entry->d_type == DT_DIR) {
            std::string child_url = url + entry->d_name + "/";
            listing.tree_markdown.append(static_cast<std::size_t>(depth) * 2, ' ');
            listing.tree_markdown.append("- [").append(entry->d_name).append("](").append(child_url).append(")\n");
            walk(path, child_url, page_directory, sidebar_directory, depth + 1, listing);
        } else if (files) {
            files->push_back(std::move(path));
        }
    }
    ::closedir(dir);
}

std::string read_whole_file(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    struct stat status {};
    if (::fstat(fd, &status) == 0) {
        text.resize(static_cast<std::size_t>(status.st_size));
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t got = ::read(fd, text.data() + done, text.size() - done);
            if (got <= 0) break;
            done += static_cast<std::size_t>(got);
        }
        text.resize(done);
    }
    ::close(fd);
    return text;
}

std::array<cmark_syntax_extension*, 5> gfm_extensions() {
    cmark_gfm_core_extensions_ensure_registered();
    std::array<cmark_syntax_extension*, 5> extensions{};
    const std::array<const char*, 5> names = {"table", "strikethrough", "autolink", "tasklist", "tagfilter"};
    for (std::size_t i = 0; i < names.size(); ++i) extensions[i] = cmark_find_syntax_extension(names[i]);
    return extensions;
}

void append_html(std::string& out, const std::string& markdown,
                 const std::array<cmark_syntax_extension*, 5>& extensions) {
    cmark_parser* parser = cmark_parser_new(CMARK_OPT_FOOTNOTES);
    for (auto* extension : extensions) cmark_parser_attach_syntax_extension(parser, extension);
    cmark_parser_feed(parser, markdown.data(), markdown.size());
    cmark_node* document = cmark_parser_finish(parser);
    char* html = cmark_render_html(document, CMARK_OPT_FOOTNOTES, cmark_parser_get_syntax_extensions(parser));
    out.append(html);
    cmark_get_default_mem_allocator()->free(html);
    cmark_node_free(document);
    cmark_parser_free(parser);
}

void BM_page_floor(benchmark::State& state) {
    const BenchSite& site = bench_site();
    const auto extensions = gfm_extensions();
    const std::string root = site.root.string();
    std::string page_directory = site.page_directory.string();
    while (page_directory.size() > 1 && page_directory.back() == '/') page_directory.pop_back();
    const std::string sidebar_directory = root + "/assets/sidebar";
    const std::string template_path = root + "/assets/templates/page.html";

    for (auto _ : state) {
        Listing listing;
        walk(root, "/", page_directory, sidebar_directory, 0, listing);
        std::string page;
        page.reserve(64 * 1024);
        page.append(read_whole_file(template_path));
        for (const auto& path : listing.page_files) append_html(page, read_whole_file(path), extensions);
        for (const auto& path : listing.sidebar_files) {
            std::string markdown = read_whole_file(path);
            if (markdown.find("${sitemap}") != std::string::npos) markdown += listing.tree_markdown;
            append_html(page, markdown, extensions);
        }
        benchmark::DoNotOptimize(page.data());
        if (listing.page_files.empty() || listing.sidebar_files.empty()) {
            state.SkipWithError("the bench page or the sidebar has no files");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_page_floor)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quarn::bench
