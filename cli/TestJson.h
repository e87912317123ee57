// Test helpers of the command line: processes (testing/Process.h), and
// JSON read back by Debian's Python.
#pragma once

#include "testing/Process.h"

namespace ombrix::cli::testkit {

using ombrix::testing::Process;
using ombrix::testing::Ran;
using ombrix::testing::RunProgram;

// Reads JSON text with Debian's Python (strict: no NaN, no control
// characters inside strings) and prints each leaf as "path=ascii(value)" a
// line, sorted: {"a": [1, "\u00e9"]} gives "a/0=1\na/1='\\xe9'\n". Any error:
// status != 0.
inline Ran FlattenJson(const std::string& json) {
  static const char kScript[] =
      "import json, sys\n"
      "def bad(c): raise ValueError(c)\n"
      "v = json.loads(sys.stdin.buffer.read().decode('utf-8'), parse_constant=bad)\n"
      "out = []\n"
      "def walk(p, v):\n"
      "    if isinstance(v, dict):\n"
      "        [walk(p + [k], x) for k, x in v.items()]\n"
      "    elif isinstance(v, list):\n"
      "        [walk(p + [str(i)], x) for i, x in enumerate(v)]\n"
      "    else:\n"
      "        out.append('/'.join(p) + '=' + ascii(v))\n"
      "walk([], v)\n"
      "sys.stdout.write(''.join(sorted(l + '\\n' for l in out)))\n";
  return RunProgram({"/usr/bin/python3", "-c", kScript}, json);
}

}  // namespace ombrix::cli::testkit
