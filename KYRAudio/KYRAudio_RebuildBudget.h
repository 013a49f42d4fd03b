// How much response rebuilding one audio block may carry. Rebuilds that would not fit are spread
// over the following blocks, the old response playing until the new one is complete, so that a
// room change or many sources starting together do not overrun a block. The shared reverb spreads
// its image walk by Reverb::WALK_BUDGET_PER_BLOCK images per block.
#ifndef KYRAUDIO_REBUILDBUDGET_H
#define KYRAUDIO_REBUILDBUDGET_H

namespace KyrHQ
{
// Per-source late tails rebuilt per context and block. One tail of a large room costs about a
// millisecond, so a flip of late reverberation, or many sources starting together, would put
// dozens of tails into one block and overrun it; one per block keeps the worst block near an
// ordinary one at any block length, and 64 sources have their tails within 64 blocks. A block is
// recognised without a clock, so the spread is deterministic: it begins when a source renders
// that already rendered in the current one (a context with one source rebuilds at every render).
static const int TAIL_REBUILDS_PER_BLOCK = 1;
} // namespace KyrHQ

#endif
