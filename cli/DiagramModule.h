// The timing diagram as a module that ombrixctl loads only for `diagram`:
// drawing needs Qt, and loading Qt's libraries costs every other command
// about 20 ms of start-up, which a script that calls ombrixctl in a loop
// pays on every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "model/Setup.h"

namespace ombrix::cli {

// What the module exports: draws `setup` into `path` (PNG or SVG by its
// ending, as diagram::RenderSetupToFile) over the window of time from..to in
// 10 ns ticks (to <= from: the whole diagram). 1 when drawn; 0 with the
// reason in `error` (always terminated, cut to `errorSize`).
using RenderDiagramFunction = int (*)(const model::Setup* setup, const char* path, int64_t from, int64_t to,
                                      char* error, std::size_t errorSize);
inline constexpr char kRenderDiagramSymbol[] = "ombrixctl_render_diagram";

// Loads the module (beside the program as installed, then where this build
// installs it) and draws, over from..to as above. False with *error set when
// the module is missing or cannot be loaded (*unavailable true), or when
// drawing failed.
bool RenderDiagram(const model::Setup& setup, const std::string& path, int64_t from, int64_t to,
                   std::string* error, bool* unavailable);

}  // namespace ombrix::cli
