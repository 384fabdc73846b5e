// The scan driver's mode of catalog-scan.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct DriverModeArgs {
  std::string db;
  std::string icons;
  uint32_t size = 128;
  std::vector<std::string> roots;
};

int run_driver_mode(const DriverModeArgs& args);
