// A rendezvous between one producer and several consumers: no queue, the
// producer waits until a consumer has taken its item.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace collector {

template <typename T>
class Handoff {
 public:
  // Put blocks until a consumer has taken `item`. Only one thread may call Put.
  void Put(T item) {
    std::unique_lock lock(mu_);
    slot_.emplace(std::move(item));
    item_ready_.notify_one();
    taken_.wait(lock, [&] { return !slot_.has_value(); });
  }

  // Take blocks until an item is offered, or returns nothing once Close was
  // called and no item is pending.
  std::optional<T> Take() {
    std::unique_lock lock(mu_);
    item_ready_.wait(lock, [&] { return slot_.has_value() || closed_; });
    if (!slot_) return std::nullopt;
    std::optional<T> item = std::move(slot_);
    slot_.reset();
    taken_.notify_one();
    return item;
  }

  // Close releases every waiting consumer; called by the producer after its
  // last Put has returned.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    item_ready_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable item_ready_;
  std::condition_variable taken_;
  std::optional<T> slot_;
  bool closed_ = false;
};

}  // namespace collector
