#include "support/console/arguments.h"

#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <string>
#include <vector>

namespace support::console {

struct Arguments::Storage {
  std::vector<std::string> texts;
  std::vector<char*> pointers;
};

namespace {

// UTF-16 as the system gives it may hold a lone surrogate, which no UTF-8
// can say: it becomes the replacement character, as elsewhere on Windows.
std::string Narrow(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return std::string();
  std::string narrow(static_cast<size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), size, nullptr, nullptr);
  narrow.resize(static_cast<size_t>(size) - 1);
  return narrow;
}

}  // namespace

Arguments::Arguments(int argc, char** argv)
    : storage_(std::make_unique<Storage>()), argc_(argc), argv_(argv) {
  int count = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  // Without the system's copy, main's arguments are still better than none.
  if (wide == nullptr) return;
  for (int i = 0; i < count; ++i) storage_->texts.push_back(Narrow(wide[i]));
  ::LocalFree(wide);
  for (std::string& text : storage_->texts) storage_->pointers.push_back(text.data());
  storage_->pointers.push_back(nullptr);
  argc_ = count;
  argv_ = storage_->pointers.data();
}

Arguments::~Arguments() = default;

}  // namespace support::console
