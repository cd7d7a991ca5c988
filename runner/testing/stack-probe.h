// Test builds only: how deep the module's shadow stack has reached. The
// modules are linked with the stack first in linear memory, so it spans
// [0, TAVRINE_WASM_STACK_SIZE) and grows down from its top. Painting fills
// the unused part below the caller with a pattern; the peak is the distance
// from the top to the lowest byte no longer holding it.
#pragma once

#include <cstddef>

namespace tavrine::runner::testing {

// Bytes of the shadow stack.
std::size_t stackSize();
// Paints the stack below the caller's frame.
void paintStack();
// Deepest use since the last painting, in bytes.
std::size_t stackPeak();

}  // namespace tavrine::runner::testing
