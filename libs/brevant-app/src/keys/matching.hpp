// How a query picks items, one rule for every store.
#pragma once

#include "brevant_app/keys/key_store.hpp"

namespace brevant_app::keys {

// Whether the item's name answers the query's name (exactly, or as its
// beginning for all) and it holds every attribute of the query.
bool matches(const Query& query, const Item& item);
bool name_matches(const Query& query, std::string_view name);

}  // namespace brevant_app::keys
