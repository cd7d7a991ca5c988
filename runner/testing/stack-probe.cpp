#include "runner/testing/stack-probe.h"

#include <cstdint>
#include <cstring>

namespace tavrine::runner::testing {

namespace {
constexpr std::uintptr_t STACK_TOP = TAVRINE_WASM_STACK_SIZE;
// The first KiB is left alone: stack use that deep counts as the whole stack.
constexpr std::uintptr_t PAINT_FROM = 1024;
constexpr unsigned char PAINT = 0xA5;

unsigned char* at(std::uintptr_t address) { return reinterpret_cast<unsigned char*>(address); }
}  // namespace

std::size_t stackSize() { return STACK_TOP; }

__attribute__((noinline)) void paintStack() {
  volatile char marker = 0;
  auto here = reinterpret_cast<std::uintptr_t>(&marker);
  // Stay clear of this frame and the memset's own.
  if (here > STACK_TOP || here < PAINT_FROM + 1024) return;
  std::memset(at(PAINT_FROM), PAINT, here - 1024 - PAINT_FROM);
}

std::size_t stackPeak() {
  std::uintptr_t a = PAINT_FROM;
  while (a < STACK_TOP && *at(a) == PAINT) ++a;
  return a == PAINT_FROM ? STACK_TOP : STACK_TOP - a;
}

}  // namespace tavrine::runner::testing
