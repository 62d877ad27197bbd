// Running a piece of a test on a thread with a small stack, to show that code walks deeply
// nested values without recursing per level (a recursion that a default 8 MiB stack survives
// overflows a small one). Header-only: any test binary can include it.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

namespace keystrel::testing {

// A stack as small as the threads of a tight deployment: well below the 2 MiB that a
// per-level recursion over a command at the reader's nesting limit needs.
inline constexpr size_t kSmallStack = 256 * 1024;

// Runs `fn` on a new thread with a stack of `bytes` and waits for it. The text of a failure to
// start the thread, or "" when `fn` ran.
inline std::string RunOnStack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return "pthread_attr_init failed";
  if (pthread_attr_setstacksize(&attr, bytes) != 0) {
    pthread_attr_destroy(&attr);
    return "pthread_attr_setstacksize failed";
  }
  pthread_t thread;
  auto entry = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  const int started =
      pthread_create(&thread, &attr, entry, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (started != 0) return "pthread_create failed";
  pthread_join(thread, nullptr);
  return "";
}

}  // namespace keystrel::testing
