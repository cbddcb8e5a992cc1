#include <link.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace interop::detail {

constinit thread_local PyThreadState** thread_state_slot __attribute__((tls_model("initial-exec"))) = nullptr;

namespace {

// The interpreter's thread-local block (module id and size) and the offset in it of the word that
// holds the current thread state, found once: the only word of the block equal to the caller's
// thread state. A block where that is not one word leaves it unfound: every read then asks
// _PyThreadState_UncheckedGet.
struct TlsIndex {
    unsigned long module;
    unsigned long offset;
};

enum class Search { not_yet, found, failed };
std::atomic<Search> search{Search::not_yet};
TlsIndex python_slot{};

struct Block {
    const void* code;
    std::size_t module = 0;
    const char* data = nullptr;
    std::size_t size = 0;
};

int find_block(dl_phdr_info* info, std::size_t, void* arg) {
    auto* block = static_cast<Block*>(arg);
    const auto code = reinterpret_cast<std::uintptr_t>(block->code);
    bool holds_code = false;
    std::size_t tls_size = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& h = info->dlpi_phdr[i];
        const std::uintptr_t start = info->dlpi_addr + h.p_vaddr;
        if (h.p_type == PT_LOAD && code >= start && code < start + h.p_memsz) holds_code = true;
        if (h.p_type == PT_TLS) tls_size = h.p_memsz;
    }
    if (!holds_code) return 0;
    block->module = info->dlpi_tls_modid;
    block->data = static_cast<const char*>(info->dlpi_tls_data);
    block->size = tls_size;
    return 1;
}

void search_slot(PyThreadState* current) {
    Block block{reinterpret_cast<const void*>(&_PyThreadState_UncheckedGet)};
    Search result = Search::failed;
    if (dl_iterate_phdr(find_block, &block) && block.module && block.data) {
        int matches = 0;
        for (std::size_t at = 0; at + sizeof(PyThreadState*) <= block.size; at += alignof(PyThreadState*)) {
            PyThreadState* word;
            std::memcpy(&word, block.data + at, sizeof word);
            if (word == current) {
                ++matches;
                python_slot = {block.module, at};
            }
        }
        if (matches == 1) result = Search::found;
    }
    search.store(result, std::memory_order_release);
}

}  // namespace

}  // namespace interop::detail

extern "C" void* __tls_get_addr(interop::detail::TlsIndex*);

namespace interop::detail {

bool find_thread_state() {
    PyThreadState* current = _PyThreadState_UncheckedGet();
    // Searched with the GIL held (a thread state is current): one search per process.
    if (current && search.load(std::memory_order_acquire) == Search::not_yet) search_slot(current);
    if (current && search.load(std::memory_order_acquire) == Search::found) {
        auto** slot = static_cast<PyThreadState**>(__tls_get_addr(&python_slot));
        // Kept only where it agrees with the interpreter; a disagreement turns the shortcut off.
        if (*slot == current) {
            thread_state_slot = slot;
        } else {
            search.store(Search::failed, std::memory_order_release);
        }
    }
    return current != nullptr;
}

}  // namespace interop::detail
