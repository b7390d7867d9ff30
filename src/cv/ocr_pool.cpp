/*
 * Lends engines from state guarded by one mutex: acquire takes an idle engine, creates one outside
 * the lock when allowed, or else waits on the condition variable, and a Lease hands its engine
 * back through give_back when it ends or is moved over. The pool owns every engine in `alive`
 * until it is destroyed, and `idle` points into it. A creation that returns null or throws ends
 * all creating, and makes the pool Unavailable when no engine exists and no other creation is
 * running.
 */
#include "cv/ocr_pool.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "cv/memory_gate.hpp"
#include "platform/ocr.hpp"

namespace tessivo::cv {

// Kept behind a pointer so the pool can be moved, which a mutex and a condition variable cannot
// be.
struct OcrPool::Shared {
    explicit Shared(size_t cap) : max_engines(cap) {}

    mutable std::mutex lock;
    std::condition_variable changed;  // an engine given back, or a creation finished
    const size_t max_engines;
    Status status = Status::NotTried;
    size_t creating = 0;           // creations running outside the lock
    bool creation_failed = false;  // no creation is tried after a failure
    std::vector<std::unique_ptr<platform::OcrEngine>> alive;
    std::vector<platform::OcrEngine*> idle;
};

OcrPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), engine_(std::exchange(other.engine_, nullptr)) {}

OcrPool::Lease& OcrPool::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        // The engine this lease held is returned first, or it would never be idle again.
        if (engine_) pool_->give_back(engine_);
        pool_ = std::exchange(other.pool_, nullptr);
        engine_ = std::exchange(other.engine_, nullptr);
    }
    return *this;
}

OcrPool::Lease::~Lease() {
    if (engine_) pool_->give_back(engine_);
}

// A cap of zero becomes one, so the first acquire can still try a creation.
OcrPool::OcrPool(size_t max_engines)
    : shared_(std::make_unique<Shared>(max_engines == 0 ? 1 : max_engines)) {}
OcrPool::OcrPool(OcrPool&&) noexcept = default;
OcrPool& OcrPool::operator=(OcrPool&&) noexcept = default;
OcrPool::~OcrPool() = default;

OcrPool::Lease OcrPool::acquire(const Create& create) const {
    MemoryGate::check_may_wait("an OCR engine");
    Shared& s = *shared_;
    std::unique_lock<std::mutex> held(s.lock);
    for (;;) {
        if (s.status == Status::Unavailable) return {};
        if (!s.idle.empty()) {
            platform::OcrEngine* engine = s.idle.back();
            s.idle.pop_back();
            return Lease(this, engine);
        }
        // Until the first engine exists nobody knows whether OCR works here: one thread finds
        // out while the others wait, so a machine without language data tries once.
        const bool may_create = !s.creation_failed && s.alive.size() + s.creating < s.max_engines &&
                                (s.status == Status::Ready || s.creating == 0);
        // For example, with a cap of 4, one engine alive, one being created and status Ready, 1 +
        // 1 < 4 lets a third thread create; before Ready, a second thread waits instead.
        if (!may_create) {
            s.changed.wait(held);
            continue;
        }
        ++s.creating;
        // Counted in `creating` so the cap holds while other threads still take returned engines.
        held.unlock();
        std::unique_ptr<platform::OcrEngine> engine;
        try {
            engine = create();
        } catch (...) {
            held.lock();
            --s.creating;
            s.creation_failed = true;
            if (s.alive.empty() && s.creating == 0) s.status = Status::Unavailable;
            s.changed.notify_all();
            // Waiters are woken before the exception leaves, so they see the failure rather than
            // wait for ever.
            throw;
        }
        held.lock();
        --s.creating;
        if (engine) {
            platform::OcrEngine* raw = engine.get();
            s.alive.push_back(std::move(engine));
            s.status = Status::Ready;
            s.changed.notify_all();
            return Lease(this, raw);
        }
        // The loop then returns empty if Unavailable, or waits for an engine to come back.
        s.creation_failed = true;
        if (s.alive.empty() && s.creating == 0) s.status = Status::Unavailable;
        s.changed.notify_all();
    }
}

void OcrPool::give_back(platform::OcrEngine* engine) const {
    {
        const std::lock_guard<std::mutex> held(shared_->lock);
        shared_->idle.push_back(engine);
    }
    // Notified after unlocking; one returned engine serves one waiter.
    shared_->changed.notify_one();
}

OcrPool::Status OcrPool::status() const {
    const std::lock_guard<std::mutex> held(shared_->lock);
    return shared_->status;
}

size_t OcrPool::engines() const {
    const std::lock_guard<std::mutex> held(shared_->lock);
    return shared_->alive.size();
}

}  // namespace tessivo::cv
