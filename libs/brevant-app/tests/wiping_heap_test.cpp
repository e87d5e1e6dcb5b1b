// Documents that carry secrets are parsed under a WipingHeap: no block the
// parse gives back (the lexer's raw copy of each token, the texts of its
// errors) still holds the secret, good document or broken. Where the
// sanitizer keeps its own operator new and delete, only what the parse
// reads and tells is checked.
#include "brevant_app/text/wiping_heap.hpp"

#include <gtest/gtest.h>
#include <string.h>

#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "brevant_app/secure_envelope/secure_envelope.hpp"
#include "brevant_app/setup/op_accounts.hpp"

namespace brevant_app::text {
namespace {

// Looked for in every block given back while a Looking lives: the tail of
// the secret, which a reused buffer keeps even where later, shorter tokens
// overwrote its front.
thread_local std::string_view sought;
thread_local std::size_t holding = 0;

void look(const void* data, std::size_t size) {
    if (::memmem(data, size, sought.data(), sought.size()) != nullptr) ++holding;
}

struct Looking {
    explicit Looking(std::string_view tail) {
        sought = tail;
        holding = 0;
        detail::heap_free_observer = &look;
    }
    ~Looking() { detail::heap_free_observer = nullptr; }
};

const std::string kTail = "ZQXJWVKYPBMFGHTRLDNCSUEO";
const std::string kSecretKey = "A3-7Q2PLK-" + kTail;

std::string config_with(std::string_view key_text) {
    return R"({"accounts":[{"shorthand":"my","url":"my.1password.com","email":"kim@example.com","accountKey":")" +
           std::string(key_text);
}

// Keeps the compiler from leaving out a block that is only written.
void escape(void* p) { asm volatile("" : : "r"(p) : "memory"); }

// Only while a WipingHeap lives on the thread that gives the block back,
// and for every form of delete, over-aligned blocks' included.
TEST(WipingHeap, WipesOnlyWhileOneLivesOnTheGivingThread) {
    if (!kWipingHeapReplacesNew) GTEST_SKIP() << "operator new and delete are the sanitizer's";
    struct alignas(256) Aligned {
        char text[512];
    };
    const auto give_back = [](bool aligned) {
        if (aligned) {
            auto* a = new Aligned;
            std::memcpy(a->text, kSecretKey.data(), kSecretKey.size());
            escape(a);
            delete a;
        } else {
            auto* a = new char[kSecretKey.size()];
            std::memcpy(a, kSecretKey.data(), kSecretKey.size());
            escape(a);
            delete[] a;
        }
    };
    for (const bool aligned : {false, true}) {
        SCOPED_TRACE(aligned ? "over-aligned" : "plain");
        const Looking looking(kTail);
        give_back(aligned);
        EXPECT_EQ(holding, 1u) << "given back outside any WipingHeap";
        {
            const WipingHeap wiping;
            holding = 0;
            give_back(aligned);
            EXPECT_EQ(holding, 0u) << "given back under one";
            // Another thread's blocks are its own business.
            std::size_t there = 0;
            std::thread([&] {
                const Looking looking_there(kTail);
                give_back(aligned);
                there = holding;
            }).join();
            EXPECT_EQ(there, 1u) << "given back on another thread";
        }
        holding = 0;
        give_back(aligned);
        EXPECT_EQ(holding, 1u) << "given back after it ended";
    }
}

TEST(WipingHeap, NothingTheParserCopiedOfASecretKeyRemains) {
    // The look itself: a plain string's block, given back outside any
    // WipingHeap, is seen holding the secret.
    if (kWipingHeapReplacesNew) {
        const Looking looking(kTail);
        { const std::string copy = kSecretKey; }
        EXPECT_EQ(holding, 1u);
    }

    const struct {
        const char* what;
        std::string document;
        std::size_t accounts;
    } cases[] = {
        {"a good file", config_with(kSecretKey + "\"}]}"), 1},
        {"a control character in the key", config_with(kSecretKey + "\x01\"}]}"), 0},
        {"the file ends inside the key", config_with(kSecretKey), 0},
        {"the key followed by a stray text", config_with(kSecretKey + "\" \"x\"}]}"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<setup::OPAccount> accounts;
        {
            const Looking looking(kTail);
            accounts = setup::OPAccounts::parse(crypto::view(c.document));
            EXPECT_EQ(holding, 0u);
        }
        ASSERT_EQ(accounts.size(), c.accounts);
        if (c.accounts == 1) {
            EXPECT_TRUE(accounts[0].secret_key.equals(crypto::view(kSecretKey)));
        }
    }
}

// The wrapping key's record: its error text says where the parse stopped,
// never what it read there.
TEST(WipingHeap, NothingOfABrokenKeyRecordRemainsOrIsTold) {
    const std::string prefix = R"({"version":1,"backing":"software","keyData":")";
    for (const std::string& record : {prefix + kSecretKey + "\x01\"}", prefix + kSecretKey}) {
        SCOPED_TRACE(record);
        std::string message;
        {
            const Looking looking(kTail);
            const auto key = secure_envelope::WrappingKey::create(crypto::view(record),
                                                                  secure_envelope::KeyPolicy::softwareForTesting);
            ASSERT_FALSE(key);
            message = std::get<secure_envelope::SecureEnvelopeError>(key.error()).message;
            EXPECT_EQ(holding, 0u);
        }
        EXPECT_TRUE(message.starts_with("Wrapping-key record failed to decode: parse error 101 at byte ")) << message;
        EXPECT_EQ(message.find(kTail), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace brevant_app::text
