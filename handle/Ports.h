// The ports an instrument can be named by, where each leads now and whether
// it can be opened now.
#pragma once

#include <string>
#include <vector>

namespace ombrix::handle {

struct PortInfo {
  std::string name;    // "USB1".."USB4", "COM1".."COM4"
  std::string device;  // the device it leads to; "" for a bridge on the USB bus
  bool available;      // it could be opened (and was released again) just now
};

// Every port name, USB first as the panel's Port menu lists them. Opening
// to test touches no port that another program holds.
std::vector<PortInfo> ListPorts();

}  // namespace ombrix::handle
