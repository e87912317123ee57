// The instrument side of the SCPI server: the command set's Backend over an
// instrument service and the store of named setups.
#pragma once

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "model/SetupStore.h"
#include "server/Commands.h"
#include "service/InstrumentService.h"

namespace ombrix::server {

class ServiceBackend : public server::Backend {
 public:
  ServiceBackend(service::InstrumentService& service, model::SetupStore store)
      : service_(service), store_(std::move(store)) {}

  model::Setup Current() const override { return service_.Setup(); }
  bool Connected() const override { return service_.CurrentStatus().Ready(); }
  std::string Info() const override;
  // The USB bridge's serial number, read afresh (a bridge may be swapped).
  std::string Serial() const override;
  Readiness State() const override;
  std::string Problem() const override { return service_.CurrentStatus().message; }

  handle::Result Set(int index, double value, std::string* error) override {
    return Outcome(service_.Set(index, value), error);
  }
  handle::Result Apply(const model::Setup& setup, std::string* error) override {
    return Outcome(service_.Apply(setup), error);
  }
  uint64_t StartReconfigure() override;
  bool Finish(uint64_t operation, bool wait, handle::Result* result, std::string* error) override;

  void SaveSetup(const std::string& name, const model::Setup& setup) override { store_.Save(name, setup); }
  model::Setup RecallSetup(const std::string& name) override { return store_.Recall(name); }
  void DeleteSetup(const std::string& name) override { store_.Delete(name); }
  bool HasSetup(const std::string& name) override { return store_.Contains(name); }
  std::vector<std::string> SetupNames() override { return store_.Names(); }

 private:
  static handle::Result Outcome(std::future<service::Outcome> future, std::string* error);

  service::InstrumentService& service_;
  model::SetupStore store_;
  std::mutex mutex_;  // the operations: the server runs commands on several threads
  uint64_t nextOperation_ = 1;
  std::map<uint64_t, std::shared_future<service::Outcome>> operations_;
};

}  // namespace ombrix::server
