/*
 * Runs submitted tasks on a fixed pool of threads while the caller collects them strictly in
 * ticket order. A ticket is first_ plus the task's index in the deque. Workers take tickets in
 * order through next_start_, and collect pops only the front, once a worker has marked it done,
 * passing its exception on. Cancelling or destroying the pool makes workers mark unstarted tasks
 * done without running them, so a waiting collect still returns.
 */
#include "workpool.hpp"

#include "error.hpp"

namespace tessivo {

OrderedWork::OrderedWork(size_t workers) {
    // With no worker, every collect would wait forever.
    if (workers == 0) internal_fault("work given to no worker");
    workers_.reserve(workers);
    for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
}

OrderedWork::~OrderedWork() {
    {
        const std::lock_guard<std::mutex> held(lock_);
        cancelled_.store(true, std::memory_order_relaxed);
        // ending_ lets idle workers leave once nothing is left to start; cancelled_ is set too, so
        // queued tasks are dropped rather than run before the join.
        ending_ = true;
    }
    ready_.notify_all();
    for (std::thread& worker : workers_) worker.join();
}

OrderedWork::Ticket OrderedWork::submit(std::function<void()> task) {
    Ticket ticket = 0;
    {
        const std::lock_guard<std::mutex> held(lock_);
        ticket = first_ + tasks_.size();
        tasks_.push_back(Task{std::move(task), false, nullptr});
    }
    ready_.notify_one();
    return ticket;
}

void OrderedWork::collect(Ticket ticket) {
    std::unique_lock<std::mutex> held(lock_);
    if (ticket != first_ || tasks_.empty()) internal_fault("work collected out of order");
    // References to a deque's elements survive pushes at its back, so a worker may run the
    // task while others are added.
    Task& task = tasks_.front();
    finished_.wait(held, [&] { return task.done; });
    std::exception_ptr error = std::move(task.error);
    tasks_.pop_front();
    ++first_;
    held.unlock();
    // The exception is rethrown after the lock is released, so the caller's handling never runs
    // under the pool's lock.
    if (error) std::rethrow_exception(error);
}

bool OrderedWork::ready(Ticket ticket) const {
    const std::lock_guard<std::mutex> held(lock_);
    if (ticket != first_ || tasks_.empty()) internal_fault("work looked at out of order");
    return tasks_.front().done;
}

size_t OrderedWork::outstanding() const {
    const std::lock_guard<std::mutex> held(lock_);
    return tasks_.size();
}

void OrderedWork::cancel() {
    {
        const std::lock_guard<std::mutex> held(lock_);
        cancelled_.store(true, std::memory_order_relaxed);
    }
    ready_.notify_all();
}

bool OrderedWork::cancelled() const {
    return cancelled_.load(std::memory_order_relaxed);
}

void OrderedWork::work() {
    std::unique_lock<std::mutex> held(lock_);
    while (true) {
        ready_.wait(held, [&] { return ending_ || next_start_ < first_ + tasks_.size(); });
        if (next_start_ >= first_ + tasks_.size()) return;  // ending, nothing left to drop
        Task& task = tasks_[next_start_ - first_];
        ++next_start_;
        // A cancelled task is not run, but it is still marked done below, so collect on its ticket
        // returns instead of waiting.
        if (!cancelled_.load(std::memory_order_relaxed)) {
            held.unlock();
            try {
                task.run();
            } catch (...) {
                task.error = std::current_exception();
            }
            held.lock();
        }
        // Clearing run releases what the task captured as soon as it finishes, not only when it is
        // collected.
        task.run = nullptr;
        task.done = true;
        finished_.notify_all();
    }
}

}  // namespace tessivo
