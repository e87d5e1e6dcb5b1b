/*
 * Runs the `op` command line to read the accounts it knows or to add one. Listing collects the
 * printed JSON through pipes, then parses it; a single malformed entry fails the whole list.
 * Adding checks the four details before it starts anything, then holds a dialogue over a terminal:
 * it waits for a question, matches it against the expected text and types the answer. One counter
 * picks both question and answer, so the two arrays must keep the same order.
 */
#include "relvo_mac/onepassword/accounts.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "pelu_types/cbor/io.hpp"
#include "relvo_mac/onepassword/process.hpp"
#include "relvo_mac/onepassword/text.hpp"

namespace relvo_mac::onepassword {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxId = 64;
constexpr std::size_t kMaxDetailText = 256;
constexpr std::size_t kMaxDetailBytes = 1024;
constexpr std::size_t kQuestions = 4;

// The words each question of "account add" holds, in the order they come.
constexpr std::array<std::string_view, kQuestions> kQuestionTexts = {
    "Enter your sign-in address", "Enter the email address for", "Enter the Secret Key for",
    "Enter the password for"};

constexpr std::string_view kBadText = "the sign-in address or email isn't valid";
constexpr std::string_view kBadBytes = "the Secret Key or password isn't valid";
constexpr std::string_view kUnknownQuestion = "1Password asked something Brevant doesn't know how to answer";
constexpr std::string_view kStoppedEarly = "1Password stopped before asking for every detail";

// Accepts 1 to 64 ASCII letters and digits: "A1b2" passes, while "a-b", an empty string and a JSON
// number fail. The type test comes first because get_ref throws on a value that isn't a string.
bool valid_id(const nlohmann::json& value) {
    if (!value.is_string()) return false;
    const auto& s = value.get_ref<const std::string&>();
    return !s.empty() && s.size() <= kMaxId &&
           std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
           });
}

bool ends_with(const std::vector<std::uint8_t>& text, std::string_view tail) {
    return text.size() >= tail.size() && std::equal(tail.begin(), tail.end(), text.end() - tail.size());
}

bool holds(std::span<const std::uint8_t> text, std::string_view words) {
    return std::search(text.begin(), text.end(), words.begin(), words.end()) != text.end();
}

}  // namespace

io::Result<std::vector<Account>> Account::parse(std::string_view text) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return io::fail(io::Error::other(e.what()));
    }
    if (!doc.is_array()) return io::fail(io::Error::other("the account list isn't a JSON array"));
    std::vector<Account> out;
    for (const auto& entry : doc) {
        Account a;
        for (auto [name, field] : {std::pair{"account_uuid", &a.account_uuid}, std::pair{"user_uuid", &a.user_uuid}}) {
            const auto member = entry.is_object() ? entry.find(name) : entry.end();
            if (!entry.is_object() || member == entry.end() || !valid_id(*member))
                return io::fail(io::Error::other(std::string("account without a valid ") + name));
            *field = member->get<std::string>();
        }
        out.push_back(std::move(a));
    }
    return out;
}

io::Result<std::vector<Account>> Account::list(const std::filesystem::path& op) {
    auto env = CEnv::create(kept_env());
    if (!env) return io::fail(env.error());
    const std::vector<std::string> args{"account", "list", "--format", "json"};
    // Listing has no time limit.
    auto run = run_collecting(op, args, env->get(), kListOutputCap);
    if (!run) return io::fail(run.error());
    // A failed run is reported by the last line of its error stream, and its output isn't parsed.
    if (!run->success) return io::fail(io::Error::other(last_line(run->err)));
    return parse(std::string_view(reinterpret_cast<const char*>(run->out.data()), run->out.size()));
}

// The UTF-8 check runs first, so in the loop 0xc2 can only be a lead byte with a continuation byte
// after it. C2 85 is refused, while C2 A9 passes because A9 is above 9F. The limit counts bytes,
// not characters.
bool valid_detail_text(std::string_view text) noexcept {
    const crypto::ByteView bytes = crypto::view(text);
    if (bytes.empty() || bytes.size() > kMaxDetailText || !pelu_types::cbor::text::valid_utf8(bytes)) return false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] < 0x20 || bytes[i] == 0x7f) return false;
        // U+0080 to U+009F are the two bytes C2 80 to C2 9F.
        if (bytes[i] == 0xc2 && i + 1 < bytes.size() && bytes[i + 1] <= 0x9f) return false;
    }
    return true;
}

bool valid_detail_bytes(crypto::ByteView bytes) noexcept {
    return !bytes.empty() && bytes.size() <= kMaxDetailBytes &&
           std::none_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b < 0x20 || b == 0x7f; });
}

OpResult<void> add_account(const std::filesystem::path& op, const AccountDetails& details,
                           std::chrono::milliseconds limit) {
    // A line feed inside an answer would submit it early and leave the rest to answer the next
    // question, so control bytes are refused before `op` starts.
    if (!valid_detail_text(details.address) || !valid_detail_text(details.email))
        return fail(OpError::sign_in(std::string(kBadText)));
    if (!valid_detail_bytes(details.secret_key.as_bytes()) || !valid_detail_bytes(details.password.as_bytes()))
        return fail(OpError::sign_in(std::string(kBadBytes)));

    auto pty = Pty::open();
    if (!pty) return fail(pty.error());
    auto env = CEnv::create(kept_env());
    if (!env) return fail(env.error());
    const std::vector<std::string> args{"account", "add"};
    auto child = spawn_op(op, args, env->get(), TerminalStreams{pty->slave_name()});
    if (!child) return fail(child.error());

    const std::array<crypto::ByteView, kQuestions> answers = {crypto::view(details.address),
                                                              crypto::view(details.email),
                                                              details.secret_key.as_bytes(),
                                                              details.password.as_bytes()};
    static constexpr std::uint8_t kLineFeed = '\n';
    // The dialogue holds no secret: the terminal does not echo the answers.
    std::vector<std::uint8_t> output;
    // Output before this offset belongs to questions already answered.
    std::size_t searched_to = 0;
    std::size_t answered = 0;
    auto deadline = Clock::now() + limit;
    for (;;) {
        // Reaping comes before the read: once the child is gone, a read that brings no bytes means
        // its output is drained. In the other order, text printed between the read and the exit
        // could be missed.
        if (!child->reaped())
            if (auto r = child->poll(); !r) return fail(r.error());
        auto step =
            read_into_vec(pty->master(), output, kAddOutputCap, child->reaped() ? 0ms : 50ms, child->exited());
        if (!step) return fail(step.error());
        const std::span<const std::uint8_t> fresh(output.data() + searched_to, output.size() - searched_to);
        // Right after an answer the output still ends with the old ": ", but nothing is fresh, so
        // that question isn't taken for a new one. After a first question of 30 bytes, searched_to
        // is 30 and fresh stays empty until more arrives.
        if (fresh.size() >= 2 && ends_with(output, ": ")) {
            // The count is tested first, since a fifth question would index past the end of the
            // array.
            if (answered == kQuestions || !holds(fresh, kQuestionTexts[answered]))
                return fail(OpError::sign_in(std::string(kUnknownQuestion)));
            if (auto r = write_all(pty->master(), answers[answered], deadline); !r) return r;
            if (auto r = write_all(pty->master(), {&kLineFeed, 1}, deadline); !r) return r;
            searched_to = output.size();
            ++answered;
            // Each answer starts the time limit anew, so four questions let a run last about five
            // times `limit`.
            deadline = Clock::now() + limit;
        } else if (child->reaped() && step->kind != ReadStep::Kind::Bytes) {
            auto ok = child->wait(deadline);
            if (!ok) return fail(ok.error());
            // Tested before the exit status, so even a run that exits with success fails if it
            // asked too little.
            if (answered < kQuestions) return fail(OpError::sign_in(std::string(kStoppedEarly)));
            if (!*ok) return fail(OpError::not_accepted());
            return {};
        } else if (Clock::now() >= deadline) {
            return fail(OpError::timed_out(kAddingAccount));
        }
    }
}

}  // namespace relvo_mac::onepassword
