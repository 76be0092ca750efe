/*
 * Tests the Atom feed code on small site trees written into temporary directories, from the date
 * and text helpers through the walk and the validator to the finished document. page and
 * config_for make the input. feed_body runs build_feed in one call, while feed_in_steps drives
 * start_feed and continue_feed and notes what happened around each step, so the two routes can be
 * compared byte for byte. Captured standard output, the working directory and the soft descriptor
 * limit belong to the whole process, so the helpers that change them put them back on failure too,
 * and these tests must not run in parallel threads.
 */
#include "feed/feed_internal.hpp"

#include "common/request_failure.hpp"
#include "common/response.hpp"
#include "feed/atom_xml.hpp"
#include "feed/feed_validator.hpp"
#include "feed/feed_walk.hpp"

#include "support/temp_dir.hpp"

#include <boost/pfr.hpp>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <utime.h>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace quarn {
namespace {

namespace fs = std::filesystem;
using quarn::testing::TempDir;
using quarn::testing::write_file;
using std::nullopt;
using std::optional;
using std::string;

string page(const string& title, const string& created, const string& body = "text\n") {
    string text = "---toml\ntitle = \"" + title + "\"\n";
    if (!created.empty()) text += "date_created = \"" + created + "\"\n";
    return text + "---\n" + body;
}

// The expected documents and logs below spell these values out: example.org starts the feed's
// links and ids, and Ann is the first line a build prints.
ServerConfig config_for(const fs::path& root) {
    ServerConfig config;
    config.server_root = root;
    config.server_domain = "example.org";
    config.atom_config.feed_name = "Notes";
    config.atom_config.author = {"Ann", "https://example.org", "ann@example.org"};
    return config;
}

// Builds the feed with standard output captured; returns the body.
string feed_body(const ServerConfig& config, string* stdout_text = nullptr) {
    ::testing::internal::CaptureStdout();
    Response response;
    // GoogleTest allows one capture of standard output at a time, so a throwing build must end the
    // capture as well. Otherwise the next CaptureStdout in the process would abort instead of
    // letting the caller's test look at the failure.
    try {
        response = build_feed(config);
    } catch (...) {
        (void)::testing::internal::GetCapturedStdout();
        throw;
    }
    const string out = ::testing::internal::GetCapturedStdout();
    if (stdout_text) *stdout_text = out;
    EXPECT_EQ(response.status, 200u);
    // Two or more, because the tag is optional: files a test has just written have usually not
    // settled, and then no etag is sent. EXPECT_GE does not leave the function, so the lines below
    // use at(), which throws on a missing header instead of reading past the end.
    EXPECT_GE(response.headers.size(), 2u);
    EXPECT_EQ(response.headers.at(0).name, "content-type");
    EXPECT_EQ(response.headers.at(0).value, "text/plain; charset=utf-8");
    EXPECT_EQ(response.headers.at(1).name, "vary");
    EXPECT_EQ(response.headers.at(1).value, "Accept");
    for (std::size_t i = 2; i < response.headers.size(); ++i) EXPECT_EQ(response.headers[i].name, "etag");
    return std::get<string>(response.body);
}

// The text of every <id> element, the feed's own first.
std::vector<string> ids_in(const string& body) {
    std::vector<string> ids;
    // Looks for "<id" without the closing bracket so that the empty form "<id/>" is found too and
    // counts as an empty string. For "<id>x</id>" at position 0 the text starts at 4, the end tag
    // is found at 5, and one character is taken. End tags do not match, since a slash follows
    // their bracket.
    for (auto at = body.find("<id"); at != string::npos; at = body.find("<id", at + 1)) {
        if (body.compare(at, 5, "<id/>") == 0) {
            ids.emplace_back();
            continue;
        }
        const auto start = at + 4;
        ids.push_back(body.substr(start, body.find("</id>", start) - start));
    }
    return ids;
}

// Names relative to the root, sorted: the walk order is the system's.
std::vector<string> relative_paths(const std::vector<PageRecord>& records, const fs::path& root) {
    std::vector<string> names;
    // lexically_relative works on the text of the paths and does not resolve links, so a section
    // reached through link.md keeps that name and is not listed as its target.
    for (const auto& record : records) names.push_back(record.path.lexically_relative(root).string());
    std::sort(names.begin(), names.end());
    return names;
}

// Sets access and modification time to a whole second, before 1970 if need be. The kernel moves
// the file's change time to the present at the same moment, so an old modification time does not
// make the file look long untouched to code that reads both. ASSERT_EQ needs a void function and
// leaves just this helper, not the calling test.
void set_mtime(const fs::path& path, std::chrono::sys_seconds when) {
    const utimbuf times{when.time_since_epoch().count(), when.time_since_epoch().count()};
    ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// True for a well-formed document: without the recovery option libxml2 returns null for anything
// else. The flags keep the parser off the network and its messages out of the test output.
bool parses_as_xml(const string& body) {
    xmlDocPtr doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), "feed.xml", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return false;
    xmlFreeDoc(doc);
    return true;
}

// Runs from another working directory for the length of a scope.
struct WorkingDirectory {
    // Default member initializers run before the constructor's body, so the old directory is read
    // before the change.
    fs::path saved = fs::current_path();
    explicit WorkingDirectory(const fs::path& to) { fs::current_path(to); }
    ~WorkingDirectory() { fs::current_path(saved); }
};

// ---------------------------------------------------------------------------
// entry_updated_time

TEST(entry_updated_time, accepts_only_real_calendar_dates) {
    // The accepted rows show that the year may have one to four digits and month and day one or
    // two, all padded in the result, so that 2024-9-1 gives 2024-09-01. The refused rows show that
    // the whole string must match, without spaces or a time, and that leap years follow the
    // century rule: 2000 has a 29 February, 1900 does not.
    struct Case {
        const char* date;
        optional<string> updated;
    };
    const Case cases[] = {
        {"2024-03-05", "2024-03-05T00:00:00+00:00"},
        {"2024-9-1", "2024-09-01T00:00:00+00:00"},
        {"24-01-31", "0024-01-31T00:00:00+00:00"},
        {"0-1-1", "0000-01-01T00:00:00+00:00"},
        {"2024-02-29", "2024-02-29T00:00:00+00:00"},
        {"2000-02-29", "2000-02-29T00:00:00+00:00"},
        {"2023-02-29", nullopt},
        {"1900-02-29", nullopt},
        {"2024-02-30", nullopt},
        {"2024-04-31", nullopt},
        {"2024-13-01", nullopt},
        {"2024-00-10", nullopt},
        {"2024-01-00", nullopt},
        {"2024-03-05T10:00", nullopt},
        {"2024-03-05 ", nullopt},
        {" 2024-03-05", nullopt},
        {"5 March 2024", nullopt},
        {"20245-01-01", nullopt},
        {"2024-001-01", nullopt},
        {"2024-01-001", nullopt},
        {"2024/03/05", nullopt},
        {"-2024-03-05", nullopt},
        {"2024-03", nullopt},
        {"", nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(entry_updated_time(c.date), c.updated) << c.date;
}

// ---------------------------------------------------------------------------
// xml_safe_text

TEST(xml_safe_text, removes_what_xml_cannot_carry) {
    // Two kinds of bad input are treated differently. A character that decodes properly but is not
    // allowed in XML 1.0 disappears, while each byte that is not part of valid UTF-8 becomes
    // U+FFFD, the bytes ef bf bd. So U+FFFF, three valid bytes, leaves nothing, and the three
    // bytes of a surrogate leave three replacement characters.
    struct Case {
        const char* what;
        string text;
        string safe;
    };
    // A hex escape in a C++ literal takes in every hex digit that follows it, so "\x01b" would be
    // a single character; splitting the literal after the escape keeps the b apart. The NUL is
    // added as a char because building a string from a literal stops at the first NUL.
    const Case cases[] = {
        {"markup stays for the writer to escape", "a<b>&]]>\"'", "a<b>&]]>\"'"},
        {"tab, line feed, carriage return stay", "a\tb\nc\r", "a\tb\nc\r"},
        {"other C0 controls go", string("a\x01" "b\x0b" "c\x1f" "d") + '\0' + "e", "abcde"},
        {"DEL and C1 controls are XML characters", "a\x7f" "b\xc2\x85", "a\x7f" "b\xc2\x85"},
        {"multi-byte characters stay", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"U+FFFE and U+FFFF go, U+FFFD stays", "a\xef\xbf\xbe" "b\xef\xbf\xbf" "c\xef\xbf\xbd", "abc\xef\xbf\xbd"},
        {"a stray byte becomes U+FFFD", "a\xff" "b", "a\xef\xbf\xbd" "b"},
        {"a cut sequence becomes U+FFFD per byte", "a\xe2\x82", "a\xef\xbf\xbd\xef\xbf\xbd"},
        {"overlong form", "\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},
        {"surrogate", "\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(xml_safe_text(c.text), c.safe) << c.what;
}

// ---------------------------------------------------------------------------
// collect_feed_pages

TEST(collect_feed_pages, keeps_only_markdown_sections_within_reach) {
    TempDir dir;
    const fs::path root = dir / "site";
    // The extension must be exactly .md, in lower case and with a stem before it. A leading dot or
    // a name beginning with assets shuts out files and directories at any depth tried here.
    // Counting a file directly in the root as level 1, a/b/c/d/page.md is on level 5, the last one
    // taken, and a/b/c/d/e/deep.md on level 6 is too deep.
    for (const char* name : {
             "about.md", "blog/post.md", "a/b/c/d/page.md",   // kept
             "link-target.md",                               // kept, and through link.md
             "header.md", "blog/header.md",                  // page headers
             "upper.MD", "long.markdown", "notes.txtmd", "md", "plain.txt",
             ".hidden.md", ".git/x.md", "blog/.drafts/x.md",
             "assets/x.md", "assets-old/x.md", "assets.md", "blog/assets/x.md",
             "a/b/c/d/e/deep.md",                            // level 6
             "outside/target.md",
         }) {
        write_file(root / name, "x");
    }
    // A directory is not a section, whatever its extension. A link to a file counts as a section
    // when its target exists, so link.md is kept beside link-target.md and broken.md is dropped.
    fs::create_directory(root / "dir.md");
    fs::create_symlink(root / "link-target.md", root / "link.md");
    fs::create_symlink(root / "outside", root / "linked-dir");
    fs::create_symlink(root / "missing.md", root / "broken.md");
    // The walk must not be led out of the tree by a link either.
    fs::remove_all(root / "outside");
    // With outside removed, linked-dir has no target any more. to-elsewhere is the link that leads
    // to a live directory, and its target.md would turn up in the result if the walk went through.
    write_file(dir / "elsewhere/target.md", "x");
    fs::create_symlink(dir / "elsewhere", root / "to-elsewhere");

    EXPECT_EQ(relative_paths(collect_feed_pages(root), root),
              (std::vector<string>{"a/b/c/d/page.md", "about.md", "blog/post.md", "link-target.md", "link.md"}));
}

// The rules on names hold for the start directory too: a site kept in .site or assets-site gives
// no sections, although both hold an x.md.
TEST(collect_feed_pages, the_start_directory_passes_the_same_filter) {
    TempDir dir;
    for (const char* name : {"x.md", ".site/x.md", "assets-site/x.md", "ok/x.md"}) write_file(dir / name, "x");
    EXPECT_TRUE(collect_feed_pages(dir / ".site").empty());
    EXPECT_TRUE(collect_feed_pages(dir / "assets-site").empty());
    // With the trailing slash, filename() of this path is empty, and the directory must still be
    // recognised as ok.
    EXPECT_EQ(collect_feed_pages(dir / "ok/").size(), 1u);
    // A start directory that does not exist gives an empty list, not an exception.
    EXPECT_TRUE(collect_feed_pages(dir / "missing").empty());
    {
        // "." has no last component: its name is "." itself, a hidden one.
        const WorkingDirectory cwd(dir.path);
        EXPECT_TRUE(collect_feed_pages(".").empty());
        EXPECT_EQ(collect_feed_pages("ok").size(), 1u);
    }
}

TEST(collect_feed_pages, fails_on_an_extension_that_is_not_utf8) {
    TempDir dir;
    write_file(dir / "x.md", "x");
    fs::create_directory(dir / "notes.\xff");
    try {
        (void)collect_feed_pages(dir.path);
        // The tests that check a failure's text use try and catch, because EXPECT_THROW would show
        // the type of the exception but not its message and detail. This line is reached when
        // nothing was thrown.
        FAIL() << "no failure";
    } catch (const RequestFailure& failure) {
        EXPECT_EQ(failure.message, "could not read file extension");
        EXPECT_EQ(failure.detail, "notes.\\xFF") << "below the root, escaped as the log escapes names";
    }
    // A regular file with such a name never gets that far: the filter drops it.
    fs::remove(dir / "notes.\xff");
    write_file(dir / "notes.\xff", "x");
    EXPECT_EQ(collect_feed_pages(dir.path).size(), 1u);
}

TEST(collect_feed_pages, leaves_out_directories_marked_secret_with_everything_below) {
    TempDir dir;
    const fs::path root = dir / "site";
    // diary/deeper and plans/sub have no mark of their own and must disappear with their parents.
    // a/b/c/d is the deepest directory whose sections are taken, so its mark must be noticed there
    // too, while seen.md one level up stays.
    for (const char* name : {"about.md", "diary/day.md", "diary/deeper/more.md", "plans/x.md", "plans/sub/y.md",
                             "open/z.md", "open/closed/w.md", "a/b/c/d/deep.md", "a/b/c/seen.md"}) {
        write_file(root / name, "x");
    }
    write_file(root / "diary/.secret", "");
    fs::create_directories(root / "plans/.secret");                 // a directory marks as well
    write_file(root / "open/closed/.secret", "");                    // only the directory that holds it
    fs::create_symlink("nowhere", root / "a/b/c/d/.secret");         // so does a link, even a broken one
    write_file(root / ".secret", "");  // the root is shown whole, as the site map draws it
    EXPECT_EQ(relative_paths(collect_feed_pages(root), root),
              (std::vector<string>{"a/b/c/seen.md", "about.md", "open/z.md"}));
}

// ---------------------------------------------------------------------------
// walk_feed_tree

// While it lives, no file descriptor can be opened: the soft limit is put at
// the lowest free descriptor, so every lower one is taken.
struct DescriptorsExhausted {
    rlimit saved{};
    DescriptorsExhausted() {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        // open hands out the lowest free number, and a descriptor must be below the soft limit. If
        // 0 to 4 are taken the probe gets 5, the limit becomes 5, and the next open fails with
        // EMFILE. This holds while no lower descriptor is closed; after that, one can be opened
        // again.
        const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(lowest_free);
        // The hard limit is copied unchanged, since an unprivileged process that lowered it could
        // not raise it again and the destructor could not put the old limits back.
        rlimit none = saved;
        none.rlim_cur = static_cast<rlim_t>(lowest_free);
        ::setrlimit(RLIMIT_NOFILE, &none);
    }
    ~DescriptorsExhausted() { ::setrlimit(RLIMIT_NOFILE, &saved); }
};

// The paths the walk visits, relative to `root` and sorted, with `when_seen`
// called on each entry first.
std::vector<string> walked(const fs::path& root, const std::function<void(const FeedWalkEntry&)>& when_seen) {
    std::vector<string> paths;
    walk_feed_tree(root, [&](const FeedWalkEntry& entry) {
        when_seen(entry);
        // A trailing slash marks an entry the walk does not offer as a section, which is not the
        // same as a directory: the link loop gets one too. The root relative to itself is ".", so
        // it appears as "./".
        paths.push_back(fs::path(entry.path).lexically_relative(root).string() + (entry.candidate ? "" : "/"));
    });
    std::sort(paths.begin(), paths.end());
    return paths;
}

TEST(walk_feed_tree, passes_over_what_vanishes_or_cannot_be_read_and_goes_on) {
    TempDir dir;
    const fs::path root = dir / "site";
    for (const char* name : {"a/x.md", "gone/x.md", "now-a-file/x.md", "now-a-link/x.md", "z/x.md"}) {
        write_file(root / name, "x");
    }
    // A link that points to itself. Resolving it fails with ELOOP, which must not end the walk;
    // the link is reported and left at that.
    fs::create_symlink("loop", root / "loop");
    // Each directory is changed after it is listed and before it is entered.
    const auto paths = walked(root, [&](const FeedWalkEntry& entry) {
        if (entry.name == "gone") fs::remove_all(entry.path);  // ENOENT
        if (entry.name == "now-a-file") {                       // ENOTDIR
            fs::remove_all(entry.path);
            write_file(entry.path, "x");
        }
        if (entry.name == "now-a-link") {  // never entered through a link
            fs::remove_all(entry.path);
            // z is a real directory with an x.md in it, so following this link would show up as
            // now-a-link/x.md in the list below. The three changed directories are still reported,
            // because the walk saw them before they changed, but nothing is listed below them.
            fs::create_directory_symlink(root / "z", entry.path);
        }
    });
    EXPECT_EQ(paths, (std::vector<string>{"./", "a/", "a/x.md", "gone/", "loop/", "now-a-file/", "now-a-link/",
                                          "z/", "z/x.md"}));
}

TEST(walk_feed_tree, any_other_failure_fails_the_walk_instead_of_cutting_it_short) {
    TempDir dir;
    const fs::path root = dir / "site";
    for (const char* name : {"a/x.md", "b/c/x.md", "z/x.md"}) write_file(root / name, "x");

    // Held in an optional so that the shortage can start inside the callback, in the middle of the
    // walk, and end at a chosen point.
    std::optional<DescriptorsExhausted> exhausted;
    try {
        walked(root, [&](const FeedWalkEntry& entry) {
            // The callback sees b before the walk opens it, so opening b is the first thing to
            // fail, and the failure names b and not something below it.
            if (entry.name == "b") exhausted.emplace();  // EMFILE entering b
        });
        ADD_FAILURE() << "no failure";
    } catch (const RequestFailure& failure) {
        EXPECT_EQ(failure.message, "could not walk the site");
        EXPECT_EQ(failure.detail, (root / "b").string() + ": " + std::strerror(EMFILE));
    }
    // The first shortage must end before none_left is made. Under it the constructor's own probe
    // could not open /dev/null, and there would be no descriptor number to set the limit to.
    exhausted.reset();

    // The same for the start directory, and through the feed itself.
    const DescriptorsExhausted none_left;
    EXPECT_THROW((void)collect_feed_pages(root), RequestFailure);
}

TEST(read_feed_sections, passes_over_gone_and_damaged_files_and_fails_on_any_other_read_failure) {
    TempDir dir;
    write_file(dir / "a.md", "a");
    write_file(dir / "not-utf8.md", "\xff\xfe");
    fs::create_directories(dir / "now-a-directory.md");
    // Passes a readable file, a missing one, one that is not UTF-8 and a directory with a
    // section's name. The last three are left out without a failure, as a site may change between
    // the walk and the reads.
    const std::vector<std::string> paths = {(dir / "a.md").string(), (dir / "gone.md").string(),
                                            (dir / "not-utf8.md").string(), (dir / "now-a-directory.md").string()};
    const std::vector<PageRecord> records = read_feed_sections(paths);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].path, dir / "a.md");

    // The walk went well, then the descriptors ran out: a feed without the
    // section would look whole and carry the whole feed's tag.
    const DescriptorsExhausted none_left;
    try {
        (void)read_feed_sections(paths);
        ADD_FAILURE() << "no failure";
    } catch (const RequestFailure& failure) {
        EXPECT_EQ(failure.message, "could not read a section of the feed");
        // The same a.md was read well a few lines above. Now the first open fails, so the first
        // path is named, with the system's reason after it.
        EXPECT_EQ(failure.detail, paths[0] + ": " + std::strerror(EMFILE));
    }
}

// ---------------------------------------------------------------------------
// feed_validator

// Late enough that every file written by the test has settled.
timespec after_everything() {
    // Serves as the time of the walk for feed_validator, so that a test gets a tag without
    // sleeping. The ten seconds must stay above feed_validator_settle_seconds, or the tests that
    // need a tag would get none.
    timespec now = file_time_now();
    now.tv_sec += 10;
    return now;
}

TEST(feed_validator, changes_with_everything_the_feed_is_made_of) {
    TempDir dir;
    const fs::path root = dir / "site";
    write_file(root / "about.md", page("About", "2024-01-02"));
    write_file(root / "blog/post.md", page("Post", "2024-05-06"));
    write_file(root / "blog/2024/deep.md", "deep");
    write_file(root / "header.md", "header");
    ServerConfig config = config_for(root);

    const auto first = feed_validator(config, after_everything());
    ASSERT_TRUE(first);
    // 34 characters are the two double quotes of an entity tag with 32 characters between them.
    EXPECT_EQ(first->size(), 34u);
    EXPECT_EQ(first->front(), '"');
    EXPECT_EQ(feed_validator(config, after_everything()), first) << "the same tree gives the same tag";

    // The changes build on each other and must stay in this order: blog/2024 becomes blog/2025
    // before that directory is marked secret, and post.md moves to the root before it is replaced
    // there. The lambdas capture by reference, so edits to config reach the next call of
    // feed_validator.
    struct Change {
        const char* what;
        std::function<void()> make;
    };
    // Sizes change with every edit: two edits within one tick of the file
    // clock keep their times, and that case is the settling time's.
    const Change changes[] = {
        {"an edit", [&] { write_file(root / "about.md", page("About", "2024-01-02", "longer text\n")); }},
        {"an edit of a deeper file", [&] { write_file(root / "blog/2024/deep.md", "deeper"); }},
        {"a new section", [&] { write_file(root / "blog/new.md", "new"); }},
        {"a removed section", [&] { fs::remove(root / "blog/new.md"); }},
        {"a new directory", [&] { fs::create_directory(root / "photos"); }},
        {"a removed directory", [&] { fs::remove(root / "photos"); }},
        {"a renamed section", [&] { fs::rename(root / "about.md", root / "about-me.md"); }},
        {"a renamed directory", [&] { fs::rename(root / "blog/2024", root / "blog/2025"); }},
        {"a section moved to another directory", [&] { fs::rename(root / "blog/post.md", root / "post.md"); }},
        {"a file put in place of another with the same size and times",
         [&] {
             // The replacement gets the old file's size and its access and modification times to
             // the nanosecond. The tag must therefore rest on something more that stat reports,
             // such as the inode number or the change time.
             struct stat old {};
             ASSERT_EQ(::stat((root / "post.md").c_str(), &old), 0);
             write_file(root / "replacement", std::string(static_cast<std::size_t>(old.st_size), 'x'));
             const timespec times[2] = {old.st_atim, old.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, (root / "replacement").c_str(), times, 0), 0);
             // The name replacement has no .md extension, so it was not a section while it was
             // being prepared. After the rename it is gone, and what differs from the tree before
             // is post.md alone.
             fs::rename(root / "replacement", root / "post.md");
         }},
        {"a page header", [&] { write_file(root / "header.md", "a new header"); }},
        {"a symbolic link to a section", [&] { fs::create_symlink(root / "post.md", root / "linked.md"); }},
        {"the feed's name", [&] { config.atom_config.feed_name = "Other notes"; }},
        {"the domain", [&] { config.server_domain = "example.net"; }},
        {"the author", [&] { config.atom_config.author.email = "bob@example.org"; }},
        {"a directory marked secret", [&] { write_file(root / "blog/2025/.secret", ""); }},
        {"its mark taken away", [&] { fs::remove(root / "blog/2025/.secret"); }},
    };
    // Each against the tree just before it: removing what was added gives
    // back the earlier tree, and rightly its tag.
    string previous = *first;
    for (const auto& change : changes) {
        change.make();
        // The time is taken anew for each change, so the file just written counts as settled as
        // well.
        const auto tag = feed_validator(config, after_everything());
        ASSERT_TRUE(tag) << change.what;
        EXPECT_NE(*tag, previous) << change.what;
        previous = *tag;
    }
}

// Calls `visit` with every value of the configuration that is not a record
// of values itself, in field order.
template <typename Value, typename Visit>
void for_each_config_value(Value& value, const Visit& visit) {
    // Strings, paths and integers, bool among them, are the values; anything else is taken for a
    // plain aggregate, and Boost.PFR walks its fields without needing their names. A field added
    // to the configuration is thus covered without a change here, as long as it is of one of these
    // types or an aggregate of them. Any other type needs a branch of its own.
    if constexpr (std::is_same_v<Value, string> || std::is_same_v<Value, fs::path> || std::is_integral_v<Value>) {
        visit(value);
    } else {
        boost::pfr::for_each_field(value, [&](auto& field) { for_each_config_value(field, visit); });
    }
}

TEST(feed_validator, changes_with_every_value_of_the_configuration) {
    TempDir dir;
    write_file(dir / "site/about.md", page("About", "2024-01-02"));
    const ServerConfig config = config_for(dir / "site");
    const auto original = feed_validator(config, after_everything());
    ASSERT_TRUE(original);
    std::size_t values = 0;
    ServerConfig counted = config;
    // A first pass over a copy counts the values. The loop then changes one value per round, each
    // time in a fresh copy, so a difference in the tag comes from that value alone.
    for_each_config_value(counted, [&](auto&) { ++values; });
    for (std::size_t changed_value = 0; changed_value < values; ++changed_value) {
        ServerConfig changed = config;
        std::size_t at = 0;
        for_each_config_value(changed, [&](auto& value) {
            // The counter moves on for every value visited, changed or not. With changed_value 2
            // the first two visits return, the third changes its value, and the later ones return
            // again.
            if (at++ != changed_value) return;
            using Value = std::decay_t<decltype(value)>;
            if constexpr (std::is_integral_v<Value>) {
                value = static_cast<Value>(value + 1);
            } else {
                // For a path, += adds text without a separator, so the root .../site turns into
                // .../sitex, which does not exist. The validator must still give a tag for it, and
                // a different one.
                value += "x";
            }
        });
        const auto tag = feed_validator(changed, after_everything());
        ASSERT_TRUE(tag) << "value " << changed_value;
        EXPECT_NE(*tag, *original) << "value " << changed_value;
    }
}

TEST(feed_validator, stays_the_same_through_what_the_feed_does_not_show) {
    TempDir dir;
    const fs::path root = dir / "site";
    write_file(root / "about.md", page("About", "2024-01-02"));
    write_file(root / "blog/post.md", page("Post", "2024-05-06"));
    const ServerConfig config = config_for(root);
    const auto before = feed_validator(config, after_everything());
    ASSERT_TRUE(before);

    // Bookkeeping of visits and crawlers rewrites hidden files, which moves
    // their directories' times; the asset tree, other files and hidden
    // directories are not walked or not candidates.
    write_file(root / "blog/.visits", "3");
    write_file(root / "blog/.visitors.json", "[]");
    write_file(root / ".llm_log", "[]");
    fs::rename(root / "blog/.visits", root / "blog/.visits.old");
    // Neither assets nor .drafts existed when the first tag was made, so the new directories
    // themselves must leave no trace, unlike the directory photos in the test of changes above.
    write_file(root / "assets/sidebar/module.md", "module");
    write_file(root / "blog/picture.jpg", "jpeg");
    write_file(root / ".drafts/draft.md", "draft");
    // Moves the time of the directory blog and nothing else. If directory times went into the tag,
    // every visit that writes a hidden file would make readers fetch the feed again.
    fs::last_write_time(root / "blog", fs::file_time_type::clock::now() - std::chrono::hours(1));
    EXPECT_EQ(feed_validator(config, after_everything()), before);
}

TEST(feed_validator, none_while_a_file_may_change_again_within_its_time_stamp) {
    TempDir dir;
    write_file(dir / "a.md", "a");
    write_file(dir / "b.md", "b");
    const ServerConfig config = config_for(dir.path);

    // The walk's time against the younger of the file's two times.
    struct stat status {};
    ASSERT_EQ(::stat((dir / "b.md").c_str(), &status), 0);
    // Starts with the change time and takes the modification time if that is later, comparing
    // seconds first and nanoseconds on a tie. b.md is used because it is written after a.md, so it
    // settles last.
    timespec youngest = status.st_ctim;
    if (status.st_mtim.tv_sec > youngest.tv_sec ||
        (status.st_mtim.tv_sec == youngest.tv_sec && status.st_mtim.tv_nsec > youngest.tv_nsec)) {
        youngest = status.st_mtim;
    }
    // One nanosecond short of settled. timespec wants tv_nsec from 0 to 999999999, so a borrow may
    // be needed: 100 s and 0 ns, less one nanosecond, becomes 99 s and 999999999 ns.
    timespec almost = youngest;
    almost.tv_sec += feed_validator_settle_seconds;
    almost.tv_nsec -= 1;
    if (almost.tv_nsec < 0) {
        almost.tv_nsec += 1000000000;
        almost.tv_sec -= 1;
    }
    EXPECT_EQ(feed_validator(config, almost), nullopt);
    // Exactly the settling time after the younger stamp is enough for a tag: the limit itself
    // counts as settled.
    timespec settled = youngest;
    settled.tv_sec += feed_validator_settle_seconds;
    EXPECT_NE(feed_validator(config, settled), nullopt);

    // A modification time in the future has not settled either, however
    // long ago the file changed.
    using namespace std::chrono;
    set_mtime(dir / "a.md", floor<seconds>(system_clock::now()) + days(1));
    EXPECT_EQ(feed_validator(config, after_everything()), nullopt);
}

// Weak comparison drops an upper-case W/ from either side and then compares the quoted text, case
// included. The list cannot simply be split at commas, because a comma may stand inside a tag, as
// in "a,b". A tag without quotes or without its closing quote matches nothing, and * matches
// whatever the tag is.
TEST(if_none_match_matches, compares_weakly) {
    const string tag = "\"0123abcd\"";
    struct Case {
        const char* field;
        bool matches;
    };
    const Case cases[] = {
        {"\"0123abcd\"", true},
        {"W/\"0123abcd\"", true},
        {"*", true},
        {"\"other\", W/\"0123abcd\"", true},
        {" \"other\" ,\t\"0123abcd\" ", true},
        {"\"a,b\", \"0123abcd\"", true},
        {"\"other\"", false},
        {"\"0123abcd", false},
        {"0123abcd", false},
        {"w/\"0123abcd\"", false},
        {"\"0123ABCD\"", false},
        {"", false},
        {"\"\"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(if_none_match_matches(c.field, tag), c.matches) << c.field;
    EXPECT_TRUE(if_none_match_matches("\"0123abcd\"", "W/" + tag));
}

// ---------------------------------------------------------------------------
// entry_date

TEST(entry_date, prefers_update_then_creation_then_modification_time) {
    using namespace std::chrono;
    TempDir dir;
    write_file(dir / "x.md", "x");
    // One second before midnight UTC: rounding up, or a local time zone ahead of UTC, would give
    // 2021-03-05.
    set_mtime(dir / "x.md", sys_days{2021y / March / 4} + 23h + 59min + 59s);

    PageRecord record{{"t", nullopt, nullopt, nullopt}, dir / "x.md", "x"};
    EXPECT_EQ(entry_date(record), "2021-03-04");
    record.front_matter.date_created = "2024-01-01";
    EXPECT_EQ(entry_date(record), "2024-01-01");
    // Text from the front matter comes back exactly as it stands. entry_date does not check it;
    // whether it is a real date is decided later, when the entry's updated time is made from it.
    record.front_matter.date_updated = "not even a date";
    EXPECT_EQ(entry_date(record), "not even a date");

    // Noon on the last day of 1969 is -43200 seconds. Dividing by 86400 and cutting towards zero
    // would give day 0, 1970-01-01; the division must round down to day -1.
    set_mtime(dir / "x.md", sys_days{1969y / December / 31} + 12h);
    EXPECT_EQ(entry_date({{}, dir / "x.md", "x"}), "1969-12-31");

    try {
        (void)entry_date({{}, dir / "gone.md", "x"});
        FAIL() << "no failure";
    } catch (const RequestFailure& failure) {
        EXPECT_EQ(failure.message, "could not get metadata");
    }
}

TEST(feed_entry, a_file_that_cannot_be_dated_is_named_below_the_root) {
    TempDir dir;
    // The file is not on disk and the record has no date, so entry_date must ask for the
    // modification time and fails with ENOENT. The detail gives the path below the root, not the
    // full path.
    const PageRecord gone{{"t", nullopt, nullopt, nullopt}, dir / "blog/gone.md", "x"};
    ::testing::internal::CaptureStdout();
    try {
        (void)feed_entry(gone, config_for(dir.path));
        ADD_FAILURE() << "no failure";
    } catch (const RequestFailure& failure) {
        EXPECT_EQ(failure.message, "could not get metadata");
        EXPECT_EQ(failure.detail, string(std::strerror(ENOENT)) + " (blog/gone.md)");
    }
    // The log line with an entry's date is printed once the date is known, so an entry that cannot
    // be dated leaves no line behind.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

// ---------------------------------------------------------------------------
// build_feed

TEST(build_feed, writes_the_whole_document) {
    TempDir dir;
    const fs::path root = dir / "site";
    // The ampersand and the tags in this body are escaped twice. Rendering turns & into &amp;amp;
    // and shows the raw HTML as text, then the XML writer escapes the rendered HTML again, which
    // gives &amp;amp;amp; in the document.
    write_file(root / "about.md", page("About", "2024-01-02", "Hi & <b>bye</b>\n"));
    write_file(root / "blog/2024/post.md", page("Post", "2024-05-06"));
    // The entries come out by creation date, oldest first: Old, About, Post. Each address is the
    // section's directory with the file's stem as fragment, so blog/old.md becomes /blog#old and
    // about.md in the root becomes /#about.
    write_file(root / "blog/old.md", page("Old", "2023-02-03"));

    // The feed's updated is its newest entry's, wherever that stands.
    EXPECT_EQ(feed_body(config_for(root)),
              "<?xml version=\"1.0\"?>\n"
              "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Notes</title><id>http://example.org/feed</id>"
              "<updated>2024-05-06T00:00:00+00:00</updated>"
              "<link rel=\"self\" href=\"http://example.org/feed\"/>"
              "<link rel=\"alternate\" type=\"text/html\" href=\"http://example.org/\"/>"
              "<author><name>Ann</name><email>ann@example.org</email><uri>https://example.org</uri></author>"
              "<entry><title>Old</title><id>http://example.org/blog#old</id>"
              "<updated>2023-02-03T00:00:00+00:00</updated>"
              "<author><name>Ann</name><email>ann@example.org</email><uri>https://example.org</uri></author>"
              "<link href=\"http://example.org/blog#old\" rel=\"canonical\" title=\"Old\"/>"
              "<link rel=\"alternate\" type=\"text/html\" href=\"http://example.org/blog#old\"/>"
              "<content type=\"html\" xml:base=\"http://example.org/blog\">&lt;h1&gt;Old&lt;/h1&gt;\n"
              "&lt;p&gt;text&lt;/p&gt;\n</content></entry>"
              "<entry><title>About</title><id>http://example.org/#about</id>"
              "<updated>2024-01-02T00:00:00+00:00</updated>"
              "<author><name>Ann</name><email>ann@example.org</email><uri>https://example.org</uri></author>"
              "<link href=\"http://example.org/#about\" rel=\"canonical\" title=\"About\"/>"
              "<link rel=\"alternate\" type=\"text/html\" href=\"http://example.org/#about\"/>"
              "<content type=\"html\" xml:base=\"http://example.org/\">&lt;h1&gt;About&lt;/h1&gt;\n"
              "&lt;p&gt;Hi &amp;amp; &amp;lt;b&amp;gt;bye&amp;lt;/b&amp;gt;&lt;/p&gt;\n</content></entry>"
              "<entry><title>Post</title><id>http://example.org/blog/2024#post</id>"
              "<updated>2024-05-06T00:00:00+00:00</updated>"
              "<author><name>Ann</name><email>ann@example.org</email><uri>https://example.org</uri></author>"
              "<link href=\"http://example.org/blog/2024#post\" rel=\"canonical\" title=\"Post\"/>"
              "<link rel=\"alternate\" type=\"text/html\" href=\"http://example.org/blog/2024#post\"/>"
              "<content type=\"html\" xml:base=\"http://example.org/blog/2024\">&lt;h1&gt;Post&lt;/h1&gt;\n"
              "&lt;p&gt;text&lt;/p&gt;\n</content></entry></feed>\n");
}

TEST(build_feed, ids_and_links_are_iris_that_stay_when_the_root_moves) {
    TempDir dir;
    for (const char* root : {"site", "moved/elsewhere"}) {
        // In an address, ? would start a query and # a fragment, so those in names are encoded as
        // %3F and %23. The one bare # left in the id is the separator between directory and
        // section.
        write_file(dir / root / "my notes/what?/a \"b\" {c}#1.md", page("Odd", "2024-01-01"));
        // A percent sign that already begins an escape stays as it is, so the directory 50%20off
        // is unchanged in the id, while the lone sign at the end of 100% becomes %25.
        write_file(dir / root / "50%20off/100%.md", page("Percent", "2024-01-02"));
    }
    const string body = feed_body(config_for(dir / "site"));
    const string moved = feed_body(config_for(dir / "moved/elsewhere"));
    const std::vector<string> ids = {"http://example.org/feed",
                                     "http://example.org/my%20notes/what%3F#a%20%22b%22%20%7Bc%7D%231",
                                     "http://example.org/50%20off#100%25"};
    EXPECT_EQ(ids_in(body), ids);
    EXPECT_EQ(ids_in(moved), ids);
    EXPECT_NE(body.find("<link rel=\"alternate\" type=\"text/html\" href=\"" + ids[1] + "\"/>"), string::npos);
    EXPECT_NE(body.find("xml:base=\"http://example.org/my%20notes/what%3F\""), string::npos);
}

TEST(build_feed, sends_atom_to_a_reader_that_asks_for_it_under_a_tag_of_its_own) {
    TempDir dir;
    write_file(dir / "about.md", page("About", "2024-01-02"));
    const ServerConfig config = config_for(dir.path);
    const auto text_tag = feed_validator(config, after_everything(), FeedMediaType::text);
    const auto atom_tag = feed_validator(config, after_everything(), FeedMediaType::atom);
    ASSERT_TRUE(text_tag && atom_tag);
    // The two answers have the same body but different content types, so a cached copy of one must
    // not be confirmed by the tag of the other.
    EXPECT_NE(*text_tag, *atom_tag);

    ::testing::internal::CaptureStdout();
    const Response atom = build_feed(config, nullopt, FeedMediaType::atom);
    (void)::testing::internal::GetCapturedStdout();
    // ASSERT, not EXPECT, because the lines below index the headers without a bounds check.
    ASSERT_GE(atom.headers.size(), 2u);
    EXPECT_EQ(atom.headers[0].value, "application/atom+xml; charset=utf-8");
    EXPECT_EQ(atom.headers[1].name, "vary");
    EXPECT_EQ(std::get<string>(atom.body), feed_body(config));

    EXPECT_EQ(feed_media_type(nullopt), FeedMediaType::text);
    // In this header text/html has an implied quality of 1 against Atom's 0.9, and Atom is chosen
    // all the same because the reader names it. A wildcard does not name it, so the answer stays
    // plain text.
    EXPECT_EQ(feed_media_type("text/html, application/atom+xml;q=0.9"), FeedMediaType::atom);
    EXPECT_EQ(feed_media_type("*/*"), FeedMediaType::text);
}

TEST(build_feed, an_empty_site_still_has_title_id_updated_and_author) {
    TempDir dir;
    write_file(dir / "header.md", "x");
    ServerConfig config = config_for(dir.path);
    // Clears the name and author set by config_for; the document then shows FEED, NAME, EMAIL and
    // WEBSITE. header.md is not a section, so no entry can supply an updated time, and the epoch
    // is written because Atom requires the element.
    config.atom_config = {};
    string out;
    EXPECT_EQ(feed_body(config, &out),
              "<?xml version=\"1.0\"?>\n"
              "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>FEED</title><id>http://example.org/feed</id>"
              "<updated>1970-01-01T00:00:00+00:00</updated>"
              "<link rel=\"self\" href=\"http://example.org/feed\"/>"
              "<link rel=\"alternate\" type=\"text/html\" href=\"http://example.org/\"/>"
              "<author><name>NAME</name><email>EMAIL</email><uri>WEBSITE</uri></author></feed>\n");
    // The author's name is logged once per build, even with no entries to date.
    EXPECT_EQ(out, "NAME\n");
}

TEST(build_feed, orders_by_creation_date_text_and_logs_each_date) {
    using namespace std::chrono;
    TempDir dir;
    write_file(dir / "late.md", page("late", "2025-01-01"));
    write_file(dir / "early.md", page("early", "2024-12-01"));
    // Creation dates are compared as text, not as dates: "2024-9-01" comes after "2024-12-01"
    // because 9 is greater than 1, so September ends up behind December. The log repeats the date
    // as written, without padding.
    write_file(dir / "september.md", page("september", "2024-9-01"));
    write_file(dir / "october.md", page("october", "2024-10-01"));
    write_file(dir / "twin1.md", page("twin1", "2024-11-15"));
    write_file(dir / "twin2.md", page("twin2", "2024-11-15"));
    // This section is placed by its creation date, 2024-01-01, yet logged with its update date,
    // 2024-06-01. That is why it stands before October in both lists.
    write_file(dir / "updated.md",
               "---toml\ntitle = \"updated\"\ndate_created = \"2024-01-01\"\ndate_updated = \"2024-06-01\"\n---\nx");
    write_file(dir / "undated.md", "no front matter");
    set_mtime(dir / "undated.md", sys_days{2022y / July / 8} + 1h);

    // The twins have the same creation date, so their order is taken from a walk of the same
    // unchanged directory and not written down here.
    std::vector<string> walk_twins;
    for (const auto& record : collect_feed_pages(dir.path)) {
        if (record.front_matter.title.starts_with("twin")) {
            walk_twins.push_back("http://example.org/#" + record.path.stem().string());
        }
    }
    // Equal keys keep the walk order, which the file system decides.
    ASSERT_EQ(walk_twins.size(), 2u);

    string out;
    const string body = feed_body(config_for(dir.path), &out);
    const auto id = [&](const char* stem) { return "http://example.org/#" + string(stem); };
    EXPECT_EQ(ids_in(body), (std::vector<string>{"http://example.org/feed", id("undated"), id("updated"), id("october"),
                                                 walk_twins[0], walk_twins[1], id("early"), id("september"),
                                                 id("late")}));
    EXPECT_EQ(out, "Ann\n2022-07-08\n2024-06-01\n2024-10-01\n2024-11-15\n2024-11-15\n2024-12-01\n"
                   "2024-9-01\n2025-01-01\n");
    // The undated file is titled by its stem and dated by its mtime; the
    // updated date, not the creation date, gives the entry's time.
    EXPECT_NE(body.find("<title>undated</title><id>" + id("undated") + "</id><updated>2022-07-08T00:00:00+00:00"),
              string::npos);
    EXPECT_NE(body.find("<updated>2024-06-01T00:00:00+00:00"), string::npos);
    EXPECT_EQ(body.find("<updated>2024-01-01"), string::npos);
}

TEST(build_feed, fails_on_an_entry_date_that_is_not_a_calendar_date_and_names_the_file) {
    struct Case {
        const char* date;
        const char* file;
        const char* detail;
    };
    const Case cases[] = {
        {"2024-02-30", "b.md", "2024-02-30 (b.md)"},
        {"2024-03-05T10:00", "blog/2024/b.md", "2024-03-05T10:00 (blog/2024/b.md)"},
        {"5 March 2024", "blog/b.md", "5 March 2024 (blog/b.md)"},
        // Both escaped as the log escapes what it did not write itself.
        {"2024\\u001b[2J", "odd\x1b\xff/b.md", "2024\\x1B[2J (odd\\x1B\\xFF/b.md)"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // a.md has no creation date and so is sorted first; its entry succeeds, and the failure
        // comes from b.md, the second entry. feed_body ends its capture before passing the
        // exception on, so the next round can start another.
        write_file(dir / "site/a.md", page("a", ""));
        write_file(dir / "site" / c.file, page("b", c.date));
        try {
            (void)feed_body(config_for(dir / "site"));
            ADD_FAILURE() << "no failure for " << c.date;
        } catch (const RequestFailure& failure) {
            EXPECT_EQ(failure.message, "could not parse entry date") << c.date;
            EXPECT_EQ(failure.detail, c.detail);
        }
    }
}

// ---------------------------------------------------------------------------
// start_feed, continue_feed

// A site whose walk takes several steps: more entries than one step of the
// walk meets, listings that end inside a step, and the deepest level.
ServerConfig stepped_site(const TempDir& dir) {
    const fs::path root = dir / "site";
    for (int d = 0; d < 4; ++d) {
        const string directory = "topic" + std::to_string(d);
        write_file(root / directory / "header.md", "header");
        write_file(root / directory / "notes.txt", "not a section");
        // Posts 0, 3, 6 and 9 have no date and tie across all four directories. Posts 1 and 10 of
        // one directory share a date, as do 2 and 11: in topic2 both 1 and 10 get 2024-02-12. The
        // month is 1 + f % 9, at most 9, so a single zero before it is enough.
        for (int f = 0; f < 12; ++f) {
            // Creation dates repeat across directories: equal keys keep the
            // walk order, which the steps must not change.
            const string created = f % 3 == 0 ? "" : "2024-0" + std::to_string(1 + f % 9) + "-1" + std::to_string(d);
            write_file(root / directory / ("post" + std::to_string(f) + ".md"),
                       page("Post " + std::to_string(d) + "." + std::to_string(f), created,
                            "Some *text* & <b>markup</b> in post " + std::to_string(f) + ".\n"));
        }
    }
    // With 4 directories of 12 posts each, this file and about.md, the site has 50 sections.
    // too-deep.md is one level below what the walk takes and must not be counted.
    write_file(root / "a/b/c/d/deepest.md", page("Deepest", "2023-05-05"));
    write_file(root / "a/b/c/d/e/too-deep.md", page("Too deep", "2023-05-05"));
    write_file(root / "about.md", "no front matter");
    write_file(root / ".hidden/x.md", "x");
    write_file(root / "assets/sidebar/x.md", "x");
    return config_for(root);
}

// The feed made from the library's separate pieces, the whole tree at a
// time: the walk, the reads, the sort, every entry, then the document.
struct Feed {
    string body;
    string out;
};

Feed feed_from_pieces(const ServerConfig& config) {
    std::vector<PageRecord> records = collect_feed_pages(config.server_root);
    // Puts sections without a creation date first and the rest by the text of the date. Two
    // without a date are equal in both directions, as a strict ordering requires, and the stable
    // sort then keeps them in walk order.
    std::stable_sort(records.begin(), records.end(), [](const PageRecord& a, const PageRecord& b) {
        return b.front_matter.date_created && (!a.front_matter.date_created ||
                                               *a.front_matter.date_created < *b.front_matter.date_created);
    });
    ::testing::internal::CaptureStdout();
    std::vector<FeedEntry> entries;
    for (const PageRecord& record : records) entries.push_back(feed_entry(record, config));
    const string dates = ::testing::internal::GetCapturedStdout();
    // The separate pieces print the dates but not the author's name, which a build logs first, so
    // that line is put in front by hand.
    return {write_atom_feed(config.atom_config, config.server_domain, entries),
            config.atom_config.author.name + "\n" + dates};
}

// While code under test holds the descriptor that was the lowest free one, this number is higher.
// Comparing it before and after a build tells whether that descriptor was given back.
int lowest_free_descriptor() {
    const int lowest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest);
    return lowest;
}

// What a build in steps left behind. Either response or failure is set, not both, and gated has
// one element more than quiet_steps, since the last step is noted too.
struct SteppedFeed {
    optional<Response> response;
    optional<RequestFailure> failure;
    string out;
    std::size_t quiet_steps = 0;  // steps that answered nothing
    std::vector<bool> gated;      // feed_needs_gate before each step, the last included
    bool over_after_failure = false;
    bool descriptors_back = false;  // right after the answer or the failure
};

// Builds the feed in steps of `step_time`, moving the build to a new owner
// between steps as a scheduler would, with standard output captured. From
// step `starved_from` on (counted from 0), no new file descriptor can be
// opened.
SteppedFeed feed_in_steps(const ServerConfig& config, std::chrono::nanoseconds step_time,
                          optional<std::string_view> if_none_match = nullopt,
                          optional<std::size_t> starved_from = nullopt) {
    SteppedFeed result;
    ::testing::internal::CaptureStdout();
    // Taken after the capture has begun and compared before it ends, so the files GoogleTest opens
    // for the capture count on both sides.
    const int before = lowest_free_descriptor();
    {
        std::optional<DescriptorsExhausted> starved;
        FeedBuild build = start_feed(config, if_none_match);
        build.step_time = step_time;
        try {
            for (;;) {
                // With starved_from 1 the first step runs normally and the shortage starts before
                // the second.
                if (starved_from && result.quiet_steps >= *starved_from) {
                    // Again before every step: descriptors the build closed
                    // must not come free for it.
                    starved.reset();
                    starved.emplace();
                }
                result.gated.push_back(feed_needs_gate(build));
                if (std::optional<Response> answer = continue_feed(build)) {
                    result.response = std::move(*answer);
                    break;
                }
                ++result.quiet_steps;
                // Moving there and back exercises both construction and assignment with the walk
                // or the reads half done. A build that kept a pointer into itself would break
                // here.
                FeedBuild next = std::move(build);
                build = std::move(next);
            }
        } catch (const RequestFailure& failure) {
            result.failure = failure;
            // A build that has thrown is finished. Asking it for another step must give a
            // logic_error, and must not quietly carry on with what it has.
            try {
                (void)continue_feed(build);
            } catch (const std::logic_error&) {
                result.over_after_failure = true;
            }
        }
        // The limit must be lifted first, as the probe on the next line has to open a file itself.
        // The build is still alive at that point, so its descriptors must have been closed by the
        // step that ended it and not by its destructor.
        starved.reset();
        result.descriptors_back = lowest_free_descriptor() == before;
    }
    result.out = ::testing::internal::GetCapturedStdout();
    return result;
}

// The feed in steps that must answer.
SteppedFeed answered_in_steps(const ServerConfig& config, std::chrono::nanoseconds step_time,
                              optional<std::string_view> if_none_match = nullopt) {
    SteppedFeed stepped = feed_in_steps(config, step_time, if_none_match);
    if (stepped.failure) ADD_FAILURE() << stepped.failure->message << ": " << stepped.failure->detail;
    // After a recorded failure an empty response is put in place, so callers may dereference it
    // and the test reports the failure instead of crashing.
    if (!stepped.response) stepped.response.emplace();
    EXPECT_TRUE(stepped.descriptors_back);
    return stepped;
}

// How many steps ran before the first that needed the gate; none may run
// without it after that one.
std::size_t steps_before_gate(const SteppedFeed& stepped) {
    // false sorts before true, so a sorted list is one that never goes back from gated to ungated.
    // {false, false, true} passes and gives 2; {false, true, false} is reported.
    EXPECT_TRUE(std::is_sorted(stepped.gated.begin(), stepped.gated.end())) << "the gate, once needed, is kept";
    return static_cast<std::size_t>(std::count(stepped.gated.begin(), stepped.gated.end(), false));
}

std::vector<std::pair<string, string>> headers_of(const Response& response) {
    std::vector<std::pair<string, string>> headers;
    for (const auto& header : response.headers) headers.emplace_back(header.name, header.value);
    return headers;
}

TEST(continue_feed, gives_the_same_document_and_lines_in_any_number_of_steps) {
    TempDir dir;
    const ServerConfig config = stepped_site(dir);
    const Feed whole = feed_from_pieces(config);
    ASSERT_EQ(ids_in(whole.body).size(), 1u + 4 * 12 + 2);

    // A step time of zero makes each step stop after the smallest piece of work, which gives the
    // largest number of steps. With 50 sections, the reads and the entries alone take 100.
    const SteppedFeed one_at_a_time = answered_in_steps(config, std::chrono::nanoseconds(0));
    EXPECT_EQ(std::get<string>(one_at_a_time.response->body), whole.body);
    EXPECT_EQ(one_at_a_time.out, whole.out);
    // The walk takes more than one step, without the gate, then a step per
    // section read and per entry written, behind it.
    EXPECT_GT(one_at_a_time.quiet_steps, 2 * (4 * 12 + 2) + 1);
    const std::size_t walk_steps = steps_before_gate(one_at_a_time);
    EXPECT_GT(walk_steps, 1u);
    EXPECT_GT(one_at_a_time.gated.size() - walk_steps, 2 * (4 * 12 + 2u));

    // However long a step may be, the walk's last one reads nothing.
    const SteppedFeed at_once = answered_in_steps(config, std::chrono::hours(1));
    // An hour would be enough for the whole build, yet the first step stops after the walk. The
    // caller has to learn from feed_needs_gate that the reads come next before they begin.
    EXPECT_EQ(at_once.gated, (std::vector<bool>{false, true}));
    EXPECT_EQ(std::get<string>(at_once.response->body), whole.body);
    EXPECT_EQ(at_once.out, whole.out);
    EXPECT_EQ(headers_of(*one_at_a_time.response), headers_of(*at_once.response));

    // The default steps, as build_feed takes them.
    string out;
    EXPECT_EQ(feed_body(config, &out), whole.body);
    EXPECT_EQ(out, whole.out);
}

TEST(continue_feed, answers_a_reader_that_holds_the_feed_once_the_walk_is_over) {
    TempDir dir;
    const ServerConfig config = stepped_site(dir);
    // A tag comes once every file is older than the settling time.
    optional<string> tag;
    // A running build reads the real clock, so here the test has to wait until the files have
    // settled instead of passing a later time. It tries for about five seconds, 100 times 50
    // milliseconds.
    for (int tries = 0; !tag && tries < 100; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        tag = feed_validator(config, file_time_now());
    }
    ASSERT_TRUE(tag);

    // The concatenated string is a temporary that lives to the end of this full expression, so the
    // view of it stays valid for the whole build.
    const SteppedFeed stepped = answered_in_steps(config, std::chrono::nanoseconds(0), "W/" + *tag);
    EXPECT_EQ(stepped.response->status, 304u);
    // A 304 has no body and therefore no content-type. The tag is sent in its strong form,
    // although the reader sent it with W/.
    EXPECT_EQ(headers_of(*stepped.response),
              (std::vector<std::pair<string, string>>{{"vary", "Accept"}, {"etag", *tag}}));
    EXPECT_EQ(stepped.out, "Ann\n") << "no section is read, no entry dated";
    EXPECT_GT(stepped.quiet_steps, 0u) << "the walk itself is taken in steps";
    EXPECT_LT(stepped.quiet_steps, 4 * 12u) << "sections are not read";
    EXPECT_EQ(steps_before_gate(stepped), stepped.gated.size()) << "the answer never needs the gate";

    // The same walk without a match: its steps are the ones that go without
    // the gate, and the next one, which would read, needs it.
    const SteppedFeed whole = answered_in_steps(config, std::chrono::nanoseconds(0), "\"other\"");
    EXPECT_EQ(whole.response->status, 200u);
    EXPECT_EQ(steps_before_gate(whole), stepped.gated.size());

    const SteppedFeed at_once = answered_in_steps(config, std::chrono::hours(1), *tag);
    EXPECT_EQ(at_once.response->status, 304u);
    EXPECT_EQ(at_once.gated, std::vector<bool>{false});
}

TEST(continue_feed, throws_an_entry_date_failure_from_the_step_that_meets_it) {
    TempDir dir;
    const ServerConfig config = stepped_site(dir);
    write_file(config.server_root / "topic2/impossible.md", page("Impossible", "2024-02-30"));
    // Lines for every entry sorted before it, then its own.
    std::size_t dated_before = 0;
    // Counts what is sorted before the impossible date: the 16 undated posts and about.md,
    // deepest.md from 2023, and the eight posts dated 2024-02-10 to 2024-02-13, 26 in all. The
    // impossible section itself is equal to the limit, not less, and is not counted.
    for (const PageRecord& record : collect_feed_pages(config.server_root)) {
        const auto& created = record.front_matter.date_created;
        if (!created || *created < "2024-02-30") ++dated_before;
    }
    ASSERT_GT(dated_before, 10u);

    const SteppedFeed at_once = feed_in_steps(config, std::chrono::hours(1));
    ASSERT_TRUE(at_once.failure);
    EXPECT_EQ(at_once.failure->message, "could not parse entry date");
    EXPECT_EQ(at_once.failure->detail, "2024-02-30 (topic2/impossible.md)");
    EXPECT_EQ(at_once.quiet_steps, 1u) << "the walk, then the rest";
    // One line for the author, 26 for the entries before, and one for the entry that fails, since
    // its date is logged before it is parsed: 28 lines.
    EXPECT_EQ(std::count(at_once.out.begin(), at_once.out.end(), '\n'), static_cast<long>(1 + dated_before + 1));
    EXPECT_TRUE(at_once.out.starts_with("Ann\n"));
    EXPECT_TRUE(at_once.out.ends_with("\n2024-02-30\n"));

    const SteppedFeed stepped = feed_in_steps(config, std::chrono::nanoseconds(0));
    ASSERT_TRUE(stepped.failure);
    EXPECT_EQ(stepped.failure->message, at_once.failure->message);
    EXPECT_EQ(stepped.failure->detail, at_once.failure->detail);
    EXPECT_EQ(stepped.out, at_once.out);
    // Past the reads and the entries before it, each a step of its own.
    EXPECT_GT(stepped.quiet_steps, 4 * 12 + 2 + dated_before);
    EXPECT_TRUE(stepped.over_after_failure);
    EXPECT_TRUE(stepped.descriptors_back);
}

TEST(continue_feed, throws_a_walk_or_read_failure_from_the_step_that_meets_it) {
    TempDir dir;
    const ServerConfig config = stepped_site(dir);
    const SteppedFeed whole = answered_in_steps(config, std::chrono::nanoseconds(0));

    // No descriptor can be opened from some step on: the walk fails when it
    // next enters a directory, a read when it next opens a section; once
    // every section is read, the build needs no descriptor.
    std::size_t walk_failures = 0;
    std::size_t listing_failures = 0;
    std::size_t read_failures = 0;
    // Moves the start of the shortage one step later in each round, so the failures come from
    // later and later phases: first the walk before the gate, then the listing behind it, then the
    // reads. The loop ends with the first build that answers in spite of the shortage.
    for (std::size_t from = 1;; ++from) {
        ASSERT_LT(from, whole.quiet_steps) << "the build never got past needing descriptors";
        const SteppedFeed starved = feed_in_steps(config, std::chrono::nanoseconds(0), nullopt, from);
        EXPECT_TRUE(starved.descriptors_back) << from;
        if (starved.response) {
            EXPECT_EQ(std::get<string>(starved.response->body), std::get<string>(whole.response->body)) << from;
            EXPECT_EQ(starved.out, whole.out) << from;
            break;
        }
        ASSERT_TRUE(starved.failure) << from;
        EXPECT_GE(starved.quiet_steps, from) << "the steps before the starvation went well";
        EXPECT_TRUE(starved.over_after_failure) << from;
        // The walk that decides the validator goes before the gate; the one
        // that lists the sections, and every file read, behind it.
        if (starved.failure->message == "could not walk the site") {
            EXPECT_EQ(read_failures, 0u) << "the walks are over before any section is read";
            if (starved.gated.back()) {
                EXPECT_EQ(starved.out, "Ann\n") << from;
                ++listing_failures;
            } else {
                // A walk failure before the gate must not come after one behind it, because the
                // shortage starts later in each round. The output tells the two apart as well: the
                // author's line is printed once the first walk is over.
                EXPECT_EQ(listing_failures, 0u) << from;
                EXPECT_EQ(starved.out, "") << from;
                ++walk_failures;
            }
        } else {
            EXPECT_EQ(starved.failure->message, "could not read a section of the feed") << from;
            EXPECT_EQ(starved.out, "Ann\n") << from;
            EXPECT_TRUE(starved.gated.back()) << from;
            ++read_failures;
        }
    }
    // Without these counts the loop could pass although one of the phases was never hit by the
    // shortage.
    EXPECT_GT(walk_failures, 0u);
    EXPECT_GT(listing_failures, 0u);
    EXPECT_GT(read_failures, 0u);
}

TEST(continue_feed, a_build_let_go_of_midway_closes_what_it_held) {
    TempDir dir;
    const ServerConfig config = stepped_site(dir);
    const int before = lowest_free_descriptor();
    {
        FeedBuild build = start_feed(config);
        build.step_time = std::chrono::nanoseconds(0);
        // Two steps of zero length leave the walk inside a directory it has opened. When the block
        // ends, the build's destructor has to close that.
        ASSERT_FALSE(continue_feed(build).has_value());
        ASSERT_FALSE(continue_feed(build).has_value());
        EXPECT_GT(lowest_free_descriptor(), before) << "the walk is in the middle of a directory";
    }
    EXPECT_EQ(lowest_free_descriptor(), before);
    // A build that did not come from start_feed has nothing to go on with, and a step of it is a
    // logic_error like one after the end.
    FeedBuild none;
    EXPECT_THROW((void)continue_feed(none), std::logic_error);
}

// Values the writer would copy through unchanged if nothing cleaned them.
ServerConfig awkward_site(const TempDir& dir) {
    const fs::path root = dir / "site";
    // The doubled backslashes pass TOML escapes to the front matter parser, so the title really
    // holds the control characters and U+FFFF after parsing. The body has its bad bytes raw, and
    // its code block tries to close the content and entry elements.
    write_file(root / "markup.md", page("a < b & c ]]> \\u0001 \\u000b \\uFFFF done", "2024-01-01",
                                        "Text with ]]> and <![CDATA[ x ]]> and & and \x01\x0b controls.\n\n"
                                        "```\n]]></content></entry>\n```\n"));
    write_file(root / "odd\x01name\x0b.md", "no front matter");
    // The byte ff occurs nowhere in valid UTF-8. Below it stands in a directory name and in the
    // author's address, two values that reach the document by different routes.
    write_file(root / "\xff-dir/in-bad-dir.md", "the directory name is not UTF-8");
    ServerConfig config = config_for(root);
    config.server_domain = "example.org\x01<&\"";
    config.atom_config.feed_name = "feed ]]> \x02";
    config.atom_config.author = {"A\x0b<", "http://x/?a=1&b=\xff", "a\"b@example.org"};
    return config;
}

TEST(build_feed, stays_well_formed_whatever_the_site_holds) {
    TempDir dir;
    const string body = feed_body(awkward_site(dir));
    EXPECT_TRUE(parses_as_xml(body)) << body;
    // The feed's own id and one for each of the three sections: awkward input may change how an
    // entry reads, but must not drop it.
    ASSERT_EQ(ids_in(body).size(), 4u);
    for (const char* raw : {"]]>", "\x01", "\x0b", "\xff", "\xef\xbf\xbf"}) {
        EXPECT_EQ(body.find(raw), string::npos) << "raw " << raw;
    }
    // The directory that is not UTF-8 is percent-encoded byte by byte.
    EXPECT_NE(body.find("/%FF-dir#in-bad-dir</id>"), string::npos);
    // Control characters in a file name are percent-encoded in the id and not removed as in text,
    // so two names that differ in such a byte keep different ids.
    EXPECT_NE(body.find("/#odd%01name%0B</id>"), string::npos);
    // Markup in titles and content is escaped, not lost.
    EXPECT_NE(body.find("<title>a &lt; b &amp; c ]]&gt;"), string::npos);
}

TEST(build_feed, is_accepted_by_feedparser) {
    const char* python = "/usr/bin/python3";
    // The status is 0 only if the interpreter runs and the import succeeds. On a machine without
    // either, the test is skipped and not failed.
    if (std::system("/usr/bin/python3 -c 'import feedparser' >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << python << " cannot import feedparser";
    }
    TempDir dir;
    const ServerConfig config = awkward_site(dir);
    write_file(config.server_root / "blog/2024/post.md", page("Post", "2024-05-06"));
    write_file(dir / "feed.xml", feed_body(config));
    // The script exits with 1 if feedparser sets bozo, its flag for a feed that is not well
    // formed, and with 2 if the count is wrong: the three awkward sections and post.md make four
    // entries.
    const string command = string(python) +
                           " -c \"import feedparser,sys; d=feedparser.parse(open(sys.argv[1],'rb').read()); "
                           "sys.exit(1 if d.bozo else 2 if len(d.entries) != 4 else 0)\" " +
                           (dir / "feed.xml").string();
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

}  // namespace
}  // namespace quarn
