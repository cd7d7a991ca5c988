# The two commands a new user types: `make run` and `make test`.
# TAVRINE_WERROR=ON (CI) turns warnings in the project's code into errors.
.PHONY: setup build build-native build-wasm test run clean lint format format-check
TAVRINE_WERROR ?= OFF

setup:
	@scripts/setup

build: setup build-native build-wasm

build-native:
	@cmake --preset native -DTAVRINE_WERROR=$(TAVRINE_WERROR) >/dev/null
	@cmake --build --preset native

build-wasm:
	@cmake --preset wasm -DTAVRINE_WERROR=$(TAVRINE_WERROR) >/dev/null
	@cmake --build --preset wasm

test: build
	@scripts/test

run: build
	@scripts/run

lint: setup
	@cmake --preset native >/dev/null
	@scripts/lint

format:
	@scripts/format

format-check:
	@scripts/format --check

clean:
	rm -rf build/native build/native-debug build/wasm
