/*
 * Keeps one queue per subscriber: publish copies each message into every current queue under one
 * mutex and wakes all waiters, and next pops from a single queue, waiting at most the timeout.
 * Close sets a flag that ends every wait, though messages already queued are still handed out. A
 * subscriber that never unsubscribes keeps collecting messages.
 */
#pragma once
// Fans the events the client sends to the page out to every open event stream.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qvx::test_bridge {

class EventHub {
 public:
  struct Subscriber {
    std::deque<std::string> queue;
  };

  std::shared_ptr<Subscriber> subscribe() {
    std::lock_guard lock(mutex_);
    // Shared so that the stream holding it and the hub's list both keep it; messages published
    // before this call never reach it.
    return subscribers_.emplace_back(std::make_shared<Subscriber>());
  }

  void unsubscribe(const std::shared_ptr<Subscriber>& subscriber) {
    std::lock_guard lock(mutex_);
    subscribers_.remove(subscriber);
  }

  void publish(std::string data) {
    {
      std::lock_guard lock(mutex_);
      // With no subscribers the message is dropped.
      for (auto& subscriber : subscribers_) subscriber->queue.push_back(data);
    }
    changed_.notify_all();
  }

  // The next message for this subscriber, or none after `timeout` or once closing.
  std::optional<std::string> next(Subscriber& subscriber, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return closing_ || !subscriber.queue.empty(); });
    // An empty queue here means the wait timed out or the hub is closing.
    if (subscriber.queue.empty()) return std::nullopt;
    std::string data = std::move(subscriber.queue.front());
    subscriber.queue.pop_front();
    return data;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
  }

  bool closing() {
    std::lock_guard lock(mutex_);
    return closing_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<std::shared_ptr<Subscriber>> subscribers_;
  bool closing_ = false;
};

}  // namespace qvx::test_bridge
