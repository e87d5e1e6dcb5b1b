/*
 * Defines how queries select items and how an item is turned into bytes and back. An item is one
 * JSON object: its attributes as strings, plus its secret under "data" in base64. encode_item and
 * decode_item must agree on that layout, and both keep the secret out of ordinary JSON values,
 * whose memory isn't wiped.
 */
#include "brevant_app/keys/key_store.hpp"

#include <nlohmann/json.hpp>

#include "brevant_app/text/base64.hpp"
#include "brevant_app/text/wiping_heap.hpp"
#include "text/wiping_json.hpp"
#include "keys/matching.hpp"

namespace brevant_app::keys {

Item Item::clone() const {
    Item out{name, attributes, std::nullopt};
    if (data) out.data = data->clone();
    return out;
}

bool name_matches(const Query& query, std::string_view name) {
    // An empty name with all set matches everything, as every name starts with it.
    return query.all ? name.starts_with(query.name) : name == query.name;
}

bool matches(const Query& query, const Item& item) {
    if (!name_matches(query, item.name)) return false;
    // Attributes the item has beyond those asked for don't matter, and a query with none is
    // decided by name alone.
    for (const auto& [key, value] : query.attributes) {
        const auto it = item.attributes.find(key);
        if (it == item.attributes.end() || it->second != value) return false;
    }
    return true;
}

}  // namespace brevant_app::keys

namespace brevant_app::keys {
namespace {

void wipe_text(std::string& text) noexcept {
    // The whole capacity and not just the length, so bytes past the current end go too.
    crypto::wipe(text.data(), text.capacity());
    text.clear();
}

}  // namespace

std::optional<crypto::SecretBytes> encode_item(const Item& item) {
    // The name is reserved for the secret; an attribute called "data" would give the object two
    // members of that name.
    if (item.attributes.contains("data")) return std::nullopt;
    nlohmann::json attributes = nlohmann::json::object();
    for (const auto& [key, value] : item.attributes) attributes[key] = value;
    std::string text = attributes.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    crypto::SecretBytes out;
    if (!item.data) {
        out.append(crypto::view(text));
        return out;
    }
    // The data goes in by hand, into buffers that wipe themselves.
    std::string data_text;
    // More than the inline buffer of the common standard libraries, so the text is on the heap
    // from the start.
    data_text.reserve(32);
    text::base64_encode(item.data->view(), data_text);
    text.pop_back();  // the closing brace
    // The pieces added around the secret take at most 11 bytes, nine for the opening with its
    // comma and two for the close, so 12 is enough. With one attribute a=b the result is
    // {"a":"b","data":"..."}.
    out.reserve(text.size() + data_text.size() + 12);
    out.append(crypto::view(text));
    out.append(crypto::view(item.attributes.empty() ? std::string_view(R"("data":")") : std::string_view(R"(,"data":")")));
    out.append(crypto::view(data_text));
    out.append(crypto::view(std::string_view(R"("})")));
    wipe_text(data_text);
    return out;
}

std::optional<Item> decode_item(std::string_view name, crypto::ByteView contents) {
    // The parser's own copies of the item's bytes are wiped as they go.
    const text::WipingHeap wiping;
    const auto* begin = reinterpret_cast<const char*>(contents.data());
    auto document = text::WipingJson::parse(begin, begin + contents.size(), nullptr, false);
    // Declared after the document, so it is destroyed first and wipes the document while it still
    // exists, on every way out.
    struct Wiper {
        text::WipingJson& d;
        ~Wiper() { text::wipe_document(d); }
    } wiper{document};
    if (!document.is_object()) return std::nullopt;
    Item item{std::string(name), {}, std::nullopt};
    for (auto it = document.begin(); it != document.end(); ++it) {
        // Members that aren't strings are ignored, not treated as damage.
        if (!it->is_string()) continue;
        const auto& text = it->get_ref<const text::WipingString&>();
        if (it.key() == "data") {
            // If the text doesn't decode, the item comes back without data, which is why callers
            // test for it.
            item.data = text::base64_decode(std::string_view(text));
        } else {
            item.attributes.emplace(std::string(it.key()), std::string(text));
        }
    }
    return item;
}

}  // namespace brevant_app::keys
