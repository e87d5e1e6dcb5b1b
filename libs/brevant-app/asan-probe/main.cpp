// A program that links the app's library, reads a key item as the app does
// (which brings in the library's secret-wiping heap), then gives a block
// back with the wrong form of delete: "array" frees a new[] block with
// delete, "sized" a derived object through a base without a virtual
// destructor. Under AddressSanitizer each must be reported; the library
// must not take the sanitizer's operator new and delete away.
#include <cstdio>
#include <string_view>

#include "brevant_app/keys/key_store.hpp"
#include "crypto/bytes.hpp"

namespace {

// Hides where a pointer came from, so that the compiler neither warns of
// the planted mismatch nor leaves it out.
template <class T>
[[gnu::noinline]] T* hidden(T* p) {
    asm volatile("" : "+r"(p) : : "memory");
    return p;
}

struct Small {
    int a = 0;
};
struct Large : Small {
    char rest[64] = {};
};

}  // namespace

int main(int argc, char** argv) {
    const auto item = brevant_app::keys::decode_item("probe", crypto::view(std::string_view(R"({"data":"AAAA"})")));
    if (!item || !item->data) {
        std::fputs("the item didn't read\n", stderr);
        return 2;
    }
    const std::string_view kind = argc > 1 ? argv[1] : "";
    if (kind == "array") {
        char* block = hidden(new char[16]);
        delete block;
    } else if (kind == "sized") {
        Small* object = hidden<Small>(new Large);
        delete object;
    } else {
        std::fputs("usage: brevant-app_asan_probe array|sized\n", stderr);
        return 2;
    }
    std::fputs("the mismatch went unreported\n", stderr);
    return 0;
}
