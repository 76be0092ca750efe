// Memory for cmark-gfm documents, one arena per conversion.
#pragma once

#include <cmark-gfm.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace quarn {

// Memory for one conversion, handed out by bumping a pointer and given back
// all at once: a document is thousands of small blocks, and allocating and
// freeing them one by one was a quarter of the work of converting it.
// cmark-gfm's allocator interface carries no context, so the arena in use is
// the innermost one open on the calling thread; everything allocated from it
// must be gone, and every call into cmark-gfm for it made, on that thread
// before `use` returns.
struct GfmArenaChunk {
    std::unique_ptr<std::byte[]> bytes;
    std::size_t size = 0;
};

struct GfmArena {
    std::vector<GfmArenaChunk> chunks;
    std::size_t used = 0;       // of the last chunk
    std::byte* last = nullptr;  // the latest block, which may grow in place
    GfmArena* outer = nullptr;  // the arena open around this one
};

// The allocator that draws on the innermost open arena of the thread.
cmark_mem* gfm_arena_memory();

// An arena open on this thread for as long as the scope lives.
struct GfmArenaScope {
    GfmArena arena;
    GfmArenaScope();
    ~GfmArenaScope();
    GfmArenaScope(const GfmArenaScope&) = delete;
    GfmArenaScope& operator=(const GfmArenaScope&) = delete;
};

// Calls `use`(memory) with an arena open, and frees it all afterwards.
template <typename Use>
auto with_gfm_arena(Use&& use) {
    const GfmArenaScope scope;
    return use(gfm_arena_memory());
}

}  // namespace quarn
