// The crawler log, server_root/.llm_log: each address a refused crawler came
// from, once, with (the first 1,024 bytes of) the user agent it first came
// with.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quarn {

struct LlmEntry {
    std::string address;
    std::string user_agent;

    friend bool operator==(const LlmEntry&, const LlmEntry&) = default;
};

// The most of a user agent that the log keeps, in bytes of UTF-8.
inline constexpr std::size_t stored_user_agent_bytes = 1024;

// A look for an address in the log, taken without the lock and without a
// JSON parse: a log exactly as the server writes it is searched byte by
// byte, a piece at a time, so that a refusal beside a large log can give
// way to other requests between the pieces.
struct AddressLookup;

enum class LookupResult {
    recorded,      // the log, as the server writes it, holds the address: nothing to write
    not_recorded,  // any other log (the address is new; the log is missing, unreadable or
                   // not in the written form), which record_crawler_address sees to
    unfinished,    // more of the log is to be searched
};

std::shared_ptr<AddressLookup> start_address_lookup(const std::filesystem::path& server_root,
                                                     std::string_view address);

// Searches on through about `bytes` more of the log (whole entries; the
// file is read `bytes` at a time at most). Once a result is known it stays.
LookupResult look_on(AddressLookup& lookup, std::size_t bytes);

// The whole look at once.
bool is_crawler_address_recorded(const std::filesystem::path& server_root, std::string_view address);

// Adds `address` to the log unless it is there already, and writes the log
// only when that changes its text: when the address is added, or when the
// log was not in the written form (one edited by hand is written back
// compactly). Returns the error of a failed write, for the caller to report.
// A log that cannot be read is left as it is (reported on standard error,
// nothing returned); one that does not parse throws RequestFailure "could
// not parse llm log". A site root that cannot be flushed after the rename is
// no failed write (the log is in place) and goes to standard error at once.
// The caller holds the log's lock (LogLockClaim).
std::error_code record_crawler_address(const std::filesystem::path& server_root, std::string_view address,
                                       std::string_view user_agent);

// A refusal's claim on the log's lock, which only a change of the log
// takes. The lock is handed from claim to claim in the order they asked
// for it, and given back when the claim that holds it is released or ends.
struct LogLockClaim {
    LogLockClaim() = default;
    LogLockClaim(const LogLockClaim&) = delete;
    LogLockClaim& operator=(const LogLockClaim&) = delete;
    ~LogLockClaim();

    bool held = false;
    bool queued = false;
};

// Whether `claim` holds the lock: at once when it is free or already the
// claim's. Otherwise the claim joins the queue and false is returned;
// `resume` is called (once, on the thread that hands the lock on) when the
// lock has become the claim's.
bool claim_log_lock(const std::shared_ptr<LogLockClaim>& claim, std::function<void()> resume);

// Gives the lock back (to the next claim in the queue) if `claim` holds it.
void release_log_lock(LogLockClaim& claim);

// The user agent as the log keeps it: valid UTF-8 (each byte that is not
// becomes U+FFFD, as in every JSON file of the server), cut after at most
// stored_user_agent_bytes bytes at a character boundary.
std::string stored_user_agent(std::string_view user_agent);

// The log's stored forms, exposed for tests and fuzzing.
std::string write_llm_log(const std::vector<LlmEntry>& entries);
std::optional<std::vector<LlmEntry>> parse_llm_log(std::string_view text);
// The same, saying in `error` why a text is refused.
std::optional<std::vector<LlmEntry>> parse_llm_log(std::string_view text, std::string& error);

// What the search of a log in the written form finds in `text`: absent when
// the text is not exactly what write_llm_log writes for some list (then only
// the JSON reader may say what it holds); otherwise whether `address` is
// among its entries, and how many there are. A text it accepts is one that
// parse_llm_log reads, with the same entries.
struct WrittenLogSearch {
    std::size_t entries = 0;
    bool found = false;
};
std::optional<WrittenLogSearch> search_written_llm_log(std::string_view text, std::string_view address);

}  // namespace quarn
