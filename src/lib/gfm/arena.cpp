#include "gfm/arena.hpp"

#include "common/output.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace quarn {
namespace {

thread_local GfmArena* open_arena = nullptr;

// Each block is preceded by its size, which keeps blocks 16-byte aligned
// and lets realloc copy what the block held.
constexpr std::size_t block_header = 16;
constexpr std::size_t first_chunk_size = 64 * 1024;

std::size_t rounded_up(std::size_t size) { return (size + 15) & ~std::size_t{15}; }

GfmArena& current_arena() {
    if (!open_arena) {
        // Memory of an arena used where none is open would outlive it.
        report_failure("cmark-gfm arena used outside its scope", "");
        std::abort();
    }
    return *open_arena;
}

std::size_t block_size(const std::byte* block) {
    std::size_t size = 0;
    std::memcpy(&size, block - block_header, sizeof size);
    return size;
}

// cmark-gfm does not check what its allocator returns; its own allocator
// ends the process when memory runs out, and so does this one.
[[noreturn]] void out_of_memory() {
    report_failure("cmark-gfm arena", "out of memory");
    std::abort();
}

std::byte* arena_allocate(GfmArena& arena, std::size_t size) {
    if (size > (std::size_t{1} << 40)) out_of_memory();
    const std::size_t needed = block_header + rounded_up(size);
    if (arena.chunks.empty() || arena.used + needed > arena.chunks.back().size) {
        const std::size_t grown = arena.chunks.empty() ? first_chunk_size : arena.chunks.back().size * 2;
        GfmArenaChunk chunk;
        chunk.size = std::max(needed, grown);
        chunk.bytes.reset(new (std::nothrow) std::byte[chunk.size]);
        if (!chunk.bytes) out_of_memory();
        arena.chunks.push_back(std::move(chunk));
        arena.used = 0;
    }
    std::byte* const block = arena.chunks.back().bytes.get() + arena.used + block_header;
    std::memcpy(block - block_header, &size, sizeof size);
    arena.used += needed;
    arena.last = block;
    return block;
}

void* arena_calloc(std::size_t count, std::size_t size) {
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) out_of_memory();
    std::byte* const block = arena_allocate(current_arena(), count * size);
    std::memset(block, 0, count * size);
    return block;
}

void* arena_realloc(void* pointer, std::size_t size) {
    GfmArena& arena = current_arena();
    auto* const block = static_cast<std::byte*>(pointer);
    if (!block) return arena_allocate(arena, size);
    // The latest block grows in place while its chunk has room: buffers
    // that are appended to are most often the latest block.
    if (block == arena.last) {
        GfmArenaChunk& chunk = arena.chunks.back();
        const auto start = static_cast<std::size_t>(block - chunk.bytes.get());
        if (start + rounded_up(size) <= chunk.size) {
            arena.used = start + rounded_up(size);
            std::memcpy(block - block_header, &size, sizeof size);
            return block;
        }
    }
    std::byte* const moved = arena_allocate(arena, size);
    std::memcpy(moved, block, std::min(size, block_size(block)));
    return moved;
}

void arena_free(void* pointer) {
    // Everything goes when the arena closes; only the latest block is
    // taken back at once, for the next to use.
    GfmArena& arena = current_arena();
    if (pointer && pointer == arena.last) {
        arena.used = static_cast<std::size_t>(arena.last - block_header - arena.chunks.back().bytes.get());
        arena.last = nullptr;
    }
}

cmark_mem arena_memory{arena_calloc, arena_realloc, arena_free};

}  // namespace

cmark_mem* gfm_arena_memory() { return &arena_memory; }

GfmArenaScope::GfmArenaScope() {
    arena.outer = open_arena;
    open_arena = &arena;
}

GfmArenaScope::~GfmArenaScope() { open_arena = arena.outer; }

}  // namespace quarn
