/*
 * Wraps one pthread create and join, with the stack size carried by an attribute object.
 */
#include "base/testkit/small_stack.h"

#include <pthread.h>

namespace base::testkit {

bool RunOnStack(size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  // Refuses a size below PTHREAD_STACK_MIN, before any thread exists.
  if (pthread_attr_setstacksize(&attr, stack_bytes) != 0) {
    pthread_attr_destroy(&attr);
    return false;
  }
  pthread_t t;
  auto body = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The thread gets fn's address, not a copy; the join below keeps the caller's object alive until
  // the thread ends.
  const int rc = pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(t, nullptr);
  return true;
}

}  // namespace base::testkit
