#include "vxi11/SystemPortmap.h"

#include <netinet/in.h>
#include <rpc/pmap_clnt.h>
#include <rpc/rpc.h>

namespace ombrix::vxi11 {

bool SystemPortmapSet(uint32_t program, uint32_t version, uint16_t port) {
  return pmap_set(program, version, IPPROTO_TCP, port) != 0;
}

void SystemPortmapUnset(uint32_t program, uint32_t version) { pmap_unset(program, version); }

}  // namespace ombrix::vxi11
