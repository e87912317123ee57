// Registration with the system's portmapper (rpcbind) through libtirpc,
// kept in one file so that its C headers and macros reach nothing else.
#pragma once

#include <cstdint>

namespace ombrix::vxi11 {

// Maps program/version over TCP to `port`. False when no portmapper
// answers or it refuses (another server holds the mapping).
bool SystemPortmapSet(uint32_t program, uint32_t version, uint16_t port);
// Removes the program/version's mappings.
void SystemPortmapUnset(uint32_t program, uint32_t version);

}  // namespace ombrix::vxi11
