// The executable the end-to-end tests run: the product with a short retry
// pause, so device-selection retries do not make the tests wait, and with
// the intrusion-logs wait shortened (poll every 100 ms, give up after 2 s)
// unless TARNWICK_TEST_IL_POLL_MS / TARNWICK_TEST_IL_LIMIT_MS say otherwise.
// The product itself reads no environment variable.
#include <chrono>
#include <cstdlib>

#include "driver/driver.h"
#include "modules/intrusion_logs.h"

namespace {

std::chrono::milliseconds FromEnvironment(const char* name, int fallback_ms) {
  const char* value = std::getenv(name);
  return std::chrono::milliseconds(value != nullptr ? std::atoi(value) : fallback_ms);
}

}  // namespace

int main(int argc, char** argv) {
  tarnwick::driver::SetRetryPauseForTesting(std::chrono::milliseconds(20));
  tarnwick::modules::SetIntrusionLogsWaitForTesting(
      FromEnvironment("TARNWICK_TEST_IL_POLL_MS", 100),
      FromEnvironment("TARNWICK_TEST_IL_LIMIT_MS", 2000));
  return tarnwick::driver::Run(argc, argv);
}
