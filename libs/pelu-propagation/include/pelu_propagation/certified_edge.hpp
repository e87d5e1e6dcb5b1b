// The certified-edge checks: everything a device verifies about an edge from
// a trusted parent state to its child, or about the founding edge that has no
// parent, before it trusts the child.
#pragma once

#include "pelu_propagation/certified_edge/edge_bundle.hpp"
#include "pelu_propagation/certified_edge/founding_certificate.hpp"
#include "pelu_propagation/certified_edge/helpers.hpp"
#include "pelu_propagation/certified_edge/key_package_checks.hpp"
#include "pelu_propagation/certified_edge/parent_state.hpp"
#include "pelu_propagation/certified_edge/public_parent.hpp"
#include "pelu_propagation/certified_edge/substitution_authorization.hpp"
#include "pelu_propagation/certified_edge/successor_certificate.hpp"
#include "pelu_propagation/certified_edge/ve_capsule_clean.hpp"
