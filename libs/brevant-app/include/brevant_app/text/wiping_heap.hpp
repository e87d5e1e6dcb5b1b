// Parsing a document that carries secrets leaves copies of them in memory
// that no allocator of ours reaches: the JSON parser's lexer keeps a raw
// copy of each token in a plain vector, and its error texts quote the last
// one. While a WipingHeap lives on a thread, every block that thread gives
// back to the heap through operator delete is overwritten first, so that
// nothing of what the parser copied outlives the parse.
//
// That needs the program's own operator new and delete, which this library
// brings. Under AddressSanitizer (its builds and the fuzzers) the program
// keeps the sanitizer's instead: with ours it would see only malloc and
// free, and no longer report a block given back by the wrong form of
// delete. There a WipingHeap wipes nothing; what the parser keeps in its
// allocator's texts is still wiped (wipe_document), the lexer's copies
// are not.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define BREVANT_WIPING_HEAP_REPLACES_NEW 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BREVANT_WIPING_HEAP_REPLACES_NEW 0
#endif
#endif
#ifndef BREVANT_WIPING_HEAP_REPLACES_NEW
#define BREVANT_WIPING_HEAP_REPLACES_NEW 1
#endif

namespace brevant_app::text {

// Whether this build's operator new and delete are the library's, so that a
// WipingHeap wipes what is given back.
inline constexpr bool kWipingHeapReplacesNew = BREVANT_WIPING_HEAP_REPLACES_NEW;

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
// due), so that a test can look for what would remain. Never called where
// the operators are the sanitizer's.
using HeapFreeObserver = void (*)(const void* data, std::size_t size);
extern thread_local HeapFreeObserver heap_free_observer;
}  // namespace detail

}  // namespace brevant_app::text
