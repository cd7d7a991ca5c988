# The two commands a new user types: `make run` and `make test`.
.PHONY: setup build build-native build-wasm test run clean

setup:
	@scripts/setup

build: setup build-native build-wasm

build-native:
	@cmake --preset native >/dev/null
	@cmake --build --preset native

build-wasm:
	@cmake --preset wasm >/dev/null
	@cmake --build --preset wasm

test: build
	@scripts/test

run: build
	@scripts/run

clean:
	rm -rf build/native build/native-debug build/wasm
