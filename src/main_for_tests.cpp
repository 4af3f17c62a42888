// The executable the end-to-end tests run: the product with a short retry
// pause, so device-selection retries do not make the tests wait, and with
// the intrusion-logs wait shortened (poll every 100 ms, give up after 2 s)
// unless TARNWICK_TEST_IL_POLL_MS / TARNWICK_TEST_IL_LIMIT_MS say otherwise,
// and with the bounds of listed phone files' copies from
// TARNWICK_TEST_READ_LIMIT_MS / TARNWICK_TEST_READ_LIMIT_BYTES when set.
// The product itself reads no environment variable.
#include <chrono>
#include <cstdlib>

#include "driver/driver.h"
#include "modules/intrusion_logs.h"
#include "modules/phone_copy.h"
#include "support/console/arguments.h"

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
  const char* bytes = std::getenv("TARNWICK_TEST_READ_LIMIT_BYTES");
  tarnwick::modules::SetListedFileLimitsForTesting(
      FromEnvironment("TARNWICK_TEST_READ_LIMIT_MS",
                      static_cast<int>(tarnwick::modules::kListedFileTimeLimit.count())),
      bytes != nullptr ? std::strtoull(bytes, nullptr, 10)
                       : tarnwick::modules::kListedFileSizeLimitBytes);
  const support::console::Arguments arguments(argc, argv);
  return tarnwick::driver::Run(arguments.argc(), arguments.argv());
}
