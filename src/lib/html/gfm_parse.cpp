#include "html/gfm_parse.hpp"

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>

#include "common/output.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include <dlfcn.h>

namespace quarn {
namespace {

constexpr std::array<const char*, 5> extension_names = {"table", "strikethrough", "autolink", "tasklist",
                                                         "tagfilter"};

struct Extensions {
    std::array<cmark_syntax_extension*, extension_names.size()> list{};
    bool found = false;
};

Extensions load_extensions() {
    cmark_gfm_core_extensions_ensure_registered();
    Extensions extensions;
    for (std::size_t i = 0; i < extension_names.size(); ++i) {
        extensions.list[i] = cmark_find_syntax_extension(extension_names[i]);
        if (!extensions.list[i]) return extensions;
    }
    extensions.found = true;
    return extensions;
}

const Extensions& core_extensions() {
    static const Extensions extensions = load_extensions();
    return extensions;
}

bool attach(cmark_parser* parser, std::span<cmark_syntax_extension* const> extensions) {
    for (auto* extension : extensions) {
        if (!extension || !cmark_parser_attach_syntax_extension(parser, extension)) return false;
    }
    return true;
}

cmark_node* match_nothing(cmark_syntax_extension*, cmark_parser*, cmark_node*, unsigned char,
                          cmark_inline_parser*) {
    return nullptr;
}

// cmark-gfm 0.29 keeps the table of characters that stop its inline scanner
// in one array for the whole process, and cmark_parser_finish calls
// cmark_manage_extensions_special_characters to switch its extensions'
// characters ('~' for strikethrough, ':' and 'w' for autolinks, '$' for the
// terminal's math) on as the inline phase begins and off as it ends. A
// parse ending on one thread would switch strikethrough and autolinks off
// under a parse running on another, which then leaves "~~text~~" and bare
// URLs as plain text (cmark-gfm pull request 176).
//
// Instead the table holds, from the first parse on, every character any
// parse here asks for, and nothing switches it again. The program defines
// cmark_manage_extensions_special_characters itself: the library calls it
// through its procedure linkage table, so the dynamic linker binds those
// calls to this definition, which only makes sure the table was filled. The
// library's own function, found past this one with RTLD_NEXT, fills it once.
// A character that is special but matched by no attached extension only
// splits a text node in two, which renders the same. The definition has to
// stay in this file: a static library member that nothing refers to would
// not be linked, and the calls would go back to the library's own function.
using ManageSpecialCharacters = void (*)(cmark_parser*, int);

bool fill_special_characters() {
    const auto real = reinterpret_cast<ManageSpecialCharacters>(
        ::dlsym(RTLD_NEXT, "cmark_manage_extensions_special_characters"));
    if (!real) return false;
    const Extensions& extensions = core_extensions();
    if (!extensions.found) return false;

    // The characters of extensions that callers bring, through a stand-in
    // extension that only declares them.
    cmark_mem* const memory = cmark_get_default_mem_allocator();
    cmark_syntax_extension* const extra = cmark_syntax_extension_new("quarn_extra_special_characters");
    if (!extra) return false;
    cmark_syntax_extension_set_match_inline_func(extra, match_nothing);
    cmark_llist* characters = nullptr;
    for (const char c : extra_special_characters) {
        characters = cmark_llist_append(memory, characters,
                                        reinterpret_cast<void*>(static_cast<std::uintptr_t>(static_cast<unsigned char>(c))));
    }
    cmark_syntax_extension_set_special_inline_chars(extra, characters);

    bool attached = false;
    {
        const CmarkParserPtr parser(cmark_parser_new(gfm_options));
        const std::array<cmark_syntax_extension*, 1> extras{extra};
        attached = parser && attach(parser.get(), extensions.list) && attach(parser.get(), extras);
        if (attached) real(parser.get(), 1);
    }
    cmark_syntax_extension_free(memory, extra);
    return attached;
}

bool special_characters_filled() {
    static const bool filled = fill_special_characters();
    return filled;
}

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

std::optional<GfmDocument> parse_gfm(std::string_view markdown, std::span<cmark_syntax_extension* const> extra,
                                     cmark_mem* memory) {
    const Extensions& extensions = core_extensions();
    if (!extensions.found || !special_characters_filled()) return std::nullopt;

    GfmDocument document;
    document.parser.reset(memory ? cmark_parser_new_with_mem(gfm_options, memory) : cmark_parser_new(gfm_options));
    if (!document.parser || !attach(document.parser.get(), extensions.list) || !attach(document.parser.get(), extra)) {
        return std::nullopt;
    }
    cmark_parser_feed(document.parser.get(), markdown.data(), markdown.size());
    document.root.reset(cmark_parser_finish(document.parser.get()));
    if (!document.root) return std::nullopt;
    return document;
}

}  // namespace quarn

// Takes the library's calls at the start and end of every inline phase (see
// fill_special_characters): the table already holds every character, so
// there is nothing to switch.
extern "C" void cmark_manage_extensions_special_characters(cmark_parser*, int) {
    (void)quarn::special_characters_filled();
}
