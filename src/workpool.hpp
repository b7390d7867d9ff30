#pragma once
// Tasks run on a fixed set of worker threads and are collected in the order they were given,
// so a caller can spread work over the cores and still hand results on in its own order.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessivo {

class OrderedWork {
  public:
    using Ticket = uint64_t;

    explicit OrderedWork(size_t workers);
    // Cancels what has not started and waits for the tasks running.
    ~OrderedWork();
    OrderedWork(const OrderedWork&) = delete;
    OrderedWork& operator=(const OrderedWork&) = delete;

    // Queues a task; tasks start in the order given, on whichever worker is free.
    Ticket submit(std::function<void()> task);
    // Waits until the task has run, or was dropped by cancel(), and forgets it; a task that threw
    // throws the same here. Tickets are collected in the order they were given, each once.
    void collect(Ticket ticket);
    // Whether collect(ticket) would return without waiting; `ticket` must be the next to collect.
    bool ready(Ticket ticket) const;
    // Tasks given but not yet collected.
    size_t outstanding() const;
    // Tasks not yet started are dropped; running ones may look at cancelled() to end early.
    void cancel();
    bool cancelled() const;

  private:
    struct Task {
        std::function<void()> run;
        bool done = false;
        std::exception_ptr error;
    };

    void work();

    mutable std::mutex lock_;
    std::condition_variable ready_;     // a task to start, or the end
    std::condition_variable finished_;  // a task done
    std::deque<Task> tasks_;            // tasks_[0] holds ticket first_
    Ticket first_ = 0;
    Ticket next_start_ = 0;
    std::atomic<bool> cancelled_ = false;  // written under the lock, read without
    bool ending_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace tessivo
