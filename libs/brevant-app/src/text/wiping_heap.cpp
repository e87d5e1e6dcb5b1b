#include "brevant_app/text/wiping_heap.hpp"

#include <malloc.h>

#include <cstdlib>
#include <new>

#include "crypto/bytes.hpp"

namespace brevant_app::text {

namespace detail {
thread_local HeapFreeObserver heap_free_observer = nullptr;
}  // namespace detail

namespace {
// How many WipingHeaps live on this thread. A plain int, constant-initialized:
// reading it allocates nothing, so operator delete may look at it from any
// point of a thread's life.
thread_local int wiping = 0;

#if BREVANT_WIPING_HEAP_REPLACES_NEW
// malloc, or aligned_alloc for an alignment beyond malloc's own, retried
// through the new-handler as the library's own operator new does.
void* allocate(std::size_t size, std::size_t alignment) {
    if (size == 0) size = 1;
    if (alignment > alignof(std::max_align_t)) {
        // aligned_alloc wants a size that is a multiple of the alignment.
        const std::size_t rounded = (size + alignment - 1) & ~(alignment - 1);
        if (rounded < size) throw std::bad_alloc();
        size = rounded;
    }
    for (;;) {
        void* p = alignment > alignof(std::max_align_t) ? std::aligned_alloc(alignment, size) : std::malloc(size);
        if (p != nullptr) return p;
        const std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

void* allocate_or_null(std::size_t size, std::size_t alignment) noexcept {
    try {
        return allocate(size, alignment);
    } catch (...) {
        return nullptr;
    }
}

// Every form of operator delete ends here, whatever size the caller names:
// the block's whole usable size is wiped, since a vector's spare capacity
// holds what it held before as well. Nothing here allocates.
void release(void* p) noexcept {
    if (p == nullptr) return;
    const std::size_t size = ::malloc_usable_size(p);
    if (wiping > 0) crypto::wipe(p, size);
    if (detail::heap_free_observer != nullptr) detail::heap_free_observer(p, size);
    std::free(p);
}

constexpr std::size_t kPlain = alignof(std::max_align_t);
#endif
}  // namespace

WipingHeap::WipingHeap() noexcept { ++wiping; }
WipingHeap::~WipingHeap() { --wiping; }

}  // namespace brevant_app::text

#if BREVANT_WIPING_HEAP_REPLACES_NEW
// The program's operator new and delete in all their replaceable forms, so
// that a WipingHeap sees every block given back; they allocate as the
// library's own do, from malloc (aligned_alloc for over-aligned types), and
// give back through free.
namespace wh = brevant_app::text;

void* operator new(std::size_t size) { return wh::allocate(size, wh::kPlain); }
void* operator new[](std::size_t size) { return wh::allocate(size, wh::kPlain); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return wh::allocate_or_null(size, wh::kPlain); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return wh::allocate_or_null(size, wh::kPlain);
}
void* operator new(std::size_t size, std::align_val_t a) { return wh::allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return wh::allocate(size, static_cast<std::size_t>(a)); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return wh::allocate_or_null(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return wh::allocate_or_null(size, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { wh::release(p); }
void operator delete[](void* p) noexcept { wh::release(p); }
void operator delete(void* p, std::size_t) noexcept { wh::release(p); }
void operator delete[](void* p, std::size_t) noexcept { wh::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { wh::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { wh::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { wh::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { wh::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { wh::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { wh::release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { wh::release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { wh::release(p); }
#endif
