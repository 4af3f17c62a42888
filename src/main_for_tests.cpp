// The executable the end-to-end tests run: the product with a short retry
// pause, so device-selection retries do not make the tests wait.
#include "driver/driver.h"

int main(int argc, char** argv) {
  tarnwick::driver::SetRetryPauseForTesting(std::chrono::milliseconds(20));
  return tarnwick::driver::Run(argc, argv);
}
