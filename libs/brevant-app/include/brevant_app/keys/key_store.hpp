// The app's keychain: items of text attributes and one secret "data",
// found by their name in the store and by the attributes they hold.
//
// Every call gives a status in the keychain's numbers, so that callers and
// the person see the same codes on every platform: 0 for success,
// kItemNotFound, kDuplicateItem, kNotAvailable (the store can't be used by
// this process at all) and kIOError (any other system error, with the
// system's text).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/bytes.hpp"
#include "relvo_mac/io/fd.hpp"

namespace brevant_app::keys {

inline constexpr std::int32_t kItemNotFound = -25300;
inline constexpr std::int32_t kDuplicateItem = -25299;
inline constexpr std::int32_t kNotAvailable = -25291;
inline constexpr std::int32_t kIOError = -36;

struct Status {
    std::int32_t code = 0;
    std::string message;  // the system's text, when there is one

    static Status ok() { return {}; }
    bool is_ok() const noexcept { return code == 0; }
    bool operator==(const Status&) const = default;
};

using Attributes = std::map<std::string, std::string>;

// One item: its name in the store, its text attributes, and its secret
// data (stored as Base64 under "data"), when it has one.
struct Item {
    std::string name;
    Attributes attributes;
    std::optional<crypto::SecretBytes> data;

    Item clone() const;
};

// The items to find: one by its name, or all whose names begin with
// `name`; each must hold every one of `attributes` with the same value.
struct Query {
    std::string name;
    bool all = false;
    Attributes attributes;
};

class KeyStore {
public:
    virtual ~KeyStore() = default;

    // The matching items (in the order of their names for all), or
    // kItemNotFound when there are none, or why the store can't be read.
    virtual std::expected<std::vector<Item>, Status> copy_matching(const Query& query) = 0;
    // Stores the item under its name: kDuplicateItem when that name is
    // taken, unless `replace`, which puts the new item in the old one's
    // place in one step.
    virtual Status add(const Item& item, bool replace = false) = 0;
    // Removes every matching item; kItemNotFound when there is none.
    virtual Status remove(const Query& query) = 0;
    // Where an item of this name is kept, for messages and tests.
    virtual std::string path_of(std::string_view name) const = 0;
};

// The store in the owner's key folder, /var/lib/brevant/<real uid>/: one
// file per item, mode 0600, holding the item as one JSON object of texts.
//
// The folder is root's, of the app's group, mode 0770, made by the helper's
// installer: only the installed app (the owner's program running setgid to
// that group) can enter it. Every call first checks the folder and the
// process, and gives kNotAvailable, reading and writing nothing, unless
// the folder above passes the root-only check, the key folder is a folder
// (no link) of root's and of the group, mode exactly 0770, without ACLs,
// and this process runs as the installed app.
//
// Writes are atomic: a fresh temporary in the folder, synced, renamed into
// place, the folder synced; on any failure the temporary is removed. Reads
// take only regular files of the owner's up to 64 KiB, without following
// links. Every buffer that held an item is wiped.
class FolderKeyStore final : public KeyStore {
public:
    // The real folder, as the installed app.
    FolderKeyStore();
    // A folder of `root` (in place of /var/lib/brevant) and the group
    // `group` (in place of the app's group), for tests.
    FolderKeyStore(std::string root, std::string group);

    std::expected<std::vector<Item>, Status> copy_matching(const Query& query) override;
    Status add(const Item& item, bool replace = false) override;
    Status remove(const Query& query) override;
    std::string path_of(std::string_view name) const override;

    // The owner's key folder.
    const std::string& folder() const noexcept { return folder_; }

    // One app per owner: an exclusive lock on ".instance" in the key
    // folder, held for as long as the descriptor is open. Only the app's
    // group can enter the folder, so no other program of the owner's can
    // take it, and a second start of the app finds it held
    // (kDuplicateItem). kItemNotFound when the owner has no key folder (no
    // helper was installed for them); otherwise why it can't be taken.
    // The holder leaves `note` in the lock; a second start finds the
    // running app's note as its kDuplicateItem's message.
    std::expected<relvo_mac::io::OwnedFd, Status> hold_instance(std::string_view note = {});

private:
    std::string root_, group_, folder_;
};

// The item's file contents: a JSON object of its attributes and "data" in
// Base64, in a wiped buffer. An item whose attributes name "data" is
// refused (nothing).
std::optional<crypto::SecretBytes> encode_item(const Item& item);
// The item held in a file's contents, named `name`: nothing unless the
// contents are one JSON object. Members that are not texts are left out,
// and "data" only when it is valid Base64. The parsed copies of "data"
// are overwritten before they are given back.
std::optional<Item> decode_item(std::string_view name, crypto::ByteView contents);

}  // namespace brevant_app::keys
