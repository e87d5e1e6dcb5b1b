// What the arming machine knows of an arming key: the keys' own record.
#pragma once

#include "brevant_app/keys/arming_key.hpp"

namespace brevant_app::arming {

using keys::ArmingKeyInfo;
using keys::ArmingMode;

}  // namespace brevant_app::arming
