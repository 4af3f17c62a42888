// A rendezvous between one producer and several consumers: no queue, the
// producer waits until a consumer has taken its item.
//
// Both sides spin for a short, bounded while before they block: a hand-over
// then costs no system call when the other side is about to arrive, which
// matters when the walker feeds small files to many workers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

namespace collector {

// Tells the processor that this thread is spinning.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
  asm volatile("yield");
#endif
}

template <typename T>
class Handoff {
 public:
  // Put blocks until a consumer has taken `item`. Only one thread may call Put.
  void Put(T item) {
    {
      std::lock_guard lock(mu_);
      slot_.emplace(std::move(item));
      pending_.store(true, std::memory_order_release);
    }
    item_ready_.notify_one();
    if (SpinWhile([&] { return pending_.load(std::memory_order_acquire); })) return;
    std::unique_lock lock(mu_);
    taken_.wait(lock, [&] { return !slot_.has_value(); });
  }

  // Take blocks until an item is offered, or returns nothing once Close was
  // called and no item is pending.
  std::optional<T> Take() {
    SpinWhile([&] {
      return !pending_.load(std::memory_order_acquire) && !closed_.load(std::memory_order_acquire);
    });
    std::optional<T> item;
    {
      std::unique_lock lock(mu_);
      item_ready_.wait(lock, [&] { return slot_.has_value() || closed_.load(); });
      if (!slot_) return std::nullopt;
      item = std::move(slot_);
      slot_.reset();
      pending_.store(false, std::memory_order_release);
    }
    taken_.notify_one();
    return item;
  }

  // Close releases every waiting consumer; called by the producer after its
  // last Put has returned.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_.store(true);
    }
    item_ready_.notify_all();
  }

 private:
  // Spins while `busy()` holds, for a bounded number of rounds. Returns true
  // when `busy()` stopped holding.
  template <typename Busy>
  static bool SpinWhile(Busy busy) {
    constexpr int kSpinRounds = 4000;
    for (int i = 0; i < kSpinRounds; ++i) {
      if (!busy()) return true;
      CpuRelax();
    }
    return false;
  }

  std::mutex mu_;
  std::condition_variable item_ready_;
  std::condition_variable taken_;
  std::optional<T> slot_;             // guarded by mu_
  std::atomic<bool> pending_{false};  // slot_ holds an item; read without mu_ to spin
  std::atomic<bool> closed_{false};
};

}  // namespace collector
