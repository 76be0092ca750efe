/*
 * Reads the coarse real-time clock and judges whether a file stamp is old enough.
 */
#include "common/file_time.hpp"

namespace quarn {

timespec file_time_now() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

bool has_settled(const timespec& stamp, const timespec& now) {
    const timespec settled_from{now.tv_sec - file_time_settle_seconds, now.tv_nsec};
    // With now at 10 s 500 ns, a stamp of 9 s 500 ns has settled, one of 9 s 501 ns has not.
    return stamp.tv_sec < settled_from.tv_sec ||
           (stamp.tv_sec == settled_from.tv_sec && stamp.tv_nsec <= settled_from.tv_nsec);
}

}  // namespace quarn
