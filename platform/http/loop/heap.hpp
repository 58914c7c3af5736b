#pragma once

namespace platform::http {

// Has the heap give a page back to the system as soon as nothing on it is in use, so that a
// burst of many connections leaves no more resident than what outlives it. Called once, before
// the loops start.
void ReturnFreedPagesPromptly();

}  // namespace platform::http
