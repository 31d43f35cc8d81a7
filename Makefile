# Two commands for a newcomer: `make run` and `make test`.
# `make run` runs the service; `make run ARGS="…"` one command beside it.
ARGS ?=
# CLOUD=configured: no fake cloud, the build's or the environment's addresses.
CLOUD ?=
JOBS ?= $(shell nproc)
GEN := -G Ninja
CTEST_TIMEOUT ?= 300

FUZZ_SECONDS ?= 60
# What `make fuzz-build` builds in build/fuzz: every target, or a few by name.
FUZZ_BUILD ?= fuzz_targets
# The concurrent test programs that `make tsan` builds and runs: every test
# program whose code or tests run tasks, threads or child peers at once.
TSAN_TESTS ?= base_test obs_test ipc_test store_test keychain_test identity_test confirm_test admission_test \
  sandbox_test files_test ostrelapi_test intranet_test executor_test service_tasks_test service_account_test service_test service_desktop_test install_test cli_test \
  qevexecutor_channel_test qevexecutor_core_test qevexecutor_sessionfiles_test qevexecutor_agent_test \
  qevexecutor_brain_test qevexecutor_codingagents_test qevexecutor_process_test \
  cuhelper_test dictation_test
TSAN_REPEAT ?= 1

.PHONY: setup run test bench build clean fuzz fuzz-build tsan

setup:
	@scripts/setup

# Configured once; after that Ninja itself re-runs CMake when a CMakeLists.txt
# or anything else the configuration read changed.
build/release/build.ninja: | setup
	cmake -S . -B build/release $(GEN) -DCMAKE_BUILD_TYPE=Release

run: setup build/release/build.ninja
	cmake --build build/release --target ostrel fake_cloud -j $(JOBS)
	CLOUD=$(CLOUD) scripts/run build/release $(ARGS)

test: setup
	cmake -S . -B build/test $(GEN) -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=ON
	cmake --build build/test -j $(JOBS)
	cd build/test && ctest -j $(JOBS) --output-on-failure --timeout $(CTEST_TIMEOUT)

bench: setup
	cmake -S . -B build/bench $(GEN) -DCMAKE_BUILD_TYPE=Release -DOSTREL_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	scripts/bench build/bench

# Each fuzz target for FUZZ_SECONDS, built with clang-16 and libFuzzer.
fuzz: fuzz-build
	scripts/fuzz build/fuzz $(FUZZ_SECONDS)

fuzz-build: setup
	CC=clang-16 CXX=clang++-16 cmake -S . -B build/fuzz $(GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DOSTREL_FUZZ=ON
	cmake --build build/fuzz --target $(FUZZ_BUILD) -j $(JOBS)

# The concurrent test programs under ThreadSanitizer, each TSAN_REPEAT times
# (not part of `make test` or CI).
tsan: setup
	cmake -S . -B build/tsan $(GEN) -DCMAKE_BUILD_TYPE=Debug -DOSTREL_TSAN=ON
	cmake --build build/tsan -j $(JOBS) --target ostrel_fakes $(TSAN_TESTS)
	scripts/tsan build/tsan $(TSAN_REPEAT) $(TSAN_TESTS)

clean:
	rm -rf build
