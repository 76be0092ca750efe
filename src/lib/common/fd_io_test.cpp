/*
 * Checks the descriptor helpers against a pipe under a stream of timer signals, an invalid
 * descriptor, and a ten-byte file read at various offsets. In the pipe test a second thread drains
 * what the main one writes, and the two strings are compared once the write end is closed and the
 * reader has joined.
 */
#include "common/fd_io.hpp"

#include "common/unique_fd.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

namespace quarn {
namespace {

// An empty handler rather than SIG_IGN, because an ignored signal interrupts no call, and the
// default action of SIGALRM would end the process.
void ignore_signal(int) {}

// A timer signal every millisecond, without SA_RESTART, so that blocking
// calls in the meantime fail with EINTR or come back short.
struct InterruptingTimer {
    struct sigaction previous {};

    InterruptingTimer() {
        struct sigaction action {};
        action.sa_handler = ignore_signal;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGALRM, &action, &previous);
        const itimerval every_millisecond{{0, 1000}, {0, 1000}};
        ::setitimer(ITIMER_REAL, &every_millisecond, nullptr);
    }
    // The timer is stopped first: with the old action back while it still ran, a tick could end
    // the process.
    ~InterruptingTimer() {
        const itimerval off{};
        ::setitimer(ITIMER_REAL, &off, nullptr);
        ::sigaction(SIGALRM, &previous, nullptr);
    }
};

TEST(fd_io, writes_everything_through_short_writes_and_signals) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);

    // 4 MiB is far more than a pipe holds by default, so the writer has to wait for the reader
    // many times.
    std::string sent(4 << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>('a' + i % 26);

    std::string received;
    std::thread reader([&] {
        char chunk[4096];
        for (;;) {
            const ssize_t got = read_retrying(read_end.fd, chunk, sizeof chunk);
            if (got <= 0) break;
            received.append(chunk, static_cast<std::size_t>(got));
        }
    });
    {
        const InterruptingTimer timer;
        EXPECT_FALSE(write_all_to_fd(write_end.fd, sent));
    }
    // The reader sees the end only once the write end is closed; joining first would wait forever.
    write_end.reset();
    reader.join();
    EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes arrived";
}

TEST(fd_io, reports_the_failed_call) {
    EXPECT_EQ(write_all_to_fd(-1, "x"), std::error_code(EBADF, std::system_category()));
    EXPECT_FALSE(write_all_to_fd(-1, ""));  // nothing to write, nothing tried
    char byte;
    errno = 0;
    EXPECT_EQ(read_retrying(-1, &byte, 1), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(pread_retrying(-1, &byte, 1, 0), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST(fd_io, pread_reads_at_the_offset_and_stops_at_the_end) {
    const testing::TempDir dir;
    const auto path = dir / "digits";
    testing::write_file(path, "0123456789");
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);

    struct Case {
        std::uint64_t offset;
        std::size_t size;
        std::string expected;
    };
    // At offset 8 only two of the four bytes asked for exist, so the read returns 2 and the resize
    // below drops the rest of the buffer.
    const Case cases[] = {
        {0, 4, "0123"}, {6, 4, "6789"}, {8, 4, "89"}, {10, 4, ""}, {1000, 1, ""}, {3, 0, ""},
    };
    for (const auto& [offset, size, expected] : cases) {
        std::string buffer(size, '\0');
        const ssize_t got = pread_retrying(file.fd, buffer.data(), size, offset);
        ASSERT_GE(got, 0) << offset;
        buffer.resize(static_cast<std::size_t>(got));
        EXPECT_EQ(buffer, expected) << offset << "+" << size;
    }
}

}  // namespace
}  // namespace quarn
