// The library end to end: three in-process founders found a group of four
// through the founding ceremony (the fourth member asleep, its share sealed to
// its recovery key), the founding certificate is checked, the sleeping member
// recovers its share, every member derives the group's relay room, and two
// members sign an approval of one item read.
#pragma once

namespace brevant_demo {

// Prints each step and the public results (founded state id, group output
// key, room id, signed digest, signature); false when a step fails.
bool run_group_signing();

}  // namespace brevant_demo
