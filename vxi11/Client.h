// A blocking VXI-11 client: one link to one device of a server. For the
// handle library's remote instruments, the tests and the benchmarks.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vxi11/Device.h"

namespace ombrix::vxi11 {

class Client {
 public:
  // Asks the portmapper at host (port 111) for the core channel, unless
  // `corePort` is given, connects and creates a link to `device` ("inst0").
  // Null with a reason ("127.0.0.1: no VXI-11 server (portmapper: connection
  // refused)", "inst7: no such device").
  static std::unique_ptr<Client> Connect(const std::string& host, const std::string& device,
                                         std::chrono::milliseconds timeout, std::string* error,
                                         uint16_t corePort = 0);
  ~Client();  // destroy_link, then closes

  // Each is false with a reason; LastError() then tells the device error
  // (kNone for a network failure).
  bool Write(std::string_view message, std::string* error);  // one message, END on its last byte
  bool Read(std::string* reply, std::string* error);         // up to END
  bool ReadStatusByte(uint8_t* stb, std::string* error);
  bool Clear(std::string* error);
  bool Lock(std::chrono::milliseconds wait, std::string* error);
  bool Unlock(std::string* error);
  Error LastError() const;

 private:
  Client();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrix::vxi11
