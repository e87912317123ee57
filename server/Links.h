// The server's instruments as VXI-11 devices: "inst0", "inst1", ... (the
// server's stations), each link a client of its station with a session of
// its own (error queue, status registers, *OPC state), as a raw socket
// client has. A link's lock holds its instrument against every other
// client, raw sockets included, until Unlock or the link ends.
#pragma once

#include <memory>
#include <string>

#include "server/Server.h"
#include "vxi11/Device.h"

namespace ombrix::server {

class Links : public vxi11::Devices {
 public:
  explicit Links(Server& server) : server_(server) {}
  std::unique_ptr<vxi11::Link> Open(const std::string& device, const std::string& client) override;

 private:
  Server& server_;
};

}  // namespace ombrix::server
