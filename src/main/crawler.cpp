// Turning crawlers away and keeping their addresses in server_root/.llm_log.
//
// The log is the only record of the crawlers seen, so it is handled like the
// visit files: a log that exists but cannot be read is never replaced by a
// fresh list, one that does not parse fails the request and stays as it is,
// and every write goes through a temporary file that is flushed and renamed
// over the old one. One mutex serialises the whole read-modify-write, so that
// refusals at the same moment neither lose an address nor read a half file.
#include "main/crawler.hpp"
#include "main/llm_log.hpp"

#include "common/atomic_file.hpp"
#include "common/file_snapshot.hpp"
#include "common/files.hpp"
#include "common/json_list.hpp"
#include "common/json_text.hpp"
#include "common/output.hpp"
#include "common/request_failure.hpp"

#include <algorithm>
#include <array>
#include <mutex>

namespace quarn {
namespace {

// Tested in this order, case-sensitively, anywhere in the user agent.
constexpr std::array<std::string_view, 9> crawler_words{"GPTBot",    "openai",        "ChatGPT",
                                                        "Claude",    "CCBot",         "anthropic",
                                                        "PerplexityBot", "Amazonbot", "Googlebot"};

constexpr std::string_view log_name = ".llm_log";
constexpr std::string_view refusal_text = "llms breaks the internet and ruin our world, fuck off";

bool is_crawler(std::string_view user_agent) {
    return std::any_of(crawler_words.begin(), crawler_words.end(),
                       [user_agent](std::string_view word) { return user_agent.find(word) != std::string_view::npos; });
}

// The server has one site root and so one log; a single mutex is all the
// coordination the log needs, and refusals are rare enough not to queue.
std::mutex log_mutex;

// The text as the log will hold it. Only text that is not UTF-8 changes; an
// address is compared in this form, so that such an address, too, is recorded
// once rather than at every refusal.
std::string storable(std::string_view text) { return as_stored_in_json(text); }

// Gives the thread's reading buffers back after an unusually large log,
// whichever way the refusal ends.
struct TrimBuffersAfterward {
    ~TrimBuffersAfterward() { trim_llm_log_buffers(); }
};

std::string located(const std::filesystem::path& file, std::string_view detail) {
    std::string text = file.native();
    text += ": ";
    text += detail;
    return text;
}

// Reads, updates and rewrites the log under the log mutex. Returns the error
// of a failed write, to be reported once the lock is given up. A site root
// that cannot be flushed after the rename is no failed write (the log is in
// place) and goes to standard error at once.
std::error_code record_address(const std::filesystem::path& server_root, std::string_view address,
                               std::string_view user_agent) {
    const std::filesystem::path log = server_root / log_name;
    const std::lock_guard guard(log_mutex);

    const TrimBuffersAfterward trim;
    std::error_code read_error;
    const std::optional<FileSnapshot> read =
        read_file_snapshot(log, json_list::thread_scratch().text, json_list::padding, read_error);
    std::span<const LlmEntryView> entries;
    if (read && read->file) {
        std::string reason;
        const auto parsed = read_llm_log(read->text, reason);
        // The parser checks UTF-8 as it goes; only a log it refuses needs a
        // second look to tell text that is not UTF-8 from text that is not JSON.
        if (!parsed && !simdjson::validate_utf8(read->text)) read_error = not_utf8_error();
        else if (!parsed) throw RequestFailure{"could not parse llm log", reason};
        else entries = *parsed;
    }
    if (read_error) {
        // Its entries would be lost to a fresh list: leave it for someone
        // to mend, and refuse the crawler all the same.
        report_failure("could not read llm log", located(log, read_error.message()));
        return {};
    }

    const std::string stored_address = storable(address);
    const bool known = std::any_of(entries.begin(), entries.end(),
                                   [&](const LlmEntryView& entry) { return entry.address == stored_address; });
    const std::string stored_user_agent = known ? std::string() : storable(user_agent);
    const LlmEntryView added{stored_address, stored_user_agent};

    // Rewritten even when nothing was added, which also brings a log that
    // was edited by hand back to the compact form.
    const std::error_code error = replace_file_atomically(log, write_llm_log(entries, known ? nullptr : &added));
    if (!error) flush_directory_or_report(server_root.empty() ? std::filesystem::path(".") : server_root);
    return error;
}

}  // namespace

std::optional<Response> refuse_crawler(std::string_view user_agent, std::optional<std::string_view> forwarded_for,
                                       const std::filesystem::path& server_root) {
    if (!is_crawler(user_agent)) return std::nullopt;
    const std::string_view address = forwarded_for.value_or(std::string_view());

    if (const std::error_code error = record_address(server_root, address, user_agent)) {
        write_stdout_line("error writing ai log: " + error.message());
    }
    write_stdout_line("\u2502refused to serve llm scraper: " + std::string(user_agent));
    return text_response(200, "text/plain; charset=utf-8", std::string(refusal_text));
}

}  // namespace quarn
