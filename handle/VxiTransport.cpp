// Messages over a VXI-11 link (device_write with END, device_read up to
// END), where the build has the VXI-11 client.
#include "handle/Transport.h"

#if OMBRIX_WITH_VXI11
#include "vxi11/Client.h"
#endif

namespace ombrix::handle {

#if OMBRIX_WITH_VXI11
namespace {

class VxiTransport final : public Transport {
 public:
  VxiTransport(const Resource& resource, std::chrono::milliseconds timeout)
      : resource_(resource), timeout_(timeout) {}

  Result Connect(std::string* error) {
    client_ = vxi11::Client::Connect(resource_.host, resource_.device, timeout_, error);
    return client_ ? Result::kOk : Result::kNoDevice;
  }

  Result Send(std::string_view message, std::string* error) override {
    if (!client_) {
      const Result connected = Connect(error);
      if (connected != Result::kOk) return connected;
    }
    // The server's reader takes a line: the terminator travels too.
    std::string line(message);
    line += '\n';
    if (client_->Write(line, error)) return Result::kOk;
    return Failed();
  }

  Result Receive(std::string* reply, std::string* error) override {
    if (!client_) {
      *error = resource_.host + ": not connected";
      return Result::kNoReply;
    }
    if (!client_->Read(reply, error)) return Failed();
    while (!reply->empty() && (reply->back() == '\n' || reply->back() == '\r')) reply->pop_back();
    return Result::kOk;
  }

 private:
  // Another client's lock is the instrument being busy; any other failure
  // ends the link, and the next Send makes a new one.
  Result Failed() {
    const vxi11::Error cause = client_->LastError();
    if (cause == vxi11::Error::kDeviceLocked) return Result::kBusy;
    client_.reset();
    return Result::kNoReply;
  }

  const Resource resource_;
  const std::chrono::milliseconds timeout_;
  std::unique_ptr<vxi11::Client> client_;
};

}  // namespace

std::unique_ptr<Transport> ConnectVxi11(const Resource& resource, std::chrono::milliseconds timeout,
                                        Result* cause, std::string* error) {
  auto transport = std::make_unique<VxiTransport>(resource, timeout);
  *cause = transport->Connect(error);
  if (*cause != Result::kOk) return nullptr;
  return transport;
}

#else

std::unique_ptr<Transport> ConnectVxi11(const Resource& resource, std::chrono::milliseconds, Result* cause,
                                        std::string* error) {
  *error = resource.host + ": this build of the library has no VXI-11 client: use TCPIP::" + resource.host +
           "::5025::SOCKET";
  *cause = Result::kInvalid;
  return nullptr;
}

#endif

}  // namespace ombrix::handle
