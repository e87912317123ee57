// Two simulated instruments alike in a scratch folder, with a small FPGA
// image beside them: one for the library, one for a server, so that their
// requests can alternate and share whatever else the machine is doing.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/BenchSupport.h"
#include "sim/Simulator.h"

namespace ombrix::bench {

// A small FPGA image, so that the paced upload at each start takes
// milliseconds, not the 6 s of the full 64 KiB.
inline const std::vector<uint8_t> kTwinImage(400, 0x5A);

class TwinSims {
 public:
  // The folder is /tmp/ombrix-bench-<name>-XXXXXX.
  TwinSims(const std::string& name, uint32_t baud) {
    std::string tmpl = "/tmp/ombrix-bench-" + name + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) Die("mkdtemp");
    dir_ = tmpl;
    for (int k = 0; k < 2; ++k) {
      sim::Options options;
      options.linkPath = Link(k);
      options.baud = baud;
      options.image = kTwinImage;
      sims_[k] = std::make_unique<sim::Simulator>(options);
      std::string error;
      if (!sims_[k]->Start(&error)) Die("simulator: " + error);
    }
    std::ofstream(Image(), std::ios::binary)
        .write(reinterpret_cast<const char*>(kTwinImage.data()),
               static_cast<std::streamsize>(kTwinImage.size()));
  }
  ~TwinSims() {
    for (auto& sim : sims_) sim->Stop();
    const std::string command = "rm -rf '" + dir_ + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir_.c_str());
  }
  TwinSims(const TwinSims&) = delete;
  TwinSims& operator=(const TwinSims&) = delete;

  std::string Link(int k) const { return dir_ + "/port" + std::to_string(k); }
  std::string Image() const { return dir_ + "/image.fpga"; }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  std::unique_ptr<sim::Simulator> sims_[2];
};

}  // namespace ombrix::bench
