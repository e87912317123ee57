// Test helper: a simulated instrument in a scratch folder of its own, its
// link named to the link libraries through an environment variable
// (OMBRIX_COM1, OMBRIX_USB1, ...). Destroying it stops the simulator, unsets
// the variable and removes the folder.
#pragma once

#include <stdlib.h>

#include <memory>
#include <string>

#include "sim/Simulator.h"
#include "sim/TestClient.h"

namespace ombrix::sim::testkit {

class InstrumentOnLink {
 public:
  // Starts at once; check Started() (Error() says why not). The link path
  // given in `options` is replaced by one in the scratch folder.
  explicit InstrumentOnLink(std::string variable, Options options = {}) : variable_(std::move(variable)) {
    options.linkPath = dir_.path() + "/instrument";
    link_ = options.linkPath;
    sim_ = std::make_unique<Simulator>(std::move(options));
    started_ =
        !dir_.path().empty() && sim_->Start(&error_) && setenv(variable_.c_str(), link_.c_str(), 1) == 0;
  }
  ~InstrumentOnLink() {
    sim_->Stop();
    unsetenv(variable_.c_str());
  }
  InstrumentOnLink(const InstrumentOnLink&) = delete;
  InstrumentOnLink& operator=(const InstrumentOnLink&) = delete;

  bool Started() const { return started_; }
  const std::string& Error() const { return error_; }
  Simulator& Sim() { return *sim_; }
  const std::string& Link() const { return link_; }

 private:
  ombrix::testing::ScratchFolder dir_;  // first: it outlives the simulator and its link
  std::string variable_;
  std::string link_;
  std::string error_;
  std::unique_ptr<Simulator> sim_;
  bool started_ = false;
};

}  // namespace ombrix::sim::testkit
