#include "vxi11/SystemPortmap.h"

#include <netinet/in.h>
#include <rpc/rpc.h>
#include <rpc/rpcb_clnt.h>

#include <cstring>

namespace ombrix::vxi11 {

namespace {
// The netconfig of TCP over IPv4, released when it goes.
struct TcpConfig {
  TcpConfig() : nconf(getnetconfigent("tcp")) {}
  ~TcpConfig() {
    if (nconf) freenetconfigent(nconf);
  }
  netconfig* nconf;
};
}  // namespace

// rpcb_set with an address of our own: pmap_set would do the same, but
// loses the address it makes on the way.
bool SystemPortmapSet(uint32_t program, uint32_t version, uint16_t port) {
  TcpConfig tcp;
  if (!tcp.nconf) return false;
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  netbuf buffer;
  buffer.buf = &address;
  buffer.len = buffer.maxlen = sizeof address;
  return rpcb_set(program, version, tcp.nconf, &buffer) != 0;
}

void SystemPortmapUnset(uint32_t program, uint32_t version) {
  TcpConfig tcp;
  if (tcp.nconf) rpcb_unset(program, version, tcp.nconf);
}

}  // namespace ombrix::vxi11
