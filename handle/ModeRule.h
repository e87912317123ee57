// The mode-register rule: a channel's source and output share one register,
// and a code without a trigger source reads the same for a level output and
// for an untriggered pulse. A source or an output written alone keeps the
// other half as the register holds it; where the register cannot tell what
// that half is, the write would change the channel in a way nobody asked
// for, and it is refused instead.
//
// Pure logic: every front judges a lone change with the same words.
#pragma once

#include <string>

namespace ombrix::handle {

struct ModeVerdict {
  bool refuse = false;  // the register cannot tell what to keep: send nothing
  std::string message;  // why it refuses, or a note worth telling; may be empty
};

// True for a channel's source or output parameter.
bool IsModeHalf(int index);
// The other half of a source's or output's mode register (-1 for any other
// parameter).
int ModePartner(int index);

// Judges writing mode half `index` (a source or an output) as `value`
// without its partner, whose present value `other` was read from the
// register with nothing to break its ties (model::DecodeMode with no hint:
// a code without a source reads as source off and level-low or level-high),
// -1 when the code names no choice.
//   - other is -1: refused, the half to keep is unknown;
//   - a source other than off over a register without a source: refused,
//     level and untriggered pulse read alike (name the output too);
//   - a pulse output over a register without a source: allowed, with a note
//     that the channel will not pulse until its source is set.
ModeVerdict JudgeModeChange(int index, double value, double other);

}  // namespace ombrix::handle
