// Setting and removing a test's environment variables on both systems.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace testing_support {

// SetEnv sets the variable `name` to `value`, or removes it when there is
// none.
inline void SetEnv(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");  // "" removes it
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

}  // namespace testing_support
