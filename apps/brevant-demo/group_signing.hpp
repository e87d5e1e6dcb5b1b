// The library end to end: three in-process members make a group key with the
// ChillDKG rounds, derive the group's relay room, and two of them sign an
// approval of one item read.
#pragma once

namespace brevant_demo {

// Prints each step and the public results (group output key, room id,
// signed digest, signature); false when a step fails.
bool run_group_signing();

}  // namespace brevant_demo
