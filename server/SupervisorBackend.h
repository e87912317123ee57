// The instrument side of the SCPI server: the command set's Backend over a
// Supervisor and the store of named setups.
#pragma once

#include <string>
#include <vector>

#include "Commands.h"
#include "SetupStore.h"
#include "Supervisor.h"

namespace ombrix::server {

// Every call goes straight through: the supervisor fills error and gives the result itself, and
// named setups go to the store this backend owns.
class SupervisorBackend : public scpi::Backend {
 public:
  SupervisorBackend(handle::Supervisor& supervisor, model::SetupStore store)
      : supervisor_(supervisor), store_(std::move(store)) {}

  // The setup comes from the supervisor, not from the store.
  model::Setup Current() const override { return supervisor_.Current(); }
  bool Connected() const override;
  std::string Info() const override;
  std::string Problem() const override { return supervisor_.CurrentStatus().message; }

  handle::Result Set(int index, double value, std::string* error) override {
    return supervisor_.Set(index, value, error);
  }
  handle::Result Apply(const model::Setup& setup, std::string* error) override {
    return supervisor_.Apply(setup, error);
  }
  // Returns only when the supervisor's Reconfigure does, with its result.
  handle::Result Reconfigure(std::string* error) override { return supervisor_.Reconfigure(error); }

  void SaveSetup(const std::string& name, const model::Setup& setup) override { store_.Save(name, setup); }
  model::Setup RecallSetup(const std::string& name) override { return store_.Recall(name); }
  void DeleteSetup(const std::string& name) override { store_.Delete(name); }
  bool HasSetup(const std::string& name) override { return store_.Contains(name); }
  std::vector<std::string> SetupNames() override { return store_.Names(); }

 private:
  // Held by reference, so the supervisor must outlive this backend; the store is moved in and
  // owned.
  handle::Supervisor& supervisor_;
  model::SetupStore store_;
};

}  // namespace ombrix::server
