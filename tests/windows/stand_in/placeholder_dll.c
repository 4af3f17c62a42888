/* AdbWinApi.dll and AdbWinUsbApi.dll of the Windows tests: the stand-in
 * adb.exe needs no library, but the build carries three files as its
 * platform tools, so that deployment and clean-up handle the real names. */
#include <windows.h>

/* Each library says which it is, so that tests can tell them apart. */
__declspec(dllexport) const char tarnwick_placeholder[] = PLACEHOLDER_NAME;

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)instance;
  (void)reason;
  (void)reserved;
  return TRUE;
}
