#pragma once
// A value made on its first use, safely from any number of threads: the maker runs once and
// every caller sees the same value. Copies share the value, so equal entries of a table can
// share one.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tessivo {

template <typename T>
class Lazy {
  public:
    explicit Lazy(std::function<T()> make) : cell_(std::make_shared<Cell>(std::move(make))) {}

    const T& get() const {
        Cell& cell = *cell_;
        std::call_once(cell.once, [&cell] {
            cell.value.emplace(cell.make());
            cell.make = nullptr;  // whatever it captured is not needed any more
            cell.made.store(true, std::memory_order_release);
        });
        return *cell.value;
    }
    const T& operator*() const { return get(); }
    const T* operator->() const { return &get(); }
    // Whether some caller has asked for the value yet.
    bool made() const { return cell_->made.load(std::memory_order_acquire); }

  private:
    struct Cell {
        explicit Cell(std::function<T()> maker) : make(std::move(maker)) {}
        std::once_flag once;
        std::function<T()> make;
        std::optional<T> value;
        std::atomic<bool> made{false};
    };
    std::shared_ptr<Cell> cell_;
};

}  // namespace tessivo
