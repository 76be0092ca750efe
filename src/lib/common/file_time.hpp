// File time stamps as validators see them: the clock the kernel stamps them
// with, and whether a stamp is old enough to stand for the file's content.
#pragma once

#include <ctime>

namespace quarn {

// A file whose modification or change time is less than this before now may
// still change again within the same time stamp (the file system's clock
// moves in ticks, and some file systems keep whole seconds), which a tag
// made of times could not see: while one is that young it gets no tag.
inline constexpr std::time_t file_time_settle_seconds = 1;

// The clock the kernel stamps file times with (coarse real time).
timespec file_time_now();

// Whether `stamp` is at least the settling time before `now`; a stamp in
// the future has not settled either.
bool has_settled(const timespec& stamp, const timespec& now);

}  // namespace quarn
