// The pages' own files (HTML, CSS, JavaScript), built into the program
// from web/pages/ so that the server needs nothing installed beside it.
#pragma once

#include <string_view>

namespace ombrix::web {

struct Asset {
  std::string_view name;  // "control.html"
  std::string_view type;  // its Content-Type
  std::string_view body;
};

// The file called `name`; nullptr when there is none.
const Asset* FindAsset(std::string_view name);

}  // namespace ombrix::web
