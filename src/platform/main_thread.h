#pragma once
// The one way to get work onto the GTK main thread.

#include <functional>

namespace morrowen {

// Runs `fn` on the GTK main thread: at once when called there, otherwise from the main loop soon
// after. Callable from any thread.
void post_to_main(std::function<void()> fn);

}  // namespace morrowen
