// Parsing a document that carries secrets leaves copies of them in memory
// that no allocator of ours reaches: the JSON parser's lexer keeps a raw
// copy of each token in a plain vector, and its error texts quote the last
// one. While a WipingHeap lives on a thread, every block that thread gives
// back to the heap through operator delete is overwritten first, so that
// nothing of what the parser copied outlives the parse.
#pragma once

#include <cstddef>

namespace brevant_app::text {

class WipingHeap {
public:
    WipingHeap() noexcept;
    ~WipingHeap();
    WipingHeap(const WipingHeap&) = delete;
    WipingHeap& operator=(const WipingHeap&) = delete;
};

namespace detail {
// Test seam: when set, called on this thread with every block given back
// through operator delete, just before it goes (after its wipe, when one is
// due), so that a test can look for what would remain.
using HeapFreeObserver = void (*)(const void* data, std::size_t size);
extern thread_local HeapFreeObserver heap_free_observer;
}  // namespace detail

}  // namespace brevant_app::text
