// RunEach: a count of independent tasks run on a few threads, this one among them.
//   RunEach(files.size(), 64, [&](size_t i) { slots[i] = ReadOne(files[i]); });
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace legacy::workflow {

// Runs task(i) for every i below n, the indices taken in turn by up to eight threads:
// one for every per_thread tasks, no more than the machine's cores, this thread among
// them (alone for a few tasks, or when no other thread can be had). An exception from a
// task is thrown again here once every thread has ended.
template <class Task>
void RunEach(std::size_t n, std::size_t per_thread, const Task& task) {
  std::atomic<std::size_t> next{0};
  std::exception_ptr failure;
  std::mutex failure_mutex;  // guards failure
  auto work = [&] {
    for (std::size_t i = next++; i < n; i = next++) {
      try {
        task(i);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t each = std::max<std::size_t>(per_thread, 1);
  const std::size_t wanted = (n + each - 1) / each;
  const std::size_t helpers = std::min<std::size_t>({wanted, cores, 8}) - (n == 0 ? 0 : 1);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < helpers; ++k) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
  for (std::thread& t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace legacy::workflow
