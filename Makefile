# Entry points for people and CI. Every target installs what it needs first.
BUILD      ?= build
ASAN_BUILD ?= build-asan
WINDOWS_BUILD ?= build-windows
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
ARGS       ?=

.PHONY: deps configure build test test-fast test-asan demo run bench fuzz format check-format clean \
        deps-windows windows test-windows test-cross demo-windows windows-relink-kit

deps:
	@scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# The format check, every test, then every test again under AddressSanitizer and UBSan,
# then the Windows build's tests under wine, and each build's -verify of what the other made.
test: check-format test-fast test-asan test-windows test-cross

# The slow tests (multi-GiB archives) run one at a time after the others,
# so they do not compete with each other for the CPUs they compress on.
test-fast: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) -LE slow
	ctest --test-dir $(BUILD) --output-on-failure -L slow

test-asan: deps
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON -DTARNWICK_WERROR=ON $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -LE slow

# The Windows build: build-windows/tarnwick.exe (x86_64, static, one file),
# cross-built with mingw-w64; its tests run under wine.
deps-windows: deps
	@scripts/install-deps-windows $(WINDOWS_BUILD)

# PLATFORM_TOOLS=<folder with adb.exe, AdbWinApi.dll, AdbWinUsbApi.dll> makes a
# release; without it the build carries the tests' stand-in adb.exe.
PLATFORM_TOOLS ?=
ifeq ($(PLATFORM_TOOLS),)
WINDOWS_TOOLS_ARGS = -DTARNWICK_STAND_IN_PLATFORM_TOOLS=ON -DTARNWICK_PLATFORM_TOOLS_DIR=
else
WINDOWS_TOOLS_ARGS = -DTARNWICK_STAND_IN_PLATFORM_TOOLS=OFF -DTARNWICK_PLATFORM_TOOLS_DIR=$(abspath $(PLATFORM_TOOLS))
endif

windows: deps-windows
	cmake -S . -B $(WINDOWS_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake $(WINDOWS_TOOLS_ARGS) $(WINDOWS_CMAKE_ARGS)
	cmake --build $(WINDOWS_BUILD) -j $(JOBS)

# What users of a distributed tarnwick.exe need to relink it with their own
# libgcrypt, libgpg-error and libksba (README.md, "The Windows build").
windows-relink-kit: windows
	scripts/windows-relink-kit $(WINDOWS_BUILD)

# Every Windows test under wine, next to the simulated phone.
test-windows: windows
	scripts/wine-ctest $(WINDOWS_BUILD) -j $(JOBS)

test-cross: build windows
	scripts/wine-session $(WINDOWS_BUILD) tests/windows/cross_check $(BUILD) $(WINDOWS_BUILD)

# A full acquisition of the simulated phone.
demo: build
	scripts/demo $(BUILD)

# The same by tarnwick.exe under wine, through the stand-in adb.exe it carries.
demo-windows: windows
	scripts/demo-windows $(WINDOWS_BUILD)

# Against a real phone: make run ARGS="-serial XYZ"
run: build
	$(BUILD)/tarnwick $(ARGS)

bench: build
	scripts/bench $(BUILD)

fuzz: deps
	scripts/fuzz

format:
	find src tests bench collector tools fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format -i

check-format: deps
	find src tests bench collector tools fuzz -name '*.cpp' -o -name '*.h' | xargs clang-format --dry-run --Werror

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(WINDOWS_BUILD)
