// The network manager's spawn, for the files that implement the manager.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "corvane_services/managers/network.hpp"

namespace corvane_services::managers::network {

template <class F>
void NetworkManager::spawn(F body) {
  std::lock_guard lock(mutex_);
  // Under the lock: a task either joins the set before shutdown aborts it, or never
  // starts. The body begins after a post, so it never runs inside this lock.
  if (shut_down_) return;
  tasks_.spawn(executor_, [body = std::move(body)]() mutable -> boost::asio::awaitable<void> {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
    co_await body();
  });
}

}  // namespace corvane_services::managers::network
