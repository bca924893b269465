// SingleFlight: one call per key at a time, its result shared by everyone
// who asked for the same key while it ran.
//
//   SingleFlight<Session> refreshes;
//   auto s = refreshes.Do(ctx, refresh_token, [&] { return Refresh(...); });
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace nimbrel::auth {

template <typename T>
class SingleFlight {
 public:
  // Runs `fn` on this thread unless a call for `key` is already running; then
  // waits for that call and returns its result. A waiting caller whose
  // context ends stops waiting and returns the context's error (the call
  // itself runs on). The next Do after a call has finished runs `fn` anew.
  Result<T> Do(const Context& ctx, const std::string& key, const std::function<Result<T>()>& fn) {
    std::promise<Result<T>> promise;
    std::shared_future<Result<T>> running;
    {
      std::lock_guard lock(mu_);
      auto [it, leader] = flights_.try_emplace(key);
      if (leader) it->second = promise.get_future().share();
      else running = it->second;
    }
    if (running.valid()) return Wait(ctx, running);

    auto finish = [&] {
      std::lock_guard lock(mu_);
      flights_.erase(key);
    };
    try {
      Result<T> result = fn();
      finish();
      promise.set_value(result);
      return result;
    } catch (...) {  // waiters see the same exception
      finish();
      promise.set_exception(std::current_exception());
      throw;
    }
  }

 private:
  static Result<T> Wait(const Context& ctx, const std::shared_future<Result<T>>& running) {
    while (running.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (auto st = ctx.Err(); !st) return Fail(st.error());
    }
    return running.get();
  }

  std::mutex mu_;
  std::map<std::string, std::shared_future<Result<T>>> flights_;
};

}  // namespace nimbrel::auth
