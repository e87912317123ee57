/*
 * Tries each of the eight port names in menu order, skips any that ResolvePort rejects, and
 * records where each resolved name leads and whether its link's Access succeeded.
 */
#include "handle/Ports.h"

#include "device/InstrumentPort.h"

namespace ombrix::handle {

std::vector<PortInfo> ListPorts() {
  std::vector<PortInfo> ports;
  for (const char* name : {"USB1", "USB2", "USB3", "USB4", "COM1", "COM2", "COM3", "COM4"}) {
    device::PortTarget target;
    std::string error;
    if (!device::ResolvePort(name, &target, &error)) continue;
    const bool available = device::MakeLink(target)->Access(target.port);
    ports.push_back({name, target.path, available});
  }
  return ports;
}

}  // namespace ombrix::handle
