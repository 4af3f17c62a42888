#include "driver/driver.h"

#include "log/logger.h"

namespace tarnwick::driver {

int Run(int /*argc*/, char** /*argv*/) {
  log::Info("tarnwick");
  return 0;
}

}  // namespace tarnwick::driver
