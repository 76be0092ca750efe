// Machines fail under a server: file descriptors run out, the site cannot be
// written, the disk fills up, the process is killed in the middle of a write.
// Through all of it pages are served and no bookkeeping file is ever torn.
//
// Tests run as root, whom permissions do not stop: writes are made to fail by
// dropping the server's capabilities, by a read-only bind mount and by a
// small tmpfs, both in a mount namespace of the server's own (unshare), so
// nothing is left mounted on the machine.
#include "e2e/http_client.hpp"
#include "e2e/site_fixture.hpp"
#include "main/llm_log.hpp"
#include "page_visits/page_visits.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <linux/magic.h>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>

namespace quarn::e2e {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// An agent that the crawler check lets through, so requests with it are counted as visits.
constexpr const char* browser = "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0";
constexpr std::string_view refusal = "llms breaks the internet and ruin our world, fuck off";

using quarn::testing::read_whole;

// Two pages whose sidebar shows the visit count of the request.
void write_counting_site(const std::filesystem::path& root) {
    write_file(root / "p1/a.md", "a");
    write_file(root / "p2/a.md", "a");
    write_file(root / "assets/templates/page.html", "${sidebar}");
    // The second "=" ends the number for ask(): the sixth visit shows as "count=6=". The template
    // above holds nothing but the sidebar, so little else is in the page.
    write_file(root / "assets/sidebar/map.md", "---toml\ntitle = \"sitemap\"\n---\ncount=${visit_count}=");
}

struct Answer {
    long status = 0;
    std::string body;
    // Stays empty when the body holds no "count=", as in a refusal, and then compares unequal to
    // any number.
    std::optional<long> count;  // the visit count the page showed
};

// Makes one request under a chosen X-Forwarded-For address, so that a single machine can play any
// number of visitors.
Answer ask(const ServerProcess& server, const std::string& path, const std::string& address,
           const std::string& agent = browser) {
    const auto result = fetch(server.url(path), {.user_agent = agent, .headers = {"X-Forwarded-For: " + address}});
    Answer answer{result.status, result.body, std::nullopt};
    const auto start = result.body.find("count=");
    if (start != std::string::npos) {
        // Starts after the six characters of "count=", or the search would find the sign inside
        // the marker. For "count=12=" at 0 the closing sign is at 8, and 8 - 0 - 6 = 2 characters
        // are converted.
        const auto end = result.body.find('=', start + 6);
        answer.count = std::stol(result.body.substr(start + 6, end - start - 6));
    }
    return answer;
}

// The names in a directory that a failed or interrupted write left behind.
std::vector<std::string> temporary_files(const std::filesystem::path& directory) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(directory)) {
        const std::string name = entry.path().filename();
        // The mark may stand anywhere in the name, so the text around it does not matter.
        if (name.find(".tmp-") != std::string::npos) found.push_back(name);
    }
    return found;
}

// Whether the bookkeeping files of the site, where they exist, all parse.
// Says which does not in `problem`.
bool bookkeeping_parses(const std::filesystem::path& root, std::string& problem) {
    for (const char* page : {"p1", "p2"}) {
        const auto directory = root / page;
        // Existence is checked first because read_whole gives empty text for a missing file, which
        // could not be told from a file cut down to nothing.
        if (std::filesystem::exists(directory / ".visits") &&
            !parse_visit_counter(read_whole(directory / ".visits"))) {
            problem = directory / ".visits";
            return false;
        }
        if (std::filesystem::exists(directory / ".visitors.json") &&
            !parse_visitors_json(read_whole(directory / ".visitors.json"))) {
            problem = directory / ".visitors.json";
            return false;
        }
    }
    // The log belongs to the whole site and lies in its root, while each page directory has a
    // counter and a visitor list of its own.
    if (std::filesystem::exists(root / ".llm_log") && !parse_llm_log(read_whole(root / ".llm_log"))) {
        problem = root / ".llm_log";
        return false;
    }
    return true;
}

// User and system time the process has used since it started. A caller takes the difference of two
// readings to get the time spent in between.
double cpu_seconds(pid_t pid) {
    const std::string stat = read_whole("/proc/" + std::to_string(pid) + "/stat");
    // The second field is the command name in parentheses and may itself hold spaces or a
    // parenthesis. Counting therefore starts behind the last ")" and the space after it, which is
    // field 3.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; fields >> field && i <= 15; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
    }
    // The kernel reports clock ticks: at 100 ticks a second, 150 ticks are 1.5 seconds.
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Moves on by one character after a match, so overlapping matches would count separately. The log
// lines it is used for cannot overlap.
std::size_t count_of(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(faults, running_out_of_file_descriptors) {
    TempDir site;
    write_counting_site(site.path);
    // The server keeps its connections below a mark it sets from the limit
    // it starts with, so connections alone never take every descriptor.
    // Descriptors still run out when something else holds them: the limit
    // lowered under the running server stands for that.
    constexpr int descriptors = 64;
    ServerOptions options{site.path};
    options.wrapper = {"prlimit", "--nofile=1024", "--"};
    ServerProcess server(options);
    ASSERT_TRUE(server.running()) << server.err();
    ASSERT_EQ(run_command("prlimit --pid " + std::to_string(server.pid) + " --nofile=" +
                          std::to_string(descriptors) + " && echo lowered"),
              "lowered\n");

    for (int round = 0; round < 2; ++round) {
        // More connections than descriptors: the rest wait in the backlog.
        std::vector<std::unique_ptr<RawConnection>> hogs;
        for (int i = 0; i < 2 * descriptors; ++i) hogs.push_back(std::make_unique<RawConnection>(server.port));
        const auto filled = std::chrono::steady_clock::now() + 5s;
        while (open_files(server.pid) < descriptors && std::chrono::steady_clock::now() < filled) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_GE(open_files(server.pid), static_cast<std::size_t>(descriptors));

        // Accepting fails with "too many open files" now. The loop pauses
        // between tries instead of spinning on the failure.
        const double before = cpu_seconds(server.pid);
        std::this_thread::sleep_for(2s);
        const double used = cpu_seconds(server.pid) - before;
        EXPECT_LT(used, 1.0) << "CPU seconds used in 2 s without a free descriptor";
        std::cout << "[ figures  ] " << open_files(server.pid) << " descriptors held, " << used
                  << " CPU seconds in 2 s at the limit\n";
        ASSERT_TRUE(server.running());

        // Once they close, the server accepts and serves again.
        hogs.clear();
        EXPECT_EQ(ask(server, "/p1", "198.51.100." + std::to_string(round)).count, round + 1);
        EXPECT_EQ(fetch(server.url("/p2"), {.http2 = true}).status, 200);
    }
}

TEST(faults, a_site_the_server_cannot_write) {
    // One way to make writes fail: the command put in front of the server, and the system's error
    // text its log must then show. Checking the text proves that the write failed for the intended
    // cause.
    struct Mechanism {
        const char* name;
        std::vector<std::string> wrapper;
        const char* reason;
    };
    // In the second row sh takes the argument after the script, the server's program, as $0, and
    // exec puts it in the shell's place under the same process id. The private propagation keeps
    // the mount from spreading out of the new namespace.
    const Mechanism mechanisms[] = {
        // Root without capabilities obeys the permission bits (r-x).
        {"no capabilities", {"setpriv", "--bounding-set=-all", "--inh-caps=-all", "--"}, "Permission denied"},
        {"read-only bind mount",
         {"unshare", "--mount", "--propagation", "private", "sh", "-c",
          "mount --bind -o ro \"$QUARN_TEST_SITE\" \"$QUARN_TEST_SITE\" && exec \"$0\""},
         "Read-only file system"},
    };
    for (const auto& mechanism : mechanisms) {
        SCOPED_TRACE(mechanism.name);
        TempDir site;
        write_counting_site(site.path);
        // State from before the fault: p1 starts at 5, so a new address must be shown 6. p2 has no
        // files yet and must show 1.
        write_file(site.path / "p1/.visits", "5");
        write_file(site.path / "p1/.visitors.json", "[]");
        write_file(site.path / ".llm_log", "[]");
        // Only the directories lose their write bit. Replacing a file by a rename needs permission
        // on the directory, not on the old file.
        for (const auto& directory : {site.path, site.path / "p1", site.path / "p2"}) {
            std::filesystem::permissions(directory, std::filesystem::perms(0555));
        }
        ServerOptions options{site.path};
        options.wrapper = mechanism.wrapper;
        options.environment = {{"QUARN_TEST_SITE", site.path.native()}};
        ServerProcess server(options);
        // A server that did not start is taken to mean that the wrapper cannot be used on this
        // machine. GTEST_SKIP returns from the whole test, so mechanisms later in the list are not
        // tried either.
        if (!server.running()) {
            std::filesystem::permissions(site.path, std::filesystem::perms(0755));
            GTEST_SKIP() << mechanism.name << " is not available here: " << server.err();
        }

        // The page is served with the count it would have had.
        EXPECT_EQ(ask(server, "/p1", "203.0.113.1").count, 6);
        EXPECT_EQ(ask(server, "/p2", "203.0.113.1").count, 1);
        EXPECT_TRUE(server.wait_for_output(std::string("write failed: ") + mechanism.reason)) << server.out();
        // The refusal does not depend on the log: the crawler gets its text although its address
        // cannot be recorded.
        EXPECT_EQ(ask(server, "/p1", "203.0.113.2", "GPTBot/1.1").body, refusal);
        EXPECT_TRUE(server.wait_for_output(std::string("error writing ai log: ") + mechanism.reason)) << server.out();

        // Nothing changed, nothing was left behind.
        EXPECT_EQ(read_whole(site.path / "p1/.visits"), "5");
        EXPECT_EQ(read_whole(site.path / "p1/.visitors.json"), "[]");
        EXPECT_EQ(read_whole(site.path / ".llm_log"), "[]");
        // p2 had no counter before, so even an empty one would be a trace of the failed write.
        EXPECT_FALSE(std::filesystem::exists(site.path / "p2/.visits"));
        for (const auto& directory : {site.path, site.path / "p1", site.path / "p2"}) {
            EXPECT_THAT(temporary_files(directory), ::testing::IsEmpty());
        }
        EXPECT_TRUE(server.running());
        std::filesystem::permissions(site.path, std::filesystem::perms(0755));
    }
}

TEST(faults, a_visitors_file_that_cannot_be_written_holds_the_counter) {
    // The visitors file is a mount point (bound onto itself in the server's
    // own mount namespace), which rename cannot replace, while the counter
    // beside it can be written: as on a disk with room for the counter's few
    // bytes but not for the list. The address is never stored, so every one
    // of its requests is a first visit; none may move the counter.
    TempDir site;
    write_counting_site(site.path);
    write_file(site.path / "p1/.visits", "5");
    write_file(site.path / "p1/.visitors.json", "[]");
    ServerOptions options{site.path};
    options.wrapper = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                       "mount --bind \"$QUARN_TEST_SITE/p1/.visitors.json\" \"$QUARN_TEST_SITE/p1/.visitors.json\" "
                       "&& exec \"$0\""};
    options.environment = {{"QUARN_TEST_SITE", site.path.native()}};
    ServerProcess server(options);
    if (!server.running()) GTEST_SKIP() << "cannot bind-mount here: " << server.err();

    for (int request = 0; request < 10; ++request) {
        EXPECT_EQ(ask(server, "/p1", "203.0.113.1").count, 6) << request;
    }
    EXPECT_TRUE(server.wait_for_output("write failed: Device or resource busy\n")) << server.out();
    EXPECT_EQ(count_of(server.out(), "write failed: "), 10u) << server.out();
    EXPECT_EQ(read_whole(site.path / "p1/.visits"), "5");
    EXPECT_EQ(read_whole(site.path / "p1/.visitors.json"), "[]");
    EXPECT_THAT(temporary_files(site.path / "p1"), ::testing::IsEmpty());
    EXPECT_TRUE(server.running());
}

TEST(faults, a_directory_that_cannot_be_flushed_is_no_failed_write) {
    // Directories the server may write into but not read (-wx): the files
    // are written and renamed, but the directory cannot be opened to be
    // flushed afterwards. Root without capabilities obeys the bits.
    TempDir site;
    write_counting_site(site.path);
    write_file(site.path / "p1/.visits", "5");
    write_file(site.path / "p1/.visitors.json", "[]");
    for (const auto& directory : {site.path, site.path / "p1"}) {
        // Write and search without read is enough to create and rename files inside, but not to
        // open the directory itself.
        std::filesystem::permissions(directory, std::filesystem::perms(0333));
    }
    ServerOptions options{site.path};
    options.wrapper = {"setpriv", "--bounding-set=-all", "--inh-caps=-all", "--"};
    ServerProcess server(options);
    if (!server.running()) {
        std::filesystem::permissions(site.path, std::filesystem::perms(0755));
        GTEST_SKIP() << "setpriv is not available here: " << server.err();
    }

    // The page's sections cannot be listed, so no page is made (a request
    // failure); the visit is counted before that.
    ask(server, "/p1", "203.0.113.1");
    EXPECT_EQ(ask(server, "/p1", "203.0.113.2", "GPTBot/1.1").body, refusal);
    // Builds the expected line with the directory in it, so that the failure in p1 and the one in
    // the root are told apart.
    const auto flush_failure = [](const std::filesystem::path& directory) {
        return "could not flush directory to disk: " + directory.native() + ": Permission denied\n";
    };
    EXPECT_TRUE(server.wait_for_output("refused to serve llm scraper")) << server.out();
    // Both requests have been answered by now. With the read bits back any sooner, the flush could
    // succeed and the messages looked for below would not appear.
    std::filesystem::permissions(site.path, std::filesystem::perms(0755));
    std::filesystem::permissions(site.path / "p1", std::filesystem::perms(0755));

    // The stored 5 became 6 although the page could not be made, which shows that the counter is
    // written before the page is put together.
    EXPECT_EQ(read_whole(site.path / "p1/.visits"), "6");
    EXPECT_THAT(read_whole(site.path / "p1/.visitors.json"), HasSubstr("\"address\":\"203.0.113.1\""));
    EXPECT_EQ(read_whole(site.path / ".llm_log"), R"([{"address":"203.0.113.2","user_agent":"GPTBot/1.1"}])");
    // The rename has already put the new file in place when the flush fails, so the server must
    // not report the write itself as failed.
    EXPECT_THAT(server.out(), ::testing::Not(HasSubstr("write failed")));
    EXPECT_THAT(server.out(), ::testing::Not(HasSubstr("error writing ai log")));
    // The visit files lie in p1 and the crawler log in the root, so each directory has a message
    // of its own.
    EXPECT_THAT(server.err(), HasSubstr(flush_failure(site.path / "p1")));
    EXPECT_THAT(server.err(), HasSubstr(flush_failure(site.path)));
    for (const auto& directory : {site.path, site.path / "p1"}) {
        EXPECT_THAT(temporary_files(directory), ::testing::IsEmpty());
    }
    EXPECT_TRUE(server.running());
}

TEST(faults, a_full_file_system_never_leaves_a_torn_file) {
    // The site is copied onto a 256 KiB tmpfs mounted in the server's own
    // mount namespace; the test reaches it through /proc/<pid>/root.
    TempDir seed;
    write_counting_site(seed.path);
    write_file(seed.path / ".llm_log", "[]");
    TempDir mount_point;
    ServerOptions options{mount_point.path};
    options.wrapper = {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                       "mount -t tmpfs -o size=256k,mode=755 tmpfs \"$QUARN_TEST_SITE\" && "
                       "cp -a \"$QUARN_TEST_SEED\"/. \"$QUARN_TEST_SITE\"/ && exec \"$0\""};
    options.environment = {{"QUARN_TEST_SITE", mount_point.path.native()}, {"QUARN_TEST_SEED", seed.path.native()}};
    ServerProcess server(options);
    if (!server.running()) GTEST_SKIP() << "cannot mount a tmpfs here: " << server.err();
    const std::filesystem::path root =
        std::filesystem::path("/proc/" + std::to_string(server.pid) + "/root") / mount_point.path.relative_path();
    struct statfs file_system {};
    ASSERT_EQ(::statfs(root.c_str(), &file_system), 0);
    ASSERT_EQ(file_system.f_type, static_cast<decltype(file_system.f_type)>(TMPFS_MAGIC));

    // Fill the file system, then leave four pages free: the visitor lists
    // and the crawler log soon outgrow them.
    const std::string filler_path = root / "filler";
    const int filler = ::open(filler_path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(filler, 0);
    const std::string block(4096, 'f');
    off_t size = 0;
    while (::write(filler, block.data(), block.size()) == static_cast<ssize_t>(block.size())) size += 4096;
    ASSERT_EQ(::ftruncate(filler, size - 4 * 4096), 0);
    ::close(filler);

    std::atomic<bool> done = false;
    std::atomic<int> torn = 0;
    std::atomic<int> reads = 0;
    std::string first_problem;
    std::thread reader([&] {
        while (!done) {
            std::string problem;
            if (!bookkeeping_parses(root, problem)) {
                if (torn++ == 0) first_problem = problem;
            }
            ++reads;
        }
    });
    std::atomic<int> not_served = 0;
    std::vector<std::thread> clients;
    for (int c = 0; c < 5; ++c) {
        clients.emplace_back([&, c] {
            for (int i = 0; i < 40; ++i) {
                const std::string address = "10.2." + std::to_string(c) + "." + std::to_string(i);
                if (c == 4) {
                    if (ask(server, "/p1", address, "GPTBot/1.1").body != refusal) ++not_served;
                } else if (ask(server, i % 2 ? "/p1" : "/p2", address).status != 200) {
                    ++not_served;
                }
            }
        });
    }
    for (auto& client : clients) client.join();
    done = true;
    reader.join();

    EXPECT_EQ(not_served, 0);
    EXPECT_EQ(torn, 0) << first_problem << ", of " << reads << " reads";
    const std::size_t failed_under_load = count_of(server.out(), "write failed: No space left on device\n") +
                                          count_of(server.out(), "error writing ai log: No space left on device\n");

    // Not a page left: every write fails, every page is still served.
    const std::string rest_path = root / "rest";
    const int rest = ::open(rest_path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(rest, 0);
    while (::write(rest, block.data(), block.size()) > 0) {
    }
    ::close(rest);
    const std::string before = read_whole(root / "p1/.visitors.json");
    EXPECT_EQ(ask(server, "/p1", "192.0.2.1").status, 200);
    EXPECT_EQ(ask(server, "/p1", "192.0.2.1", "GPTBot/1.1").body, refusal);
    EXPECT_TRUE(server.wait_for_output("error writing ai log: No space left on device\n")) << server.out();
    EXPECT_THAT(server.out(), HasSubstr("write failed: No space left on device\n"));
    EXPECT_EQ(read_whole(root / "p1/.visitors.json"), before);

    std::string problem;
    EXPECT_TRUE(bookkeeping_parses(root, problem)) << problem;
    for (const auto& directory : {root, root / "p1", root / "p2"}) {
        EXPECT_THAT(temporary_files(directory), ::testing::IsEmpty());
    }
    std::cout << "[ figures  ] full disk: 200 requests, " << failed_under_load << " writes failed for want of space, "
              << reads << " reads of the bookkeeping files, none torn\n";

    // The counter follows the visitors file: it never counts a visit that the
    // list does not hold (and a list that could not be written holds none).
    const auto stored_counter = [&](const char* page) {
        const auto file = root / page / ".visits";
        return std::filesystem::exists(file) ? parse_visit_counter(read_whole(file)) : std::optional<std::int32_t>(0);
    };
    for (const char* page : {"p1", "p2"}) {
        const auto file = root / page / ".visitors.json";
        const auto visitors =
            std::filesystem::exists(file) ? parse_visitors_json(read_whole(file)) : std::vector<Visitor>();
        ASSERT_TRUE(visitors) << page;
        std::int64_t listed = 0;
        for (const auto& visitor : *visitors) listed += visitor.visit_count;
        const auto counter = stored_counter(page);
        ASSERT_TRUE(counter) << page;
        EXPECT_LE(*counter, listed) << page;
    }

    // With room again, counting goes on from what was kept.
    std::filesystem::remove(filler_path);
    std::filesystem::remove(rest_path);
    const auto counter = stored_counter("p1");
    ASSERT_TRUE(counter);
    EXPECT_EQ(ask(server, "/p1", "192.0.2.99").count, *counter + 1);
    EXPECT_EQ(parse_visit_counter(read_whole(root / "p1/.visits")), *counter + 1);
    const auto visitors = parse_visitors_json(read_whole(root / "p1/.visitors.json"));
    ASSERT_TRUE(visitors);
    EXPECT_EQ(visitors->back().address, "192.0.2.99");
}

TEST(faults, killed_in_the_middle_of_writes_every_file_parses_and_nothing_answered_is_lost) {
    TempDir site;
    write_counting_site(site.path);
    struct Answered {
        std::map<std::string, std::map<std::string, long>> visits;  // page -> address -> count shown
        std::set<std::string> crawlers;
    };
    // What the clients saw confirmed. It is kept across all cycles, so an address answered in the
    // first cycle must still be on disk after the last kill.
    Answered answered;
    // Guards the record while the clients run. The main thread reads it without the lock, but only
    // after joining them.
    std::mutex answered_lock;
    std::size_t left_behind = 0;
    constexpr int cycles = 4;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        // Each cycle starts a new process on the same site, so it has to carry on from whatever
        // files the previous kill left.
        auto server = std::make_unique<ServerProcess>(ServerOptions{site.path});
        ASSERT_TRUE(server->running());
        std::atomic<bool> stop = false;
        std::atomic<int> answers = 0;
        std::vector<std::thread> clients;
        for (int c = 0; c < 6; ++c) {
            clients.emplace_back([&, c] {
                // A failed request does not end the loop. Requests made after the kill simply give
                // no recorded answer until stop is set.
                for (int i = 0; !stop; ++i) {
                    const std::string address =
                        "10." + std::to_string(cycle) + "." + std::to_string(c) + "." + std::to_string(i);
                    // Clients 4 and 5 act as crawlers and write the log, while clients 0 to 3
                    // visit the two pages. The kill can thus hit any of the files.
                    if (c >= 4) {
                        if (ask(*server, "/p1", address, "GPTBot/1.1").body == refusal) {
                            std::lock_guard lock(answered_lock);
                            answered.crawlers.insert(address);
                            ++answers;
                        }
                        continue;
                    }
                    const std::string page = i % 2 ? "p1" : "p2";
                    const auto answer = ask(*server, "/" + page, address);
                    // Only a complete answer with a count is recorded. A request cut off by the
                    // kill may or may not have been stored, and nothing is claimed about it.
                    if (answer.status == 200 && answer.count && *answer.count > 0) {
                        std::lock_guard lock(answered_lock);
                        answered.visits[page][address] = *answer.count;
                        ++answers;
                    }
                }
            });
        }
        // Killed at a different point of the load in every cycle.
        const int kill_after = 15 + 30 * cycle;
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (answers < kill_after && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(5ms);
        // SIGKILL cannot be caught, so the server gets no chance to finish a write or tidy up.
        ASSERT_EQ(::kill(server->pid, SIGKILL), 0);
        while (server->running()) std::this_thread::sleep_for(5ms);
        // Comes after the process is gone, so that the clients keep the load up until the kill has
        // taken effect.
        stop = true;
        for (auto& client : clients) client.join();

        std::string problem;
        ASSERT_TRUE(bookkeeping_parses(site.path, problem)) << problem;
        for (const std::string page : {"p1", "p2"}) {
            const auto counter = parse_visit_counter(read_whole(site.path / page / ".visits"));
            const auto visitors = parse_visitors_json(read_whole(site.path / page / ".visitors.json"));
            ASSERT_TRUE(counter && visitors) << page;
            std::set<std::string> listed;
            // insert() reports false for an address already in the set, so this fails on a visitor
            // listed twice.
            for (const auto& visitor : *visitors) EXPECT_TRUE(listed.insert(visitor.address).second) << visitor.address;
            long highest = 0;
            for (const auto& [address, count] : answered.visits[page]) {
                EXPECT_TRUE(listed.contains(address)) << page << " lost " << address;
                // Answers reach the clients in any order, so the counter is held against the
                // largest number shown on the page.
                highest = std::max(highest, count);
            }
            // Every count shown was stored before it was shown; a kill between
            // the list's rename and the counter's leaves the list one ahead.
            EXPECT_GE(*counter, highest) << page;
            EXPECT_GE(static_cast<long>(visitors->size()), *counter) << page;
            // Each kill can leave the list one further ahead, and the gap remains in later cycles:
            // after the second kill, with cycle 1, the list may be up to 2 longer than the
            // counter.
            EXPECT_LE(static_cast<long>(visitors->size()), *counter + cycle + 1) << page;
        }
        const auto log = parse_llm_log(read_whole(site.path / ".llm_log"));
        ASSERT_TRUE(log);
        std::set<std::string> logged;
        for (const auto& entry : *log) EXPECT_TRUE(logged.insert(entry.address).second) << entry.address;
        // Covers the crawlers of earlier cycles too, so a restart that began a new log would be
        // noticed.
        for (const auto& address : answered.crawlers) EXPECT_TRUE(logged.contains(address)) << "lost " << address;
    }
    // A kill can leave a temporary file: hidden, and never read.
    for (const auto& directory : {site.path, site.path / "p1", site.path / "p2"}) {
        // Added up for the figures only: leftovers are allowed here, unlike after a write that
        // failed in a running server.
        left_behind += temporary_files(directory).size();
    }
    std::cout << "[ figures  ] " << cycles << " kills during " << answered.visits["p1"].size() + answered.visits["p2"].size()
              << " answered visits and " << answered.crawlers.size() << " refusals: all files parse, none lost; "
              << left_behind << " temporary files left by the kills\n";
}

}  // namespace
}  // namespace quarn::e2e
