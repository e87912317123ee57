// Test helpers shared by the geometry and drawing tests: a setup written as
// text, and a lane found by its name.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "diagram/Geometry.h"
#include "model/ValueText.h"

namespace ombrix::diagram::testing {

using Values = std::vector<std::pair<std::string, std::string>>;

// The panel's setup with every channel's source off, then `values`
// ("delayA", "1.5us").
inline model::Setup Quiet(const Values& values) {
  model::Setup setup = model::PanelDefaults();
  for (int c = 1; c <= model::kChannels; ++c) setup.Set(model::Role::kSource, c, 0);
  for (const auto& [name, text] : values) {
    const int index = *model::FindParameter(name);
    double value = 0;
    std::string error;
    EXPECT_TRUE(model::ParseValue(index, text, &value, &error)) << error;
    setup[index] = value;
  }
  return setup;
}

inline const Lane& LaneNamed(const Diagram& d, const std::string& name) {
  for (const Lane& lane : d.lanes) {
    if (lane.name == name) return lane;
  }
  ADD_FAILURE() << "no lane " << name;
  static const Lane none;
  return none;
}

}  // namespace ombrix::diagram::testing
