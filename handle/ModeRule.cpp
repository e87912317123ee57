/*
 * Decides whether one half of a channel's mode register, its source or its output, may be written
 * while the other half is kept as the register shows it. IsModeHalf and ModePartner find the two
 * halves by role and unit in the parameter table. JudgeModeChange uses both, together with the
 * partner's value as read, to refuse where the kept half is unknown or ambiguous. Otherwise it
 * returns an empty verdict or a note.
 */
#include "handle/ModeRule.h"

#include "model/Parameters.h"
#include "model/ValueText.h"

namespace ombrix::handle {

using model::ParameterAt;
using model::Role;

// The range check comes first, so ParameterAt is never reached with an index such as -1 or
// kParameterCount.
bool IsModeHalf(int index) {
  if (index < 0 || index >= model::kParameterCount) return false;
  const Role role = ParameterAt(index).role;
  return role == Role::kSource || role == Role::kOutput;
}

int ModePartner(int index) {
  if (!IsModeHalf(index)) return -1;
  const model::Parameter& p = ParameterAt(index);
  // The partner has the same unit and the opposite role, so a channel's source and output always
  // point at each other.
  return model::IndexOf(p.role == Role::kSource ? Role::kOutput : Role::kSource, p.unit);
}

namespace {

// Only the two pulse values count; a level value, or -1 for no choice, is not a pulse.
bool IsPulse(double output) { return output == model::kPulseHigh || output == model::kPulseLow; }

}  // namespace

ModeVerdict JudgeModeChange(int index, double value, double other) {
  ModeVerdict verdict;
  if (!IsModeHalf(index)) return verdict;
  const model::Parameter& p = ParameterAt(index);
  const std::string name(p.name);
  const std::string partner(ParameterAt(ModePartner(index)).name);
  const std::string channel(1, model::ChannelLetter(p.unit));
  // -1 is tested before any comparison with the output constants, so a register that names nothing
  // is refused for both halves.
  if (other < 0) {
    verdict.refuse = true;
    verdict.message = name + ": channel " + channel + "'s mode register holds no valid mode, so its " +
                      (p.role == Role::kSource ? "output form" : "trigger source") +
                      " cannot be kept: name " + partner + " too";
    return verdict;
  }
  if (p.role == Role::kSource) {
    // A register with a source tells the pulse form; one without reads the
    // same for a level and for an untriggered pulse. Source off writes the
    // same code either way.
    if (IsPulse(other) || value == 0) return verdict;
    // `high` only picks the wording. For example, sourceA=2 over kLevelLow names level-low and
    // pulse-high, and suggests outputA=pulse-high.
    const bool high = other == model::kLevelLow;  // code 0: level-low, or pulse-high with no source
    verdict.refuse = true;
    verdict.message = name + ": the instrument cannot tell channel " + channel +
                      "'s output form: its mode register holds no source, which reads the same for " +
                      (high ? "level-low and for pulse-high" : "level-high and for pulse-low") +
                      " with source off; name " + partner + " too (e.g. " + name + "=" +
                      model::FormatValue(index, value) + " " + partner + "=" +
                      (high ? "pulse-high" : "pulse-low") + ")";
    return verdict;
  }
  // An output alone is never refused. A note is added only when the register shows source off (0)
  // and the new output is a pulse.
  if (other == 0 && IsPulse(value)) {
    verdict.message = name + ": the instrument holds no trigger source for channel " + channel +
                      " (its source is off, or a level output kept none): the channel will not pulse until " +
                      partner + " is set";
  }
  return verdict;
}

}  // namespace ombrix::handle
