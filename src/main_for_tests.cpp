// The executable the end-to-end tests run: the product with a short retry
// pause, so device-selection retries do not make the tests wait, and with
// the intrusion-logs wait shortened (poll every 100 ms, give up after 2 s)
// unless TARNWICK_TEST_IL_POLL_MS / TARNWICK_TEST_IL_LIMIT_MS say otherwise,
// and with the bounds of listed phone files' copies from
// TARNWICK_TEST_READ_LIMIT_MS / TARNWICK_TEST_READ_LIMIT_BYTES when set.
// With TARNWICK_TEST_FILL_DISK_AT naming a finishing step and
// TARNWICK_TEST_FILL_DISK naming a file, that file grows until its file
// system is full right before the step.
// The product itself reads no environment variable.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "acquisition/ending.h"
#include "driver/driver.h"
#include "modules/intrusion_logs.h"
#include "modules/phone_copy.h"
#include "support/console/arguments.h"

namespace {

std::chrono::milliseconds FromEnvironment(const char* name, int fallback_ms) {
  const char* value = std::getenv(name);
  return std::chrono::milliseconds(value != nullptr ? std::atoi(value) : fallback_ms);
}

// Appends zeros to `path` until its file system takes no more.
void FillDisk(const char* path) {
  std::FILE* file = std::fopen(path, "ab");
  if (file == nullptr) return;
  std::setvbuf(file, nullptr, _IONBF, 0);
  const std::vector<char> zeros(1 << 20, '\0');
  for (size_t chunk = zeros.size(); chunk > 0; chunk /= 16) {
    while (std::fwrite(zeros.data(), 1, chunk, file) == chunk) {
    }
    std::clearerr(file);
  }
  std::fclose(file);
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
  const char* fill_at = std::getenv("TARNWICK_TEST_FILL_DISK_AT");
  const char* filler = std::getenv("TARNWICK_TEST_FILL_DISK");
  if (fill_at != nullptr && filler != nullptr) {
    tarnwick::acquisition::SetFinishingStepHookForTesting(
        [step = std::string(fill_at), filler](std::string_view now) {
          if (now == step) FillDisk(filler);
        });
  }
  const support::console::Arguments arguments(argc, argv);
  return tarnwick::driver::Run(arguments.argc(), arguments.argv());
}
