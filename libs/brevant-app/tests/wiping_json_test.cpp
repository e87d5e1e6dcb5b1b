// Records that carry keys are parsed into documents that are wiped, text by
// text, before they go. A record may nest as deep as its bytes allow, and is
// read on whatever thread asks: reading and wiping one must not take stack
// in proportion to its depth.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "brevant_app/keys/key_store.hpp"
#include "brevant_app/secure_envelope/secure_envelope.hpp"

namespace brevant_app::text {
namespace {

// As many bytes as the key folder reads of an item.
constexpr std::size_t kLevels = 32 * 1024;

std::string nested(std::size_t levels, std::string_view inside = "") {
    return std::string(levels, '[') + std::string(inside) + std::string(levels, ']');
}

// Runs `work` on a thread with a 256 KiB stack, far less than the 8 MiB of
// a main thread or the 2 MiB of a thread pool's, and waits for it.
void on_small_stack(const std::function<void()>& work) {
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    const auto run = [](void* w) -> void* {
        (*static_cast<const std::function<void()>*>(w))();
        return nullptr;
    };
    if (::pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&work)) != 0) std::abort();
    ::pthread_attr_destroy(&attr);
    ::pthread_join(thread, nullptr);
}

// The readers of the key store's records, each given a record nested as
// deep as the folder lets it be; the number of cases that didn't come out
// as they should.
int read_deep_records() {
    namespace se = secure_envelope;
    int wrong = 0;
    // Not an item at all: nothing.
    const std::string bare = nested(kLevels);
    wrong += keys::decode_item("deep", crypto::view(bare)).has_value();
    // An item whose deep member is left aside: the rest reads.
    const std::string item = R"({"label":"kept","data":"AAAA","deep":)" + nested(kLevels - 32, R"("x")") + "}";
    const auto read = keys::decode_item("deep", crypto::view(item));
    wrong += !read || read->attributes.size() != 1 || read->attributes.at("label") != "kept" || !read->data ||
             read->data->size() != 3;
    // Wrapping-key records: refused, whatever secret they carry beside.
    const std::string record =
        R"({"version":)" + nested(kLevels - 64) + R"(,"backing":"software","keyData":"c2VjcmV0")" + "}";
    for (const std::string* r : {&bare, &record}) {
        const auto key = se::WrappingKey::create(crypto::view(*r), se::KeyPolicy::softwareForTesting);
        wrong += key.has_value();
    }
    return wrong;
}

TEST(WipingJson, DeepRecordsAreReadOnASmallStack) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A stack that runs out ends the process by a signal.
    EXPECT_EXIT(
        {
            int wrong = -1;
            on_small_stack([&] { wrong = read_deep_records(); });
            std::_Exit(wrong);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace brevant_app::text
