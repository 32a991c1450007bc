#pragma once
// Threads an object has let go of but not joined yet ("retired"): typically a
// worker stopped from its own thread, which cannot join itself. The owner
// keeps them in a list under its lock and joins them later, outside the lock:
//
//   std::vector<std::thread> ready;
//   {
//     std::lock_guard<std::mutex> lock(mutex_);
//     ready = platform::takeRetiredThreads(retired_);
//   }
//   platform::joinThreads(ready);
//
// An element of the list is a std::thread or a struct with a std::thread
// member named `thread`.
#include <thread>
#include <vector>

namespace platform {

inline std::thread& threadOf(std::thread& thread) { return thread; }
template <typename T>
std::thread& threadOf(T& item)
{
    return item.thread;
}

// With the owner's lock held: moves out of `retired`, and hands back, the
// threads that may be joined now: every one but the calling thread's own,
// and only those `ready` accepts.
template <typename T, typename Ready>
std::vector<T> takeRetiredThreads(std::vector<T>& retired, Ready ready)
{
    std::vector<T> taken;
    for (auto it = retired.begin(); it != retired.end();) {
        if (threadOf(*it).get_id() != std::this_thread::get_id() && ready(*it)) {
            taken.push_back(std::move(*it));
            it = retired.erase(it);
        } else {
            ++it;
        }
    }
    return taken;
}
template <typename T>
std::vector<T> takeRetiredThreads(std::vector<T>& retired)
{
    return takeRetiredThreads(retired, [](const T&) { return true; });
}

// Without the owner's lock: joins the threads and clears the list. The
// calling thread's own, where an object dies on its own thread, is detached
// instead: it ends on its own once the call returns.
template <typename T>
void joinThreads(std::vector<T>& threads)
{
    for (auto& item : threads) {
        std::thread& thread = threadOf(item);
        if (thread.get_id() == std::this_thread::get_id())
            thread.detach();
        else
            thread.join();
    }
    threads.clear();
}

}  // namespace platform
